// The resolver is the real one: "localhost" comes from /etc/hosts, numeric names are converted by
// the C library itself, and anything else fails (there is no network).
#include "logging/performance.h"
#include "logging/stats.h"
#include "net/dns.h"
#include "net/hash.h"
#include "runtime/global.h"
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fixed time handed to dns_clock_for_test, so that cache stamps and entry ages are exact
// numbers.
constexpr std::time_t T = 1'700'000'000;

// One snapshot of the performance log's DNS hit, miss and fail counters plus the "DNS cache"
// group's hit and miss. The defaulted == compares a whole snapshot at once.
struct Counts {
    std::uint64_t hit, miss, fail, stat_hit, stat_miss;
    bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Counts &c) {
    return out << "hit " << c.hit << " miss " << c.miss << " fail " << c.fail << " (statistics: hit "
               << c.stat_hit << " miss " << c.stat_miss << ")";
}

Counts counts() {
    StatGroup *group = global->globalstats->Find("DNS cache");
    return {performance_log->get_dns_hit(), performance_log->get_dns_miss(), performance_log->get_dns_fail(),
            group->Value("hit"), group->Value("miss")};
}

// Expected counters after the given lookups. Fails are added only to the performance log, because
// the statistics group tracks just hit and miss.
Counts plus(Counts c, int hit, int miss, int fail) {
    return {c.hit + hit, c.miss + miss, c.fail + fail, c.stat_hit + hit, c.stat_miss + miss};
}

// The address as text, or "null"; frees the record.
std::string text_of(HOSTENT *h) {
    if (!h)
        return "null";
    // Only 4-byte IPv4 addresses are expected.
    EXPECT_EQ(h->length, 4);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, h->addr, text, sizeof text);
    hostent_free(h);
    return text;
}

// The cached address of key, or "absent".
std::string cached(const char *key) {
    // Other threads use the cache during lookups, so every search holds dnscache_lock. The value
    // is the address as text.
    std::lock_guard guard(global->dnscache_lock);
    HASH_ENTRY *e = hash_search(global->dnscache, key);
    return e ? static_cast<const char *>(e->value) : "absent";
}

// Replaces the cached address, so that an answer from the cache can be told from the resolver's.
void plant(const char *key, const char *address) {
    std::lock_guard guard(global->dnscache_lock);
    HASH_ENTRY *e = hash_search(global->dnscache, key);
    ASSERT_NE(e, nullptr) << key;
    // The cache owns its value strings, so the old one is freed before an xstrdup copy takes its
    // place.
    xfree(e->value);
    e->value = xstrdup(address);
}

class DnsCache : public testing::Test {
protected:
    void SetUp() override {
        if (!global)
            global = new GLOBAL_T;
        if (!global->globalstats)
            globalstats_init();
        performance_log_create();
        dnscache_init();
        dns_clock_for_test(T);
        // Each test starts with no "localhost" entry, so its first lookup is a miss.
        net_dns_purge("localhost");
    }
    void TearDown() override { dns_clock_for_test(0); }
};

} // namespace

TEST(Dns, Isip) {
    for (const char *ip : {"192.168.0.1", "0.0.0.0", "255.255.255.255"})
        EXPECT_TRUE(isip(ip)) << ip;
    // Rejected inputs include three parts, an octet above 255, five parts, a trailing space, an
    // empty string and an IPv6 literal.
    for (const char *not_ip : {"1.2.3", "a.b.c.d", "999.1.1.1", "1.2.3.4.5", "1.2.3.4 ", "", "::1"})
        EXPECT_FALSE(isip(not_ip)) << not_ip;
    EXPECT_FALSE(isip(nullptr));
}

TEST_F(DnsCache, AnswersAreServedFor360Seconds) {
    Counts start = counts();
    EXPECT_EQ(text_of(net_dns("localhost")), "127.0.0.1");
    EXPECT_EQ(counts(), plus(start, 0, 1, 0));
    EXPECT_EQ(cached("localhost"), "127.0.0.1");

    plant("localhost", "10.1.2.3");
    // An entry aged 360 seconds is still served. At 361 it is stale, the resolver is asked again,
    // and the stamp moves to T+361.
    dns_clock_for_test(T + 360);
    EXPECT_EQ(text_of(net_dns("LocalHost")), "10.1.2.3") << "from the cache, shared across letter case";
    EXPECT_EQ(counts(), plus(start, 1, 1, 0));

    dns_clock_for_test(T + 361);
    EXPECT_EQ(text_of(net_dns("localhost")), "127.0.0.1") << "stale: asked again";
    EXPECT_EQ(counts(), plus(start, 1, 2, 0));
    std::lock_guard guard(global->dnscache_lock);
    EXPECT_EQ(hash_search(global->dnscache, "localhost")->stamp, T + 361);
}

