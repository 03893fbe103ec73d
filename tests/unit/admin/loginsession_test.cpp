// The interface's login sessions on a clock the test drives: random ids, expiry when idle and
// when old, the bound on the table, and the end of a user's sessions.
#include "admin/loginsession.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Every time below is an offset from this fixed instant, so expiry never depends on the real
// clock.
constexpr std::time_t T0 = 1700000000;

// The limits are the table size, the idle time and the absolute age: 3600 seconds and 12*3600 =
// 43200 seconds, the bounds the expiry cases probe.
LoginSessions::Limits limits(std::size_t max_entries = 8) {
    return {max_entries, 3600, 12 * 3600};
}

} // namespace

TEST(LoginSessions, IdsAreRandomHexOfTheirWholeLength) {
    // With room for 64 entries, the 50 logins below never evict one another, so all 50 ids stay to
    // be compared.
    LoginSessions sessions(limits(64));
    std::set<std::string> ids;
    for (int i = 0; i < 50; i++) {
        std::string id = sessions.open("admin", "fp", T0);
        // Two hex digits per random byte give the full length.
        EXPECT_EQ(id.size(), 2 * LOGIN_SESSION_ID_BYTES);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    // All 50 logins use the same user and fingerprint, so distinct ids cannot come from the
    // credentials.
    EXPECT_EQ(ids.size(), 50u) << "every login its own id, whatever the credentials";
}

TEST(LoginSessions, ValidOnlyForItsUserAndCredentials) {
    LoginSessions sessions(limits());
    std::string id = sessions.open("admin", "fp-1", T0);
    // A use succeeds only when the id, the user and the fingerprint all match the ones given at
    // open.
    EXPECT_TRUE(sessions.use(id, "admin", "fp-1", T0 + 1));
    EXPECT_FALSE(sessions.use(id, "root", "fp-1", T0 + 2)) << "another user";
    EXPECT_FALSE(sessions.use(id, "admin", "fp-2", T0 + 3)) << "the rule's password is another now";
    // An id with an extra character does not match, so ids are compared whole, not by prefix.
    EXPECT_FALSE(sessions.use(id + "0", "admin", "fp-1", T0 + 4));
    EXPECT_FALSE(sessions.use("", "admin", "fp-1", T0 + 4));
    EXPECT_TRUE(sessions.use(id, "admin", "fp-1", T0 + 5)) << "a mismatch does not end the session";
}

TEST(LoginSessions, IdleAndAbsoluteExpiry) {
    struct Case {
        const char *name;
        std::vector<std::time_t> uses; // seconds after the login; the last one is judged
        bool valid;
    } cases[] = {
        {"used within the idle time", {3599}, true},
        {"idle an hour", {3600}, false},
        {"each use renews the idle time", {3000, 6000, 9000}, true},
        {"renewed up to the absolute limit",
         {3000, 6000, 9000, 12000, 15000, 18000, 21000, 24000, 27000, 30000, 33000, 36000, 39000, 42000,
          43199},
         true},
        {"never beyond twelve hours",
         {3000, 6000, 9000, 12000, 15000, 18000, 21000, 24000, 27000, 30000, 33000, 36000, 39000, 42000,
          43200},
         false},
        {"a clock stepped back renews nothing", {-100, 3600}, false},
    };
    // Each case gets a fresh table, so a session ended in one case cannot affect the next.
    for (const Case &k : cases) {
        LoginSessions sessions(limits());
        std::string id = sessions.open("admin", "fp", T0);
        bool valid = false;
        for (std::time_t after : k.uses)
            valid = sessions.use(id, "admin", "fp", T0 + after);
        EXPECT_EQ(valid, k.valid) << k.name;
        if (!k.valid) {
            // The failed use itself removes the expired session, leaving the table empty.
            EXPECT_EQ(sessions.size(), 0u) << k.name << ": an ended session leaves the table";
        }
    }
}

TEST(LoginSessions, FullTableEvictsTheLeastRecentlyUsed) {
    LoginSessions sessions(limits(3));
    std::string a = sessions.open("admin", "fp", T0);
    std::string b = sessions.open("admin", "fp", T0 + 1);
    std::string c = sessions.open("admin", "fp", T0 + 2);
    // Using a at T0+3 makes b, last touched at T0+1, the least recently used, although a was
    // opened first.
    ASSERT_TRUE(sessions.use(a, "admin", "fp", T0 + 3)); // b is now the least recently used
    // Opening a fourth session in a three-entry table evicts b, and the size stays at 3.
    std::string d = sessions.open("admin", "fp", T0 + 4);
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_FALSE(sessions.use(b, "admin", "fp", T0 + 5));
    for (const std::string &id : {a, c, d})
        EXPECT_TRUE(sessions.use(id, "admin", "fp", T0 + 5));
}

TEST(LoginSessions, EndingOneSessionOrEveryOneOfAUser) {
    LoginSessions sessions(limits());
    std::string a1 = sessions.open("admin", "fp", T0);
    std::string a2 = sessions.open("admin", "fp", T0);
    std::string r1 = sessions.open("root", "fp", T0);
    // Closing one id leaves the user's other sessions usable.
    sessions.close(a1);
    EXPECT_FALSE(sessions.use(a1, "admin", "fp", T0 + 1));
    EXPECT_TRUE(sessions.use(a2, "admin", "fp", T0 + 1));
    // A third admin session is opened so that close_user has two to end, a2 and this one. The
    // count it returns covers only the sessions it removed.
    sessions.open("admin", "fp", T0);
    EXPECT_EQ(sessions.close_user("admin"), 2u);
    EXPECT_FALSE(sessions.use(a2, "admin", "fp", T0 + 2));
    EXPECT_TRUE(sessions.use(r1, "root", "fp", T0 + 2)) << "another user's sessions stay";
    // A user with no sessions ends nothing and gets 0.
    EXPECT_EQ(sessions.close_user("nobody"), 0u);
}
