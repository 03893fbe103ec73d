/*
 * Checks which user names and header values the NTLM helper may pass on: a user name must be
 * non-null, non-empty, printable ASCII (spaces allowed) and at most 510 characters, and a value is
 * refused when it holds CR, LF or NUL.
 */
#include "auth/ntlmauth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NtlmService, NamesAndValuesItMayPassOn) {
    struct Case {
        const char *what;
        const char *user;
        bool acceptable;
    } users[] = {
        {"plain", "alice", true},
        {"domain and spaces", "CORP\\Alice Smith", true},
        {"null", nullptr, false},
        {"empty", "", false},
        {"line break", "alice\r\nSet-Cookie: x=1", false},
        {"tab", "al\tice", false},
        {"DEL", "al\x7f", false},
        {"not ASCII", "\xc3\xa9lise", false},
    };
    for (const Case &c : users)
        EXPECT_EQ(ntlm_user_acceptable(c.user), c.acceptable) << c.what;
    EXPECT_TRUE(ntlm_user_acceptable(std::string(510, 'u').c_str()));
    EXPECT_FALSE(ntlm_user_acceptable(std::string(511, 'u').c_str()));

    EXPECT_TRUE(ntlm_value_safe("NTLM TlRMTVNTUAABAAAA"));
    for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_FALSE(ntlm_value_safe(bad));
}

} // namespace