TEST_F(DnsCache, DottedIPv4IsNeitherCachedNorCounted) {
    Counts start = counts();
    // Dotted IPv4 text is converted directly, which leaves no cache entry and no counter change.
    for (const char *ip : {"10.0.0.1", "127.0.0.1", "255.255.255.255"}) {
        EXPECT_EQ(text_of(net_dns(ip)), ip);
        EXPECT_EQ(cached(ip), "absent");
    }
    EXPECT_EQ(counts(), start);
}

TEST_F(DnsCache, NamesLongerThan253BytesFail) {
    // The C library converts an all-digit name itself, however many leading zeros it has: the
    // 253-byte name resolves, so the 254-byte failure is the proxy's own bound.
    std::string name253 = std::string(243, '0') + "2130706433";
    std::string name254 = "0" + name253;
    struct in_addr numeric {};
    ASSERT_EQ(inet_aton(name254.c_str(), &numeric), 1);
    std::string expected = inet_ntoa(numeric);

    Counts start = counts();
    EXPECT_EQ(text_of(p_gethostbyname(name253.c_str())), expected);
    EXPECT_EQ(text_of(p_gethostbyname(name254.c_str())), "null");
    EXPECT_EQ(text_of(net_dns(name253.c_str())), expected);
    EXPECT_EQ(text_of(net_dns(name254.c_str())), "null");
    EXPECT_EQ(cached(name254.c_str()), "absent");
    // Calls to p_gethostbyname change no counters. net_dns counts name253 as a miss and name254 as
    // a fail.
    EXPECT_EQ(counts(), plus(start, 0, 1, 1));
}

TEST_F(DnsCache, FailuresAreNotCached) {
    Counts start = counts();
    for (const char *name : {"no-such-host.invalid", "", "NO-SUCH-HOST.invalid"}) {
        EXPECT_EQ(text_of(net_dns(name)), "null") << name;
        EXPECT_EQ(cached(name), "absent") << name;
    }
    EXPECT_EQ(counts(), plus(start, 0, 0, 3));
    // A null name returns null without being counted, as the snapshot already matched before this
    // call.
    EXPECT_EQ(net_dns(nullptr), nullptr);
}

TEST_F(DnsCache, PurgeAndCleanDropEntries) {
    EXPECT_EQ(text_of(net_dns("localhost")), "127.0.0.1");
    // Purging a null name, an empty name or dotted IPv4 text is ignored, while a differently cased
    // name removes the entry.
    for (const char *ignored : {static_cast<const char *>(nullptr), "", "127.0.0.1"})
        net_dns_purge(ignored);
    EXPECT_EQ(cached("localhost"), "127.0.0.1");
    net_dns_purge("LOCALHOST");
    EXPECT_EQ(cached("localhost"), "absent");

    EXPECT_EQ(text_of(net_dns("localhost")), "127.0.0.1");
    // dnscache_clean keeps an entry aged 359 seconds and drops it at 360, although a lookup would
    // still serve it at 360.
    dns_clock_for_test(T + 359);
    dnscache_clean(nullptr);
    EXPECT_EQ(cached("localhost"), "127.0.0.1");
    dns_clock_for_test(T + 360);
    dnscache_clean(nullptr);
    EXPECT_EQ(cached("localhost"), "absent");
}

TEST_F(DnsCache, ConcurrentLookupsPurgesAndCleansAgree) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; i++) {
                if (text_of(net_dns(i % 2 ? "localhost" : "LOCALHOST")) != "127.0.0.1")
                    wrong[t]++;
                if (i % 7 == t)
                    net_dns_purge("localhost");
                if (i % 50 == 0)
                    dnscache_clean(nullptr);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}
