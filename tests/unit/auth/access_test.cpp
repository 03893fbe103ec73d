#include "auth/access.h"
#include "auth/passwordhash.h"

#include "http/header.h"
#include "logging/stats.h"
#include "runtime/mem.h"
#include "pipeline/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A rule matching what `setup` says; every other field as a new rule has it.
Access rule(const std::string &addresses, void (*setup)(Access &) = nullptr) {
    // The rule matches `addresses` with proxy permission. An empty string gives a rule the
    // credential tests expect to match any client.
    Access a;
    a.addresses = IpRangeList(addresses);
    a.permissions = ACCESS_PROXY;
    if (setup)
        setup(a);
    return a;
}

AccessRequest request(const char *address, const std::string *user = nullptr, const std::string *password = nullptr) {
    // The request keeps a pointer to this list, so the list is static and outlives the returned
    // request.
    static const StringList none;
    AccessRequest r;
    r.address = address;
    r.client_ip = address;
    r.interface_ip = "10.0.0.254";
    r.listen_port = 3128;
    r.user = user;
    r.password = password;
    r.ldap_profiles = &none;
    return r;
}

TEST(Access, ListenerPatterns) {
    struct Case {
        const char *pattern;
        bool matches;
    } cases[] = {
        {"*:*", true},          {"*:3128", true},       {"10.0.0.254:*", true},     {"10.0.0.254:3128", true},
        {"*:8080", false},      {"10.0.0.1:*", false},  {"10.0.0.254", false},      {"*:", false},
        {"*:31280", false},     {"*:3128x", false},     {"10.000.000.254:*", false}, {"*:99999999999", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(access_interface_matches(c.pattern, "10.0.0.254", 3128), c.matches) << c.pattern;
}

TEST(Access, EmptyListsFollowTheMode) {
    AccessRules rules;
    rules.allow_first = true;
    // Different modes treat empty lists differently. With allow-first, nobody gets in without a
    // rule; otherwise the default rule admits everyone.
    EXPECT_EQ(access_check(rules, request("10.1.1.1")), nullptr) << "allow first with no rule refuses everybody";
    rules.allow_first = false;
    const Access *admitted = access_check(rules, request("10.1.1.1"));
    ASSERT_EQ(admitted, &rules.default_rule);
    EXPECT_EQ(admitted->permissions, -1) << "the default rule grants everything";
}

TEST(Access, BothPassesDecide) {
    AccessRules rules;
    rules.allow_first = false;
    rules.deny.push_back(rule("10.0.0.0-10.255.255.255"));
    rules.allow.push_back(rule("10.1.0.0-10.1.255.255", [](Access &a) { a.comment = "lab"; }));
    // With deny-first, a denied address gets in only through an allow rule, and an address
    // matching neither list gets the default rule.
    EXPECT_EQ(access_check(rules, request("10.2.0.1")), nullptr) << "denied, no allow rule";
    const Access *lab = access_check(rules, request("10.1.0.1"));
    ASSERT_NE(lab, nullptr) << "denied but also allowed: the allow rule applies";
    EXPECT_EQ(lab->comment, "lab");
    EXPECT_EQ(access_check(rules, request("192.168.0.1")), &rules.default_rule);

    // With allow-first, an address must be allowed and then not denied. Once the deny list is
    // empty, the matching allow rule itself is returned.
    rules.allow_first = true;
    EXPECT_EQ(access_check(rules, request("192.168.0.1")), nullptr) << "allowed by no rule";
    EXPECT_EQ(access_check(rules, request("10.1.0.1")), nullptr) << "allowed, then denied";
    rules.deny.clear();
    EXPECT_EQ(access_check(rules, request("10.1.0.1")), &rules.allow[0]);
}

TEST(Access, DisabledRulesAndMalformedAddresses) {
    AccessRules rules;
    rules.allow_first = false;
    rules.deny.push_back(rule("10.0.0.1", [](Access &a) { a.enabled = false; }));
    rules.deny.push_back(rule("10.0.0.2"));
    EXPECT_EQ(access_check(rules, request("10.0.0.1")), &rules.default_rule);
    // An address nobody can read must not walk past the deny list into the default rule.
    EXPECT_EQ(access_check(rules, request("not-an-address")), nullptr);
}

TEST(Access, LiteralCredentials) {
    // The password as an old file holds it, and as its hash.
    for (const std::string &stored : {std::string("secret"), password_hash_make("secret", 1000)}) {
        AccessRules rules;
        rules.allow_first = true;
        rules.allow.push_back(rule("", [](Access &a) {
            a.username = "bob";
            a.comment = "bob";
        }));
        rules.allow[0].password = stored;
        rules.allow.push_back(rule("", [](Access &a) { a.comment = "anonymous"; }));
        std::string bob = "bob", alice = "alice", right = "secret", wrong = "guess";
        // Bob's rule comes first and no name was sent, so it is the rule that asks for
        // credentials.
        EXPECT_EQ(access_check(rules, request("10.0.0.1"))->comment, "bob")
            << "no name given: bob's rule asks for it";
        EXPECT_EQ(access_check(rules, request("10.0.0.1", &bob, &right))->comment, "bob") << stored;
        EXPECT_EQ(access_check(rules, request("10.0.0.1", &bob, &wrong)), nullptr)
            << "a wrong password matches neither bob's rule nor the rule for clients without a name";
        EXPECT_EQ(access_check(rules, request("10.0.0.1", &alice, &right)), nullptr);
        // When the stored value is a hash, sending the hash itself as the password is refused.
        std::string &hash = rules.allow[0].password;
        if (password_hash_is(hash)) {
            EXPECT_EQ(access_check(rules, request("10.0.0.1", &bob, &hash)), nullptr)
                << "the stored value is no password";
        }
        AccessRequest refused = request("10.0.0.1", &bob, &right);
        // With passwords_refused set, even the right password matches no rule.
        refused.passwords_refused = true;
        EXPECT_EQ(access_check(rules, refused), nullptr) << "a client slowed down has no password checked";
    }
}

TEST(Access, ExternalUserPatterns) {
    AccessRules rules;
    rules.allow_first = true;
    rules.allow.push_back(rule("", [](Access &a) {
        a.external_auth = true;
        // The pattern is compiled case-insensitive, so STAFF-ann matches ^staff- and guest does
        // not.
        a.username_pattern = Regex::compile("^staff-", REGEXP_ICASE, "test");
        a.comment = "staff";
    }));
    std::string staff = "STAFF-ann", guest = "guest", pw = "x";
    EXPECT_EQ(access_check(rules, request("10.0.0.1")), &rules.allow[0]) << "no name yet: the rule asks for one";
    EXPECT_EQ(access_check(rules, request("10.0.0.1", &staff, &pw)), &rules.allow[0]);
    EXPECT_EQ(access_check(rules, request("10.0.0.1", &guest, &pw)), nullptr);
}

TEST(Access, ForwardedForCountsOnlyFromTrustedForwarders) {
    struct Case {
        const char *client_ip;
        const char *forwarded_for; // null: no header
        const char *address;
        bool forwarded;
    } cases[] = {
        {"10.0.0.5", "192.168.1.7", "10.0.0.5", false},               // not a forwarder
        {"10.0.0.1", nullptr, "10.0.0.1", false},                     // a forwarder's own request
        {"10.0.0.1", "192.168.1.7", "192.168.1.7", true},
        {"10.0.0.1", "1.2.3.4, 192.168.1.7", "192.168.1.7", true},    // what the forwarder saw
        {"10.0.0.1", "1.2.3.4,\t192.168.1.7 ", "192.168.1.7", true},
        {"::1", "192.168.1.7", "::1", false},                         // no IPv4 peer is a forwarder
    };
    AccessRules rules;
    rules.trusted_forwarders = IpRangeList("10.0.0.1-10.0.0.2");
    for (const Case &k : cases) {
        CONNECTION_T c;
        c.client_ip = k.client_ip;
        c.request = header_new();
        if (k.forwarded_for)
            c.request->x_forwarded_for = xstrdup(k.forwarded_for);
        // The flag starts at the opposite of the expected result, so the check proves
        // access_client_address wrote it.
        bool forwarded = !k.forwarded;
        EXPECT_EQ(access_client_address(rules, &c, &forwarded), k.address) << k.client_ip << " " << (k.forwarded_for ? k.forwarded_for : "-");
        EXPECT_EQ(forwarded, k.forwarded);
        // Each case frees its header and clears the pointer before the connection goes out of
        // scope.
        http_header_free(c.request);
        c.request = nullptr;
    }
}

TEST(Access, RuleCopiesShareTheirStatistics) {
    Access original;
    // Count rises by one while a copy lives and falls back when the copy is destroyed. The copy
    // also holds the very same statistics pointer.
    int before = original.stats->Count();
    {
        Access copy(original);
        EXPECT_EQ(copy.stats, original.stats);
        EXPECT_EQ(original.stats->Count(), before + 1);
    }
    EXPECT_EQ(original.stats->Count(), before);
}

} // namespace

namespace {

TEST(Access, ChallengesOfferOnlyWhatCanBeVerified) {
    struct Case {
        bool ntlm;
        const char *service;
        bool kerberos;
        bool negotiate, offers_ntlm;
    } cases[] = {
        {false, "auth.example", true, false, false}, // off: Basic alone, whatever is set up
        {true, "", false, false, false},             // nothing could finish a handshake
        {true, "", true, true, false},               // Kerberos verifies Negotiate; NTLM needs the service
        {true, "auth.example", false, true, true},
        {true, "auth.example", true, true, true},
    };
    for (const Case &c : cases) {
        AccessRules rules;
        rules.ntlm = c.ntlm;
        rules.auth_service = c.service;
        // Negotiate is offered when NTLM is on and either Kerberos or an auth service is set up,
        // while NTLM itself needs the service. With NTLM off, neither is offered.
        AccessOffers offers = access_offers(rules, c.kerberos);
        EXPECT_EQ(offers.negotiate, c.negotiate) << c.ntlm << " '" << c.service << "' " << c.kerberos;
        EXPECT_EQ(offers.ntlm, c.offers_ntlm) << c.ntlm << " '" << c.service << "' " << c.kerberos;
    }
}

} // namespace

TEST(Access, ErrorCodesSetThePageAndTheRecord) {
    struct Case {
        int code;
        const char *reason; // REASON on the page
        int status;
        const char *logged; // the record's reason
    } cases[] = {
        {1, "Access Policy Denied", 403, "Access Policy Denied"},
        {2, "Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {3, "WWW Authentication Required", 401, "WWW Authentication Required"},
        {4, "unacceptable credential length", 401, "unacceptable credential length"},
        {8, "Invalid SSO Auth", 403, "Invalid SSO Auth"},
        {0, "Access Policy Denied", 403, "Unspecified"},
        {9, "Access Policy Denied", 403, "Unspecified"},
    };
    for (const Case &k : cases) {
        CONNECTION_T c;
        c.variables = {{"FILTER", "URL Filter"}, {"REASON", "earlier"}};
        // Codes 1, 2, 3, 4 and 8 have their own reason and status. Any other code, such as 0 or 9,
        // shows Access Policy Denied with 403 and logs Unspecified. The code is returned
        // unchanged, and the earlier FILTER and REASON are overwritten.
        EXPECT_EQ(set_access_error_code(&c, k.code), k.code);
        EXPECT_EQ(c.variables["FILTER"], "access-restrictions") << k.code;
        EXPECT_EQ(c.variables["REASON"], k.reason) << k.code;
        EXPECT_EQ(c.log.status, k.status) << k.code;
        EXPECT_EQ(c.log.filter_name, "access-restrictions") << k.code;
        EXPECT_EQ(c.log.filtering_reason, k.logged) << k.code;
        EXPECT_STREQ(c.log.cachecode(), "TCP_DENIED") << k.code;
        EXPECT_EQ(c.log.peer, "korvane") << k.code;

        // Unsetting removes both page variables and puts the record back to status 200 with filter
        // "-".
        unset_access_error_code(&c);
        EXPECT_EQ(c.variables.count("FILTER") + c.variables.count("REASON"), 0u) << k.code;
        EXPECT_EQ(c.log.status, 200) << k.code;
        EXPECT_EQ(c.log.filter_name, "-") << k.code;
    }
}
