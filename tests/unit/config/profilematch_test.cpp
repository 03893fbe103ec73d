#include "config/profilematch.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ProfilesTest, DnSpellingsOfOneNameAreOneCanonicalName) {
    struct Case {
        const char *text, *canonical;
    } cases[] = {
        {"cn=staff,ou=groups,dc=example,dc=com", "cn=staff,ou=groups,dc=example,dc=com"},
        {"CN=Staff, OU=Groups , DC=Example,dc=COM", "cn=staff,ou=groups,dc=example,dc=com"},
        {"  cn = staff ,ou=groups", "cn=staff,ou=groups"},
        {"cn=Smith\\, John,ou=x", "cn=smith\\, john,ou=x"},  // an escaped comma is part of the value
        {"cn=Smith\\2C John,ou=x", "cn=smith\\, john,ou=x"}, // and so is one written in hex
        {"cn=a\\ ,ou=x", "cn=a\\ ,ou=x"},                    // an escaped blank at the end stays
        {"uid=b+cn=A,dc=x", "cn=a+uid=b,dc=x"},              // the values of one part have no order
        {"cn=a\\0d,dc=x", "cn=a\\0d,dc=x"},                  // control bytes in hex
        {"staff", ""},
        {"a,b=c", ""}, // a part without "="
        {"cn=a,", ""}, // an empty part
        {"=a", ""},
        {"cn=a\\", ""},  // a dangling escape
        {"cn=a\\4", ""}, // half a hex escape
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(profile_dn_canonical(c.text), c.canonical) << c.text;
    EXPECT_EQ(profile_dn_first_value("CN=Smith\\, John , ou=x"), "Smith, John");
    EXPECT_EQ(profile_dn_first_value("staff"), "");
}

TEST(ProfilesTest, ARulesLdapProfilesNameDnsInQuotes) {
    struct Case {
        const char *written;
        std::vector<std::string> read;
    } cases[] = {
        {"staff,admins", {"staff", "admins"}},
        {" staff", {" staff"}}, // names are kept byte for byte, as before
        {"\"CN=Staff, OU=Sales,dc=example,dc=com\",admins",
         {"cn=staff,ou=sales,dc=example,dc=com", "admins"}},
        {"admins, \"cn=staff,ou=sales\" ,!\"cn=x,dc=y\"", {"admins", "cn=staff,ou=sales", "!cn=x,dc=y"}},
        {"! \"cn=x,dc=y\"", {"!cn=x,dc=y"}},
        {"CN=Staff", {"cn=staff"}},     // a bare DN part too
        {"\"cn=a,dc=b", {"cn=a,dc=b"}}, // a missing closing quote ends at the list's end
        {"\"not a dn, really\"", {"not a dn, really"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(profile_ldap_list(StringList(c.written, ',')).items(), c.read) << c.written;

    // The request carries the canonical DN; the rule matches it however it spells the DN.
    StringList have(std::vector<std::string>{"cn=staff,ou=sales,dc=example,dc=com"});
    EXPECT_TRUE(
        profile_find(have, profile_ldap_list(StringList("\"cn=Staff , ou=SALES,dc=example,dc=com\"", ','))));
    EXPECT_FALSE(
        profile_find(have, profile_ldap_list(StringList("\"cn=staff,ou=support,dc=example,dc=com\"", ','))));
    EXPECT_FALSE(
        profile_find(have, profile_ldap_list(StringList("!\"CN=staff,ou=sales,dc=example,dc=com\"", ','))));
}

TEST(ProfilesTest, ADnWrittenWithoutQuotesIsLogged) {
    LogCapture log;
    profile_ldap_list(StringList("admins,cn=staff", ','));
    EXPECT_EQ(log.text().find("a DN is written in double quotes"), std::string::npos);
    StringList read = profile_ldap_list(StringList("cn=staff,ou=sales,dc=example", ','));
    EXPECT_EQ(read.size(), 3u); // parts, which no group is
    EXPECT_NE(log.text().find("LDAP profiles \"cn=staff,ou=sales...\": a DN is written in double quotes"),
              std::string::npos)
        << log.text();
}
