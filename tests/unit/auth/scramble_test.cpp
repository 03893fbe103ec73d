/*
 * Checks how stored secrets are scrambled under a key text. A value must round-trip with a fresh
 * nonce each time. A value that was altered, cut, given another prefix or made under another key
 * must be refused. The tests also cover the rules for key text, how the installation key file is
 * created and reloaded, and the installation-wide helpers, which log and return an empty string
 * when a value cannot be read. Every failing unscramble must also empty its output string.
 */
#include "auth/scramble.h"

#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Letters, digits and an underscore only, so scramble_key_valid accepts it; the lower-case copy
// below must still fail, so key text is compared case by case.
constexpr const char KEY[] = "Abc123_installation";

} // namespace

TEST(Scramble, RoundTripsEveryLengthAndNeverRepeatsAValue) {
    for (std::string plain : {std::string("s"), std::string("pa:ss wörd"),
                              std::string(SCRAMBLE_PLAIN_MAX, 'x'), std::string("\0nul", 4)}) {
        std::string stored = scramble(KEY, plain);
        ASSERT_EQ(stored.rfind("v1:", 0), 0u) << stored;
        if (plain.size() > 1) { // a single letter may well be among the Base64 symbols
            EXPECT_EQ(stored.find(plain), std::string::npos);
        }
        std::string back;
        ASSERT_TRUE(unscramble(KEY, stored, &back));
        EXPECT_EQ(back, plain);
        // A fresh nonce each time: equal passwords do not show as equal values.
        EXPECT_NE(scramble(KEY, plain), stored);
    }
    // One byte past SCRAMBLE_PLAIN_MAX is refused outright, with an empty string rather than a
    // value.
    EXPECT_EQ(scramble(KEY, std::string(SCRAMBLE_PLAIN_MAX + 1, 'x')), "");
}

TEST(Scramble, RefusesValuesItDidNotMakeUnderThatKey) {
    const std::string stored = scramble(KEY, "secret");
    std::string tampered = stored;
    // Index 10 lies past the three-character "v1:" prefix, so this changes one symbol of the
    // encoded body.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    std::string truncated = stored.substr(0, stored.size() - 4);
    struct Case {
        const char *what;
        std::string key, value;
    } cases[] = {
        {"wrong key", "Other_key_1", stored},
        {"key that differs in case", "abc123_installation", stored},
        {"changed byte", KEY, tampered},
        {"cut short", KEY, truncated},
        {"no prefix", KEY, stored.substr(3)},
        {"other version", KEY, "v2:" + stored.substr(3)},
        {"not base64", KEY, "v1:!!!!" + stored.substr(7)},
        {"padding inside", KEY, "v1:AA==" + stored.substr(7)},
        {"too short for nonce and tag", KEY, "v1:AAAA"},
        {"empty", KEY, ""},
        {"invalid key text", "bad key", stored},
    };
    for (const Case &c : cases) {
        // Pre-filled so that the check below proves a failed unscramble clears the output instead
        // of leaving it alone.
        std::string plain = "left over";
        EXPECT_FALSE(unscramble(c.key, c.value, &plain)) << c.what;
        EXPECT_EQ(plain, "") << c.what;
    }
}

TEST(Scramble, KeyTextIsLettersDigitsAndUnderscores) {
    for (const char *good : {"a", "Z_9", "abcXYZ0123456789_"})
        EXPECT_TRUE(scramble_key_valid(good)) << good;
    for (const char *bad : {"", "a b", "a-b", "a\"b", "ä", "a\n"})
        EXPECT_FALSE(scramble_key_valid(bad)) << bad;
    // With key text that fails validation, scramble makes no value at all.
    EXPECT_EQ(scramble("a b", "x"), "");
}

TEST(Scramble, InstallationKeyFileIsMadeOncePrivateAndNeverThroughALink) {
    TempDir dir;
    std::string path = dir.file("korvane.key"), key, again, error;
    // The file does not exist yet, so this first load has to create it.
    ASSERT_TRUE(scramble_key_load(path, &key, &error)) << error;
    EXPECT_TRUE(scramble_key_valid(key));
    EXPECT_GE(key.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the new key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(scramble_key_load(path, &again, &error)) << error;
    EXPECT_EQ(again, key);
    EXPECT_EQ(files_in(dir.path()).size(), 1u) << "no temporary file is left behind";

    // A link planted where the key belongs is neither followed nor replaced.
    std::string elsewhere = dir.file("elsewhere"), link = dir.file("linked.key");
    write_file(elsewhere, "Planted_key\n");
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    // The load fails, and the planted file keeps its content.
    EXPECT_FALSE(scramble_key_load(link, &key, &error));
    EXPECT_EQ(read_file(elsewhere), "Planted_key\n");

    std::string junk = dir.file("junk.key");
    write_file(junk, "not a key\n");
    // File content that is not valid key text is refused rather than used.
    EXPECT_FALSE(scramble_key_load(junk, &key, &error));
}

TEST(Scramble, InstallationValueThatCannotBeReadIsEmptyAndLogged) {
    LogCapture log;
    scramble_installation_key_for_test(KEY);
    std::string stored = scramble_installation("bindpw");
    EXPECT_EQ(unscramble_installation(stored, "ldap entry 1"), "bindpw");
    EXPECT_EQ(unscramble_installation("", "ldap entry 1"), "");
    // A value in clear is not passed through; the result is empty and the log names the caller's
    // label.
    EXPECT_EQ(unscramble_installation("bindpw", "ldap entry 2"), "");
    EXPECT_NE(log.text().find("ldap entry 2 is not a value scrambled"), std::string::npos) << log.text();
    // Clearing the key makes even a good value unreadable and logs that there is no installation
    // key.
    scramble_installation_key_for_test("");
    EXPECT_EQ(unscramble_installation(stored, "ldap entry 3"), "");
    EXPECT_NE(log.text().find("ldap entry 3: no installation key"), std::string::npos) << log.text();
}
