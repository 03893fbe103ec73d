/*
 * Tests for Stats, the sets of named counter groups. Each group is STAT_PLAIN or STAT_SHARE, and
 * each counter is a number, a size, or a function whose result is displayed. Sets are reference
 * counted through New, Delete and stats_release, and a set held from a ClientStatsTable also
 * counts its updates on the rule's set. The statincr_ helpers count on the process-wide set in
 * global->globalstats and, when given a rule's set, on that too. SetUp fixes STAT_LIMIT, creates
 * the global record once and runs globalstats_init, so each test starts from the initial
 * process-wide layout.
 */
#include "logging/stats.h"
#include "runtime/global.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A set that drops its creator's reference before it goes, as every holder must.
struct LocalStats : Stats {
    // Delete() drops the reference the set was created with; destroying a set still held ends the
    // process, as the death test shows.
    ~LocalStats() override { Delete(); }
};

std::string display(const Stats &stats) {
    std::string out;
    stats.Display(out);
    return out;
}

// Function-backed sources: 42 for a number counter, and text whose "<" shows that function results
// are escaped too.
std::uint64_t fixed_number() {
    return 42;
}
std::string fixed_text() {
    return "a<b";
}

class StatsTest : public testing::Test {
protected:
    void SetUp() override {
        // Groups limited by this value hold one counter fewer: 100 allows 99 hosts, as the
        // bounded-group test checks.
        STAT_LIMIT = 100;
        // The process-wide record is never freed, as in the proxy.
        if (!global)
            global = new GLOBAL_T;
        globalstats_init();
    }
    Stats &all() { return *global->globalstats; }
};

} // namespace

TEST_F(StatsTest, AddAndChangeReturnValues) {
    LocalStats s;
    // AddGroup returns 0 both when it creates a group and when the name already exists.
    EXPECT_EQ(s.AddGroup("g", STAT_PLAIN), 0);
    EXPECT_EQ(s.AddGroup("g", STAT_SHARE), 0);
    EXPECT_EQ(s.Find("g")->type(), STAT_PLAIN) << "an existing group is left as it was";

    // AddCounter returns 1 only when it adds. A stored text counter, a number function typed as
    // text and a text function typed as size are refused, so "t" is added only by the text
    // function.
    struct Case {
        const char *what;
        int result;
        int expected;
    } cases[] = {
        {"number", s.AddCounter("g", "n", STAT_NUMBER), 1},
        {"size", s.AddCounter("g", "s", STAT_SIZE), 1},
        {"duplicate name", s.AddCounter("g", "n", STAT_SIZE), 0},
        {"unknown group", s.AddCounter("nope", "n", STAT_NUMBER), 0},
        {"stored text", s.AddCounter("g", "t", STAT_TEXT), 0},
        {"number function", s.AddCounter("g", "f", fixed_number, STAT_NUMBER), 1},
        {"number function as text", s.AddCounter("g", "f2", fixed_number, STAT_TEXT), 0},
        {"text function", s.AddCounter("g", "t", fixed_text, STAT_TEXT), 1},
        {"text function as size", s.AddCounter("g", "t2", fixed_text, STAT_SIZE), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    // Counters are listed in the order added, without the refused f2 and t2.
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"n", "s", "f", "t"}));

    EXPECT_EQ(s.Increment("g", "n"), 1u);
    EXPECT_EQ(s.Increment("g", "n", 4), 5u);
    EXPECT_EQ(s.Decrement("g", "n", 2), 3u);
    // The counter went 1, 5, 3; taking 10 from 3 stops at 0.
    EXPECT_EQ(s.Decrement("g", "n", 10), 0u) << "a counter never goes below 0";
    // The total reached 5, then lost the 2 and the 3 actually removed.
    EXPECT_EQ(s.Find("g")->Total(), 0u) << "the total loses only what the counter lost";
    EXPECT_EQ(s.Increment("nope", "n"), 0u);
    EXPECT_EQ(s.Increment("g", "missing"), 0u);
    EXPECT_EQ(s.Find("g")->Names().size(), 4u) << "Increment never creates";
    // IncrementNew creates the missing counter and adds to it in one call.
    EXPECT_EQ(s.IncrementNew("g", "new", 3), 3u);
    EXPECT_EQ(s.Find("g")->Total(), 3u);
}

