/*
 * Checks the chained hash table: hash_key's bucket formula, the order of entries in a chain,
 * lookup ignoring case, purge, removal by age, and that a null table or value ends the process.
 * The chain helper renders one bucket's linked entries as key=value strings so a test can compare
 * a whole chain and its order at once.
 */
#include "net/hash.h"
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> chain(const HASH_TABLE *t, int bucket) {
    std::vector<std::string> keys;
    // The values are the xstrdup'd strings passed to hash_insert.
    for (const HASH_ENTRY *e = t->buckets[bucket]; e; e = e->next)
        keys.push_back(std::string(e->key) + "=" + static_cast<const char *>(e->value));
    return keys;
}

} // namespace

TEST(HashKey, MatchesTheFixedFormula) {
    // Expected values from an independent model of the 32-bit signed sum taken as unsigned.
    struct Case {
        unsigned size;
        std::string text;
        int bucket;
    } cases[] = {
        {8111, "", 0},
        {8111, "a", 1970},
        {8111, "A", 1320}, // hashed case-sensitively
        {8111, "www.example.com", 6447},
        {256, "\xe9t\xe9", 153}, // bytes above 127 count as negative
        {256, "http://korvane.test/index.html", 241},
        {104729, std::string(250000, 'z'), 79254}, // the sum wraps past 2^31
    };
    for (const Case &c : cases)
        EXPECT_EQ(hash_key(c.size, c.text.c_str()), c.bucket) << c.text.substr(0, 20) << " in " << c.size;
    // A null key goes to bucket 0.
    EXPECT_EQ(hash_key(8111, nullptr), 0);
}

TEST(HashTable, InsertSearchAndPurge) {
    // With one bucket every key shares a chain, and the expected order shows new entries go to its
    // end.
    HASH_TABLE *t = hash_create(1); // one chain shows the order of entries
    HASH_ENTRY *a = hash_insert(t, "alpha", xstrdup("1"));
    ASSERT_NE(a, nullptr);
    // A new entry's stamp starts at 0.
    EXPECT_EQ(a->stamp, 0);
    hash_insert(t, "beta", xstrdup("2"));
    hash_insert(t, "gamma", xstrdup("3"));
    EXPECT_EQ(chain(t, 0), (std::vector<std::string>{"alpha=1", "beta=2", "gamma=3"}));

    // "BETA" finds the second entry, beta.
    EXPECT_EQ(hash_search(t, "BETA"), a->next) << "keys compare ignoring case";
    EXPECT_EQ(hash_search(t, "delta"), nullptr);
    EXPECT_EQ(hash_search(t, nullptr), nullptr);

    // An existing key keeps its value; the new one is freed (the leak checker would see it).
    EXPECT_EQ(hash_insert(t, "Alpha", xstrdup("other")), a);
    EXPECT_STREQ(static_cast<char *>(a->value), "1");
    // A null key inserts nothing and returns null.
    EXPECT_EQ(hash_insert(t, nullptr, xstrdup("orphan")), nullptr);

    hash_purge(t, "beta");
    // Purging a missing or null key changes nothing.
    hash_purge(t, "delta");
    hash_purge(t, nullptr);
    EXPECT_EQ(chain(t, 0), (std::vector<std::string>{"alpha=1", "gamma=3"}));
    hash_destroy(t);
}

TEST(HashTable, ExpireRemovesEntriesOfTheGivenAge) {
    const std::time_t now = 1'000'000;
    struct Case {
        const char *key;
        std::time_t stamp;
        bool kept;
    } cases[] = {
        {"fresh", now, true},       {"359s", now - 359, true}, {"360s", now - 360, false},
        {"361s", now - 361, false}, {"future", now + 5, true}, {"never stamped", 0, false},
    };
    HASH_TABLE *t = hash_create(3);
    for (const Case &c : cases)
        hash_insert(t, c.key, xstrdup("v"))->stamp = c.stamp;
    // Returns the count removed, 3; a second pass finds nothing more.
    EXPECT_EQ(hash_expire(t, 360, now), 3);
    for (const Case &c : cases)
        EXPECT_EQ(hash_search(t, c.key) != nullptr, c.kept) << c.key;
    EXPECT_EQ(hash_expire(t, 360, now), 0);
    hash_destroy(t);
}

TEST(HashTable, MisuseIsFatal) {
    // Each misuse exits with code 1 in an EXPECT_EXIT child.
    EXPECT_EXIT(hash_search(nullptr, "k"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(hash_expire(nullptr, 1, 0), testing::ExitedWithCode(1), "");
    HASH_TABLE *t = hash_create(7);
    EXPECT_EXIT(hash_insert(t, "k", nullptr), testing::ExitedWithCode(1), "") << "values are never null";
    hash_destroy(t);
}
