#include "auth/passwordhash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Few iterations: the tests check the format and the comparison, not the cost.
constexpr unsigned FAST = 1000;

} // namespace

TEST(PasswordHash, StoresNoPasswordAndVerifiesOnlyTheRightOne) {
    std::string stored = password_hash_make("s3cret:pass", FAST);
    EXPECT_TRUE(password_hash_is(stored));
    EXPECT_EQ(stored.rfind("$pbkdf2-sha256$1000$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_NE(password_hash_make("s3cret:pass", FAST), stored) << "a fresh salt each time";
    EXPECT_TRUE(password_hash_verify(stored, "s3cret:pass"));
    for (std::string wrong : {std::string(), std::string("s3cret:pas"), std::string("s3cret:passs"),
                              std::string("S3cret:pass"), std::string("s3cret:pass ")})
        EXPECT_FALSE(password_hash_verify(stored, wrong)) << wrong;
    // The default cost is what an administrator's new password gets.
    EXPECT_EQ(password_hash_make("x").rfind("$pbkdf2-sha256$600000$", 0), 0u);
}

TEST(PasswordHash, PlainValuesOfOldFilesStillCompareWhole) {
    struct Case {
        const char *stored;
        const char *given;
        bool match;
    } cases[] = {
        {"korvane@", "korvane@", true},
        {"korvane@", "korvane", false},  // a prefix
        {"korvane", "korvane@", false},  // longer
        {"korvane@", "Korvane@", false}, // case counts
        {"", "", true},                  // callers decide what an empty password means
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(password_hash_is(c.stored));
        EXPECT_EQ(password_hash_verify(c.stored, c.given), c.match) << c.stored << " / " << c.given;
        EXPECT_EQ(password_check(c.stored, c.given), c.match) << c.stored << " / " << c.given;
    }
}

TEST(PasswordHash, MalformedHashesMatchNothing) {
    std::string good = password_hash_make("pw", FAST);
    std::string salt_and_key = good.substr(std::string("$pbkdf2-sha256$1000$").size());
    for (std::string bad : {
             std::string("$pbkdf2-sha256$"),
             "$pbkdf2-sha256$999$" + salt_and_key,      // too cheap to count as a hash
             "$pbkdf2-sha256$99999999$" + salt_and_key, // would make every login hang
             "$pbkdf2-sha256$1x00$" + salt_and_key, "$pbkdf2-sha256$1000$" + salt_and_key.substr(1),
             "$pbkdf2-sha256$1000$" + salt_and_key + "0",
             good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0"), // another key
         }) {
        EXPECT_TRUE(password_hash_is(bad));
        EXPECT_FALSE(password_hash_verify(bad, "pw")) << bad;
        EXPECT_FALSE(password_check(bad, "pw")) << bad;
        // Never taken for a password in clear either.
        EXPECT_FALSE(password_check(bad, bad)) << bad;
    }
}

TEST(PasswordHash, RememberedVerdictsAreOnlyForTheRightPassword) {
    std::string stored = password_hash_make("right", FAST);
    for (int round = 0; round < 2; round++) { // the second round reads the remembered verdict
        EXPECT_TRUE(password_check(stored, "right"));
        EXPECT_FALSE(password_check(stored, "wrong"));
    }
    // Another stored value (the password edited) does not inherit the verdict.
    EXPECT_FALSE(password_check(password_hash_make("other", FAST), "right"));
}

TEST(LoginBackoff, RefusesGrowingWhilesAfterTheFreeFailures) {
    LoginBackoff backoff({8, 3, 10});
    std::time_t now = 1000;
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(backoff.blocked("10.0.0.1", now));
        backoff.failed("10.0.0.1", now);
    }
    EXPECT_FALSE(backoff.blocked("10.0.0.1", now)) << "three failures are free";
    // Each further failure doubles the wait, up to the longest.
    for (std::time_t wait : {1, 2, 4, 8, 10, 10}) {
        backoff.failed("10.0.0.1", now);
        EXPECT_TRUE(backoff.blocked("10.0.0.1", now + wait - 1)) << wait;
        EXPECT_FALSE(backoff.blocked("10.0.0.1", now + wait)) << wait;
        now += wait;
    }
    EXPECT_FALSE(backoff.blocked("10.0.0.2", now)) << "other clients are not slowed";
    backoff.failed("10.0.0.1", now);
    ASSERT_TRUE(backoff.blocked("10.0.0.1", now));
    backoff.succeeded("10.0.0.1");
    EXPECT_FALSE(backoff.blocked("10.0.0.1", now));
    backoff.failed("10.0.0.1", now);
    EXPECT_FALSE(backoff.blocked("10.0.0.1", now)) << "a success starts the count again";
}

TEST(LoginBackoff, TheTableStaysBounded) {
    LoginBackoff backoff({4, 0, 60});
    backoff.failed("10.0.0.1", 100);
    for (int i = 2; i <= 20; i++)
        backoff.failed("10.0.0." + std::to_string(i), 100 + i);
    EXPECT_EQ(backoff.size(), 4u);
    EXPECT_FALSE(backoff.blocked("10.0.0.1", 100)) << "the oldest failure made room";
    EXPECT_TRUE(backoff.blocked("10.0.0.20", 120));
    // A new failure of a known address makes it the youngest.
    backoff.failed("10.0.0.17", 121);
    backoff.failed("10.0.0.21", 121);
    EXPECT_TRUE(backoff.blocked("10.0.0.17", 121));
    EXPECT_FALSE(backoff.blocked("10.0.0.18", 121));
}