TEST_F(StatsTest, HelpersCountGloballyAndPerRule) {
    // A rule's own set, counted alongside the process-wide one by every helper given it.
    Stats *rule = userstats_init();
    EXPECT_EQ(rule->Count(), 1) << "the creator holds the first reference";
    statincr_httprequests(rule);
    // A null set counts on the process-wide set only.
    statincr_ftprequests(nullptr);
    statincr_connectrequests(rule);
    statincr_cachehit(rule);
    statincr_cachehit(rule);
    statdecr_cachehit(rule);
    statincr_cachemiss(nullptr);
    statincr_cacherefreshmiss(rule);
    statincr_hosts(rule, "example.com");
    // Empty host names are skipped on both sets.
    statincr_hosts(rule, "");
    statincr_mimes(rule, "text/html");
    // Addresses and users take no set argument and count process-wide only.
    statincr_ipaddresses("10.0.0.1");
    statincr_users("alice");

    struct Case {
        Stats *set;
        const char *group, *name;
        std::uint64_t expected;
    } cases[] = {
        {&all(), "requests", "HTTP requests", 1},
        {rule, "requests", "HTTP requests", 1},
        {&all(), "requests", "FTP requests", 1},
        {rule, "requests", "FTP requests", 0},
        {rule, "requests", "CONNECT requests", 1},
        {&all(), "cache", "hit", 1},
        {rule, "cache", "hit", 1},
        {&all(), "cache", "miss", 1},
        {rule, "cache", "miss", 0},
        {rule, "cache refresh", "miss", 1},
        {&all(), "hosts", "example.com", 1},
        {rule, "hosts", "example.com", 1},
        {rule, "mimes", "text/html", 1},
        {&all(), "ip addresses", "10.0.0.1", 1},
        {&all(), "users", "alice", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.set->Find(c.group)->Value(c.name), c.expected) << c.group << " / " << c.name;
    EXPECT_EQ(all().Find("cache")->Total(), 2u) << "hit, hit, undo, miss";
    EXPECT_EQ(all().Find("hosts")->Names().size(), 1u) << "an empty host is not counted";
    EXPECT_EQ(rule->Find("ip addresses"), nullptr) << "client addresses are counted process-wide only";

    // New takes a second reference, so the first Delete() only drops it and returns false. The
    // second drops the last one and returns true, and only then may the set be deleted.
    rule->New();
    EXPECT_FALSE(rule->Delete());
    EXPECT_TRUE(rule->Delete());
    delete rule;
}

// A client's own set counts on the rule's too; the rule's table keeps one set per address, the
// least recently seen making room.
TEST_F(StatsTest, ClientSetsCountOnTheirRule) {
    // The process-wide set is left out: other tests count on it from a known state.
    Stats *process_wide = std::exchange(global->globalstats, nullptr);
    Stats *rule = userstats_init();
    {
        // Capacity 2: a third address evicts the one held least recently.
        ClientStatsTable clients(rule, 2);
        Stats *a = clients.hold("10.0.0.1");
        Stats *b = clients.hold("10.0.0.2");
        EXPECT_EQ(a->parent(), rule);
        EXPECT_EQ(a->owner(), "10.0.0.1");
        EXPECT_EQ(rule->parent(), nullptr);
        statincr_hosts(a, "a.example");
        statincr_hosts(b, "b.example");
        statincr_httprequests(a);
        statincr_httprequests(b);
        EXPECT_EQ(a->Find("hosts")->Names(), std::vector<std::string>{"a.example"}) << "its own hosts only";
        EXPECT_EQ(b->Find("hosts")->Names(), std::vector<std::string>{"b.example"});
        EXPECT_EQ(rule->Find("hosts")->Names().size(), 2u);
        EXPECT_EQ(rule->Find("requests")->Value("HTTP requests"), 2u);
        EXPECT_EQ(a->Find("requests")->Value("HTTP requests"), 1u);

        Stats *again = clients.hold("10.0.0.1");
        EXPECT_EQ(again, a) << "one set per address";
        stats_release(again);
        Stats *c = clients.hold("10.0.0.3"); // 10.0.0.2 was seen least recently
        EXPECT_EQ(clients.size(), 2u);
        Stats *b_again = clients.hold("10.0.0.2");
        EXPECT_NE(b_again, b) << "an evicted client starts afresh";
        EXPECT_EQ(b_again->Find("hosts")->Names().size(), 0u);
        EXPECT_EQ(b->Find("hosts")->Value("b.example"), 1u) << "the evicted set lives while a holder has it";
        // Each hold took one reference, so each set is released once.
        for (Stats *set : {a, b, c, b_again})
            stats_release(set);
        EXPECT_GT(rule->Count(), 1) << "the table's sets hold the rule's";
    }
    EXPECT_EQ(rule->Count(), 1) << "the table gone, only the creator holds the rule's set";
    stats_release(rule);
    global->globalstats = process_wide;
}

// A new Stats starts with its creator's reference, so deleting it without Delete() must end the
// process with exit code 1, checked in a death-test child.
TEST_F(StatsTest, DestroyingAHeldSetIsAFatalAssertion) {
    EXPECT_EXIT(
        {
            Stats *held = new Stats;
            delete held;
        },
        testing::ExitedWithCode(1), "");
}

TEST_F(StatsTest, BoundedGroupEvictsLeastRecentlyUpdated) {
    // The hundredth host makes room first: the group never holds more than 99.
    for (int i = 0; i < 100; i++)
        statincr_hosts(nullptr, "h" + std::to_string(i));
    StatGroup *hosts = all().Find("hosts");
    std::vector<std::string> names = hosts->Names();
    ASSERT_EQ(names.size(), 99u);
    EXPECT_EQ(names.front(), "h1") << "h0 was updated longest ago";
    EXPECT_EQ(hosts->Total(), 100u) << "the total keeps what evicted counters counted";

    statincr_hosts(nullptr, "h1"); // now the most recent
    // "new" evicts h2, since updating h1 moved it behind every other host.
    statincr_hosts(nullptr, "new");
    EXPECT_EQ(hosts->Value("h1"), 2u);
    EXPECT_EQ(hosts->Value("h2"), 0u) << "h2 is now the oldest";
    EXPECT_EQ(hosts->Names().size(), 99u);

    // Counters never updated are older than any updated one, and go in creation order.
    LocalStats s;
    s.AddGroup("g", STAT_PLAIN);
    // Limit 4 keeps at most 3 counters, and STAT_EVICT_OLDEST removes the least recently updated.
    s.Limit("g", 4, STAT_EVICT_OLDEST);
    s.AddCounter("g", "a", STAT_NUMBER);
    s.Increment("g", "a");
    s.AddCounter("g", "b", STAT_NUMBER);
    s.AddCounter("g", "c", STAT_NUMBER);
    // Adding d makes four: b, never updated and added before c, counts as older than the updated
    // a, so b goes.
    s.AddCounter("g", "d", STAT_NUMBER);
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"a", "c", "d"}));
    s.Increment("g", "c");
    // c was just updated, so e evicts d, the only counter never updated.
    s.AddCounter("g", "e", STAT_NUMBER);
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"a", "c", "e"}));
    // e has never been updated, so it goes before a and c.
    s.AddCounter("g", "f", STAT_NUMBER);
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"a", "c", "f"}));
    s.Increment("g", "f");
    s.AddCounter("g", "g", STAT_NUMBER); // only updated counters to choose from: a is the oldest
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"c", "f", "g"}));
}

