/*
 * Tests the password cache: a table of bucket chains whose records hold a user, a digest of the
 * password, a verdict and a time, plus the process-wide table built on it. The helpers turn a
 * chain back into readable "user:password:verdict" items by matching each digest against the few
 * passwords the tests use. The fixture pins the cache's clock to T and resets settings; teardown
 * stops the process-wide table and releases the clock. As the chains show, PASSWORD_ACCEPTED reads
 * as 1 and PASSWORD_REJECTED as 2.
 */
#include "auth/passwordcache.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "runtime/timers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr std::time_t T = 1700000000;

// The password of the tests' records whose digest a record holds.
std::string password_of(const PASSWORD_CACHE *r) {
    // Digests are compared because a record keeps no password; "?" marks a digest of none of
    // these.
    for (const char *p : {"wrong", "right", "pw", "b1", "p1", "p2", "p3"})
        if (r->digest == password_cache_digest(p))
            return p;
    return "?";
}

// The chain of user's bucket as "user:password:verdict" items, oldest first.
std::vector<std::string> chain(PASSWORD_CACHE_TABLE *table, const std::string &user) {
    std::vector<std::string> out;
    // The chain's head is found with the same key the table uses, and records are followed through
    // their next pointers.
    for (PASSWORD_CACHE *r = table->entries[password_cache_key(table->buckets, user)]; r; r = r->next)
        out.push_back(r->user + ":" + password_of(r) + ":" + std::to_string(r->verdict));
    return out;
}

class PasswordCache : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        password_cache_clock_for_test(T);
    }
    void TearDown() override {
        password_cache_stop();
        password_cache_clock_for_test(0);
    }
};

} // namespace

TEST_F(PasswordCache, KeyTakesBytesAsSignedAndTheSizeSettingInEveryStep) {
    struct Case {
        int cachesize, buckets;
        std::string user;
        unsigned key;
    } cases[] = {
        {8111, 8111, "", 0},
        {8111, 8111, "a", 1970},
        {8111, 8111, "ab", 3960},
        {8111, 8111, "\xe9", 7643},
        {100, 7, "\x80", 3}, // the step is negative: 32-bit wrap-around
        {8111, 1000, "j\xc3\xb6rg", 369},
        {100, 1000, "j\xc3\xb6rg", 314},
    };
    for (const auto &c : cases) {
        // password_cachesize is a global the key function reads; the last two cases differ only in
        // it and give 369 and 314 for the same user and bucket count.
        password_cachesize = c.cachesize;
        EXPECT_EQ(password_cache_key(c.buckets, c.user), c.key) << c.user << " " << c.cachesize;
    }
}

TEST_F(PasswordCache, RecordsAreKeyedByUserAndPassword) {
    // A user keeps one record per password, so a wrong and a right password make two records in
    // one chain; a search matches only when user and password both match exactly, letter case
    // included.
    PASSWORD_CACHE_TABLE *table = password_cache_create(8111);
    password_cache_insert(table, "alice", "wrong", PASSWORD_REJECTED);
    PASSWORD_CACHE *right = password_cache_insert(table, "alice", "right", PASSWORD_ACCEPTED);
    EXPECT_EQ(chain(table, "alice"), (std::vector<std::string>{"alice:wrong:2", "alice:right:1"}));

    EXPECT_EQ(password_cache_search(table, "alice", "right"), right);
    EXPECT_EQ(password_cache_search(table, "alice", "wrong")->verdict, PASSWORD_REJECTED);
    EXPECT_EQ(password_cache_search(table, "alice", "other"), nullptr);
    EXPECT_EQ(password_cache_search(table, "Alice", "right"), nullptr);
    EXPECT_EQ(password_cache_search(table, "alice", "Right"), nullptr);

    // Inserting a known pair returns its record as it was.
    EXPECT_EQ(password_cache_insert(table, "alice", "right", PASSWORD_REJECTED), right);
    EXPECT_EQ(right->verdict, PASSWORD_ACCEPTED);
    EXPECT_EQ(right->digest.find("right"), std::string::npos) << "the password itself is not kept";
    EXPECT_EQ(right->digest.size(), 32u);

    // Purging a pair that is not present changes nothing.
    password_cache_purge(table, "alice", "wrong");
    password_cache_purge(table, "alice", "never");
    EXPECT_EQ(chain(table, "alice"), (std::vector<std::string>{"alice:right:1"}));
    password_cache_free(table);
}

