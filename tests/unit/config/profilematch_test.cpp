#include "config/profilematch.h"

#include <gtest/gtest.h>

TEST(ProfilesTest, ProfileFind) {
    struct Case {
        const char *have, *want;
        bool match;
    } cases[] = {
        {"", "", true},          {"a", "", true},         {"", "a", false},     {"", "!a", false},
        {"a,b", "b", true},      {"a,b", "c", false},     {"a", "!a", false},
        {"a", "!b", true},       {"a", "!b,c", true},     {"a", "c,!a", false}, {"a", "a,!a", true},
        {"ab", "a", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(profile_find(StringList(c.have, ','), StringList(c.want, ',')), c.match)
            << "have " << c.have << " want " << c.want;
}