TEST_F(StatsTest, SmallestValueModeEvictsSmallestFirstInListOrder) {
    LocalStats s;
    s.AddGroup("g", STAT_SHARE);
    // STAT_EVICT_SMALLEST removes the counter with the smallest value; among equals, the one
    // earlier in the list.
    s.Limit("g", 4, STAT_EVICT_SMALLEST);
    s.IncrementNew("g", "a", 5);
    s.IncrementNew("g", "b", 2);
    s.IncrementNew("g", "c", 2);
    s.IncrementNew("g", "d", 1); // b and c tie at 2: b came first
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"a", "c", "d"}));
    s.Increment("g", "d", 10);
    // d now holds 11, so c at 2 is the smallest when e arrives.
    s.IncrementNew("g", "e", 1);
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"a", "d", "e"}));
    s.Decrement("g", "a", 5); // values change the order both ways
    // a falls to 0, below e at 1, so adding f evicts a.
    s.IncrementNew("g", "f", 7);
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"d", "e", "f"}));

    // Switching an existing group to this mode orders what it already holds.
    s.Limit("g", 0, STAT_EVICT_OLDEST);
    s.IncrementNew("g", "z", 100);
    s.Limit("g", 5, STAT_EVICT_SMALLEST);
    s.IncrementNew("g", "y", 3);
    EXPECT_EQ(s.Find("g")->Names(), (std::vector<std::string>{"d", "f", "z", "y"})) << "e (1) went";
}