// Expiry frees records aged the given seconds or more: with the clock at T, T-600 is exactly 600
// old and goes, T-599 stays; the count freed is returned, so a second pass gives 0.
TEST_F(PasswordCache, ExpireFreesRecordsAtOrBeforeTheAge) {
    // A single bucket puts every record on one chain, so chain(table, "") lists them all, whoever
    // the user.
    PASSWORD_CACHE_TABLE *table = password_cache_create(1);
    struct {
        const char *user;
        std::time_t time;
    } records[] = {{"old", T - 1000}, {"edge", T - 600}, {"young", T - 599}, {"new", T}};
    for (const auto &r : records)
        password_cache_insert(table, r.user, "pw", PASSWORD_ACCEPTED)->time = r.time;

    EXPECT_EQ(password_cache_expire(table, 600), 2);
    EXPECT_EQ(chain(table, ""), (std::vector<std::string>{"young:pw:1", "new:pw:1"}));
    EXPECT_EQ(password_cache_expire(table, 600), 0);
    password_cache_free(table);
}

TEST_F(PasswordCache, UserRemoveTakesOnlyTheOldestRecordOfTheUser) {
    PASSWORD_CACHE_TABLE *table = password_cache_create(1); // one chain for everybody
    password_cache_insert(table, "bob", "b1", PASSWORD_ACCEPTED);
    for (const char *password : {"p1", "p2", "p3"})
        password_cache_insert(table, "alice", password, PASSWORD_REJECTED);

    // Only alice's oldest record, p1, is removed and 1 is returned; bob's earlier record is
    // untouched, and an unknown user removes nothing.
    EXPECT_EQ(password_cache_user_remove(table, "alice"), 1);
    EXPECT_EQ(chain(table, ""), (std::vector<std::string>{"bob:b1:1", "alice:p2:2", "alice:p3:2"}));
    EXPECT_EQ(password_cache_user_remove(table, "carol"), 0);
    password_cache_free(table);
}

// Without a table, updates are dropped, lookups return 0 and a flush returns -1.
TEST_F(PasswordCache, ProcessWideTable) {
    password_cache_stop();
    update_password_cache("alice", "right", PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice", "right"), 0) << "no table, nothing remembered";
    EXPECT_EQ(password_cache_user_flush("alice"), -1);

    password_cache_reset_for_test();
    update_password_cache("alice", "wrong", PASSWORD_REJECTED);
    update_password_cache("alice", "right", PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice", "wrong"), PASSWORD_REJECTED);
    EXPECT_EQ(check_password_cache("alice", "right"), PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("bob", "right"), 0);

    // Updating a known pair replaces its verdict, unlike password_cache_insert, which leaves an
    // existing record as it was.
    update_password_cache("alice", "wrong", PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice", "wrong"), PASSWORD_ACCEPTED) << "a new verdict replaces the old";

    // -P 0:0: records are written but not consulted.
    authflag = 1;
    update_password_cache("bob", "pw", PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("bob", "pw"), 0);
    authflag = 0;
    EXPECT_EQ(check_password_cache("bob", "pw"), PASSWORD_ACCEPTED);

    // "right" is now alice's oldest record: "wrong" was written again after it.
    EXPECT_EQ(password_cache_user_flush("alice"), 1);
    EXPECT_EQ(check_password_cache("alice", "right"), 0);
    EXPECT_EQ(check_password_cache("alice", "wrong"), PASSWORD_ACCEPTED);
}

// password_cache_start registers one repeating timer whose interval is password_cachexpire;
// global->timers is swapped for a fresh set so the test can fire it, then restored.
TEST_F(PasswordCache, StartRunsTheCleanerEveryExpiryPeriod) {
    if (!global)
        global = new GLOBAL_T;
    TIMERS *saved = global->timers;
    TIMERS *timers = timers_init();
    global->timers = timers;
    password_cachexpire = 300;

    password_cache_start();
    update_password_cache("alice", "right", PASSWORD_ACCEPTED);
    ASSERT_EQ(timers->entries.size(), 1u);
    EXPECT_EQ(timers->entries.begin()->second.interval, 300);
    EXPECT_EQ(timers->entries.begin()->second.flags, TIMER_REPEAT);

    // The clock moves 300 seconds ahead and the timers are checked 300 seconds on, so the cleaner
    // fires and alice's record, now 300 seconds old, meets the age and is freed.
    password_cache_clock_for_test(T + 300);
    timers_check(timers, std::time(nullptr) + 300);
    EXPECT_EQ(check_password_cache("alice", "right"), 0);

    global->timers = saved;
    delete timers;
}
