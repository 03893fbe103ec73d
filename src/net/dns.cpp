#include "net/dns.h"

#include "runtime/log.h"
#include "logging/performance.h"
#include "logging/stats.h"
#include "net/hash.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/misc.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>

static constexpr const char kModule[] = "src/network";
static constexpr const char kModuleMisc[] = "src/misc";
static constexpr const char kModuleCompat[] = "src/compat";

namespace {

// Keys keep at most 511 characters of the host name.
constexpr std::size_t kKeyMax = 512;
// The resolver's work area starts small and doubles on ERANGE up to this bound: /etc/hosts
// entries with many aliases need more than 1 KiB, and nothing legitimate needs more than 64 KiB.
constexpr std::size_t kWorkStart = 1024;
constexpr std::size_t kWorkMax = 65536;

std::atomic<std::time_t> clock_for_test{0};

std::time_t dns_now() {
    std::time_t fixed = clock_for_test.load(std::memory_order_relaxed);
    return fixed != 0 ? fixed : std::time(nullptr);
}

void make_key(const char *host, char key[kKeyMax]) {
    s_strncpy(key, host, kKeyMax);
    string_tolower(key);
}

// A HOSTENT holding the 4 address bytes; allocation failure is fatal under the caller's name.
HOSTENT *hostent_make(const void *addr, const char *module, const char *function) {
    auto *entry = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    char *bytes = entry ? static_cast<char *>(xmalloc(4)) : nullptr;
    if (!bytes)
        fatal_assertion(module, __LINE__, function, sizeof(HOSTENT) + 4);
    std::memcpy(bytes, addr, 4);
    entry->addr = bytes;
    entry->length = 4;
    return entry;
}

HOSTENT *hostent_from_text(const char *text, const char *function) {
    struct in_addr addr {};
    if (inet_pton(AF_INET, text, &addr) != 1)
        return nullptr;
    return hostent_make(&addr, kModule, function);
}

// Looks key up under the lock; a fresh hit copies its address text into `address`, a stale
// entry is purged. Returns whether it was a hit.
bool cache_lookup(const char *key, std::time_t now, char address[INET_ADDRSTRLEN]) {
    std::lock_guard guard(global->dnscache_lock);
    HASH_ENTRY *entry = hash_search(global->dnscache, key);
    if (!entry)
        return false;
    if (entry->stamp + static_cast<std::time_t>(DNS_CACHE_AGE) >= now) {
        s_strncpy(address, static_cast<const char *>(entry->value), INET_ADDRSTRLEN);
        return true;
    }
    hash_purge(global->dnscache, key);
    return false;
}

void cache_store(const char *key, const char *address, std::time_t now) {
    char *value = xstrdup(address);
    if (!value)
        fatal_assertion(kModule, __LINE__, "net_dns", std::strlen(address) + 1);
    std::lock_guard guard(global->dnscache_lock);
    // Another thread may have inserted the key meanwhile: its entry is kept and refreshed.
    HASH_ENTRY *entry = hash_insert(global->dnscache, key, value);
    entry->stamp = now;
}

// One look-up outcome on the performance log and, for hits and misses, the "DNS cache" group of
// the process-wide statistics. Both may be absent in tools and tests that resolve before config().
enum class Outcome { hit, miss, fail };
void count(Outcome outcome) {
    if (performance_log) {
        if (outcome == Outcome::hit)
            performance_log->set_dns_hit(1);
        else if (outcome == Outcome::miss)
            performance_log->set_dns_miss(1);
        else
            performance_log->set_dns_fail(1);
    }
    if (outcome != Outcome::fail && global->globalstats)
        global->globalstats->Increment("DNS cache", outcome == Outcome::hit ? "hit" : "miss");
}

} // namespace

void dns_clock_for_test(std::time_t now) {
    clock_for_test.store(now, std::memory_order_relaxed);
}

void dnscache_init() {
    FATAL_ASSERT(global != nullptr);
    std::lock_guard guard(global->dnscache_lock);
    if (!global->dnscache)
        global->dnscache = hash_create(DNS_CACHE_BUCKETS);
}

bool isip(const char *text) {
    struct in_addr address;
    return text && inet_pton(AF_INET, text, &address) == 1;
}

HOSTENT *net_dns(const char *host) {
    if (!host)
        return nullptr;
    if (isip(host))
        return hostent_from_text(host, __func__);
    std::time_t now = dns_now();
    char key[kKeyMax];
    make_key(host, key);
    char address[INET_ADDRSTRLEN];
    if (cache_lookup(key, now, address)) {
        count(Outcome::hit);
        putlog(LOG_DEBUG, "DNS: cache: hit: %s -> %s", key, address);
        return hostent_from_text(address, __func__);
    }
    HOSTENT *answer = p_gethostbyname(host);
    if (!answer) {
        count(Outcome::fail);
        putlog(LOG_ERROR, "DNS: failed: %s", key);
        return nullptr;
    }
    inet_ntop(AF_INET, answer->addr, address, sizeof address);
    cache_store(key, address, now);
    count(Outcome::miss);
    putlog(LOG_DEBUG, "DNS: cache: insert: %s -> %s", key, address);
    return answer;
}

void net_dns_purge(const char *host) {
    if (!host || !*host || isip(host))
        return;
    putlog(LOG_NETWORK, "purged dns: %s", host);
    char key[kKeyMax];
    make_key(host, key);
    std::lock_guard guard(global->dnscache_lock);
    hash_purge(global->dnscache, key);
}

void dnscache_clean(void *) {
    std::lock_guard guard(global->dnscache_lock);
    hash_expire(global->dnscache, DNS_CACHE_AGE, dns_now());
}

HOSTENT *p_gethostbyname(const char *host) {
    if (!host || std::strlen(host) > DNS_NAME_MAX)
        return nullptr;
    struct hostent answer {};
    struct hostent *result = nullptr;
    char *work = nullptr;
    int rc = ERANGE;
    int h_err = 0;
    for (std::size_t size = kWorkStart; rc == ERANGE && size <= kWorkMax; size *= 2) {
        xfree(work);
        work = static_cast<char *>(xmalloc(size));
        if (!work)
            fatal_assertion(kModuleCompat, __LINE__, __func__, size);
        rc = gethostbyname_r(host, &answer, work, size, &result, &h_err);
    }
    HOSTENT *entry = nullptr;
    if (rc == 0 && result && result->h_addrtype == AF_INET && result->h_length == 4 && result->h_addr_list[0])
        entry = hostent_make(result->h_addr_list[0], kModuleCompat, __func__);
    xfree(work);
    return entry;
}

void hostent_free(HOSTENT *entry) {
    if (!entry)
        return;
    if (!entry->addr)
        fatal_assertion(kModuleMisc, __LINE__, __func__);
    xfree(entry->addr);
    xfree(entry);
}