TEST_F(StatsTest, DisplayFormatsSharesSizesAndEscapesNames) {
    LocalStats s;
    s.AddGroup("shares", STAT_SHARE);
    s.AddCounter("shares", "zero", STAT_NUMBER);
    s.AddGroup("plain", STAT_PLAIN);
    s.AddCounter("plain", "size", STAT_SIZE);
    s.AddCounter("plain", "fn", fixed_number, STAT_NUMBER);
    s.AddCounter("plain", "text", fixed_text, STAT_TEXT);
    EXPECT_NE(display(s).find("<td>zero</td><td>0 (0%)</td>"), std::string::npos) << "a total of 0 shows 0%";

    // Names are HTML-escaped: <, >, & and double quotes become entities.
    s.IncrementNew("shares", "<script>alert(\"x\")</script>", 1);
    s.IncrementNew("shares", "a&b", 2);
    std::string html = display(s);
    // 1 of 3 shows 33% and 2 of 3 shows 66%, so shares are truncated. Row classes alternate
    // starting from listeven, and only the first table, up to the next "<div", is compared.
    EXPECT_EQ(html.substr(0, html.find("<div", 1)),
              "<div class=\"tablewrap\"><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" colspan=\"2\">shares</td></tr>\n"
              "<tr class=\"listeven\"><td>zero</td><td>0 (0%)</td></tr>\n"
              "<tr class=\"listodd\"><td>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;</td><td>1 "
              "(33%)</td></tr>\n"
              "<tr class=\"listeven\"><td>a&amp;b</td><td>2 (66%)</td></tr>\n"
              "</table></div>\n<br>\n");
    EXPECT_NE(html.find("<td>fn</td><td>42</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>text</td><td>a&lt;b</td>"), std::string::npos);

    // Sizes in powers of 1024 with one decimal; 64-bit, so nothing wraps past 4 GiB.
    struct Case {
        std::uint64_t bytes;
        const char *shown;
    } cases[] = {
        {0, "0.0 B"},           {1023, "1023.0 B"},     {1024, "1.0 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"}, {5ull << 30, "5.0 GB"}, {6ull << 40, "6144.0 GB"},
    };
    for (const Case &c : cases) {
        // Decrementing by UINT64_MAX brings the size to 0 before each case.
        s.Decrement("plain", "size", UINT64_MAX);
        s.Increment("plain", "size", c.bytes);
        EXPECT_NE(display(s).find(std::string("<td>size</td><td>") + c.shown + "</td>"), std::string::npos)
            << c.bytes;
    }

    // Percentages of 64-bit values do not overflow.
    LocalStats big;
    big.AddGroup("g", STAT_SHARE);
    // 3·2^60 times 100 is beyond 2^64, yet 3 parts in 4 must still show 75%.
    big.IncrementNew("g", "a", 3ull << 60);
    big.IncrementNew("g", "b", 1ull << 60);
    EXPECT_NE(display(big).find("(75%)"), std::string::npos);
}

TEST_F(StatsTest, CpuTotalsCountEveryLiveThread) {
    // Spent by this thread and by one that is still running: neither has handed in its share.
    // Spins until the calling thread itself has used 150 ms of CPU, however busy the machine is.
    auto spin = [] {
        // volatile keeps the counting loop from being removed.
        volatile unsigned long sink = 0;
        struct timespec used{};
        do {
            for (int i = 0; i < 100000; i++)
                sink = sink + 1;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        } while (used.tv_sec == 0 && used.tv_nsec < 150'000'000);
    };
    std::thread other(spin);
    spin();
    other.join();
    // The threads' CPU time is user and system time together: on a loaded machine (or under the
    // sanitizers) a good part of it can be system time.
    int total = 0;
    // Both texts are hh:mm:ss.hh, summed in hundredths; two threads of at least 150 ms each give
    // 30 or more, and 25 leaves slack.
    for (const std::string &text : {stat_usertime(), stat_systime()}) {
        int hours = 0, minutes = 0, seconds = 0, hundredths = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d:%d.%d", &hours, &minutes, &seconds, &hundredths), 4) << text;
        total += ((hours * 60 + minutes) * 60 + seconds) * 100 + hundredths;
    }
    EXPECT_GE(total, 25) << stat_usertime() << " + " << stat_systime();
    EXPECT_GT(stat_minflt(), 0u);
}

TEST_F(StatsTest, GlobalSetLayout) {
    std::vector<std::string> groups;
    std::string html = display(all());
    // Each group title is a table head spanning two columns, listed in display order.
    std::regex head("colspan=\"2\">([^<]*)</td>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), head); it != std::sregex_iterator(); ++it)
        groups.push_back((*it)[1]);
    EXPECT_EQ(groups, (std::vector<std::string>{"system", "requests", "network", "DNS cache", "cache",
                                                "cache refresh", "connection pool", "hosts", "mimes", "users",
                                                "ip addresses", "blocks"}));
    EXPECT_EQ(all().Find("system")->Names(),
              (std::vector<std::string>{"user time", "system time", "memory resident", "memory size",
                                        "memory shared", "minor pagefaults", "major pagefaults"}));
    EXPECT_EQ(all().Find("network")->Names(),
              (std::vector<std::string>{"successful connections", "failed connections", "DNS failures",
                                        "bytes in", "bytes out"}));
    EXPECT_TRUE(
        std::regex_search(html, std::regex("<td>user time</td><td>\\d\\d:\\d\\d:\\d\\d\\.\\d\\d</td>")));
    EXPECT_GT(all().Find("system")->Value("memory resident"), 0u);
    EXPECT_EQ(all().Find("hosts")->type(), STAT_SHARE);

    // A rule's set has the per-request groups but no system group.
    Stats *rule = userstats_init();
    std::string rule_html = display(*rule);
    EXPECT_NE(rule_html.find(">requests<"), std::string::npos);
    EXPECT_EQ(rule_html.find(">system<"), std::string::npos);
    // Delete() drops the creator's reference so the delete is allowed.
    rule->Delete();
    delete rule;
}

TEST_F(StatsTest, ConcurrentIncrementsAreAllCounted) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    // Limit 8 keeps hosts at 7 counters at most, and twenty churn names force steady evictions
    // while four threads count.
    STAT_LIMIT = 8;
    // Applies the lower limit to the existing hosts group.
    all().Limit("hosts", STAT_LIMIT, STAT_EVICT_OLDEST);
    Stats *rule = userstats_init();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([rule, t] {
            std::string host = "host" + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                statincr_httprequests(rule);
                statincr_hosts(rule, host);
                statincr_hosts(nullptr, "churn" + std::to_string(i % 20)); // creates and evicts
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(all().Find("requests")->Value("HTTP requests"), std::uint64_t{kThreads * kRounds});
    EXPECT_EQ(rule->Find("requests")->Value("HTTP requests"), std::uint64_t{kThreads * kRounds});
    // The rule counts only its thread's own host per round: 4 × 5000 = 20000.
    EXPECT_EQ(rule->Find("hosts")->Total(), std::uint64_t{kThreads * kRounds});
    // Each round counts two hosts process-wide, its own and a churn name: 2 × 4 × 5000 = 40000, so
    // evictions must not lower the total.
    EXPECT_EQ(all().Find("hosts")->Total(), std::uint64_t{2 * kThreads * kRounds});
    EXPECT_LE(all().Find("hosts")->Names().size(), 7u);
    rule->Delete();
    delete rule;
}
