/*
 * Exercises the LDAP authentication helpers: the case-folded cache key, splitting a user name into
 * login and domain, group profile names, filter escaping and building, entry validation, the
 * connection pool and the record cache. The record cache and the learnt group names are
 * process-wide, so the LdapCache fixture empties the cache before and after each test, and group
 * tests also forget what was learnt. Tests that touch globals such as proxyhost or MAXTHREADS call
 * settings_reset at both ends. The concurrent test runs storing, removing and looking-up threads
 * together, then checks that the row count still matches the size.
 */
#include "auth/ldap.h"

#include "log_capture.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <ldap.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a cache record with time 0 and, by default, no groups; tests that need an age set the
// time afterwards, as the expiry test does.
LdapRecord record(const std::string &name, const std::string &dn, const std::string &domain,
                  std::vector<std::string> groups = {}) {
    return {0, name, dn, domain, std::move(groups)};
}

// Clearing on both sides keeps one test's records out of the next even when a test stops midway
// through a failed assertion.
class LdapCache : public testing::Test {
protected:
    void SetUp() override { ldap_cache_clear(); }
    void TearDown() override { ldap_cache_clear(); }
};

} // namespace

// Exact keys are pinned only for one- and two-letter names; longer names are checked just for the
// letter-case rule and an upper bound.
TEST(Ldap, CacheKeyIgnoresCaseAndAddsTheBucketCountInEveryStep) {
    EXPECT_EQ(ldap_cache_key("A"), 1320u); // 20*65 + 4 + 16 + 8111 = 9431
    EXPECT_EQ(ldap_cache_key("AB"), 2660u);
    EXPECT_EQ(ldap_cache_key("alice"), ldap_cache_key("ALICE"));
    EXPECT_EQ(ldap_cache_key(""), 0u);
    // Only a bound is checked here, so the test holds for a long name whatever its exact key.
    EXPECT_LT(ldap_cache_key("some.rather.long.login.name@example.com"), 8111u);
}

// Three user shapes carry a domain: the part after "@", the part before a backslash, and, for a
// DN, its dc= components; the DN keeps the whole string as its login, and "a,b" has a comma but is
// no DN, so it has no domain.
TEST(Ldap, UserNamesSplitIntoLoginAndDomain) {
    struct Case {
        const char *user, *login, *domain;
    } cases[] = {
        {"alice", "alice", ""},
        {"alice@EXAMPLE.COM", "alice", "EXAMPLE.COM"},
        {"EXAMPLE\\alice", "alice", "EXAMPLE"},
        {"uid=alice,ou=people,dc=example,dc=com", "uid=alice,ou=people,dc=example,dc=com",
         "dc=example,dc=com"},
        {"a,b", "a,b", ""},
    };
    // Each case streams its user string into a failure message, so a failing case names itself.
    for (const Case &c : cases) {
        EXPECT_EQ(ldap_login_name(c.user), c.login) << c.user;
        EXPECT_EQ(get_user_domain(c.user), c.domain) << c.user;
    }
}

// The profile is the value of the first RDN when the string is a DN; a string that is not a DN
// comes back unchanged.
TEST(Ldap, GroupDnGivesItsFirstValueAsProfile) {
    EXPECT_EQ(ldap_group_profile("cn=staff,ou=groups,dc=example,dc=com"), "staff");
    EXPECT_EQ(ldap_group_profile("staff"), "staff");
    EXPECT_EQ(ldap_group_profile("a,b=c"), "a,b=c"); // no DN: "=" after the first ","
}

// Each of *, (, ), backslash and NUL becomes a backslash and two uppercase hex digits; every other
// character passes through as typed.
TEST(Ldap, LoginNamesAreEscapedAndTheFilterTakesEveryUserFilterShape) {
    // What a client types is never filter syntax.
    EXPECT_EQ(ldap_filter_escape("*"), "\\2A");
    EXPECT_EQ(ldap_filter_escape(")(uid=*"), "\\29\\28uid=\\2A");
    EXPECT_EQ(ldap_filter_escape("a\\b"), "a\\5Cb");
    // The string is built with an explicit length of 3 so the NUL stays inside it; a plain literal
    // would end at "a".
    EXPECT_EQ(ldap_filter_escape(std::string("a\0b", 3)), "a\\00b");
    EXPECT_EQ(ldap_filter_escape("alice"), "alice");

    // Every login attribute is paired with every name inside one OR; a user filter, whether or not
    // it brings its own "&" or parentheses, is normalised and ANDed in front of that OR.
    LdapAuth e;
    e.login_attributes = {"uid", "mail"};
    struct Case {
        const char *user_filter, *filter;
    } cases[] = {
        {"", "(|(uid=x)(mail=x))"},
        {"&(objectClass=person)", "(&(objectClass=person)(|(uid=x)(mail=x)))"},
        {"(objectClass=person)", "(&(objectClass=person)(|(uid=x)(mail=x)))"},
        {"objectClass=person", "(&(objectClass=person)(|(uid=x)(mail=x)))"},
    };
    for (const Case &c : cases) {
        e.user_filter = c.user_filter;
        EXPECT_EQ(ldap_user_filter(e, {"x"}), c.filter) << c.user_filter;
    }
    e.user_filter.clear();
    // With two names the attribute loop is the outer one: both names for uid come before both
    // names for mail.
    EXPECT_EQ(ldap_user_filter(e, {"a", "b"}), "(|(uid=a)(uid=b)(mail=a)(mail=b))");
    // A name of LDAP_FILTER_MAX characters cannot fit once it is wrapped in the filter, so the
    // result is empty.
    EXPECT_EQ(ldap_user_filter(e, {std::string(LDAP_FILTER_MAX, 'x')}), "")
        << "too long: no filter, not a cut one";
}

TEST(Ldap, EntryIsValidOnlyWithEverythingASearchNeeds) {
    settings_reset();
    LdapAuth good;
    good.enabled = true;
    good.host = "ldap.example.com";
    good.port = 389;
    good.base_dn = "dc=example,dc=com";
    good.domain = "example.com";
    good.login_attributes = {"uid"};
    EXPECT_TRUE(good.validate());
    EXPECT_EQ(good.uri(), "ldap://ldap.example.com:389");
    // Each flaw spoils a fresh copy of the good entry, so a refusal can be blamed on that single
    // change.
    std::vector<std::pair<const char *, void (*)(LdapAuth &)>> flaws = {
        {"disabled", [](LdapAuth &e) { e.enabled = false; }},
        {"port 0", [](LdapAuth &e) { e.port = 0; }},
        {"no host", [](LdapAuth &e) { e.host.clear(); }},
        {"host with a path", [](LdapAuth &e) { e.host = "evil/x"; }},
        {"host with a user", [](LdapAuth &e) { e.host = "u@evil"; }},
        {"no base", [](LdapAuth &e) { e.base_dn.clear(); }},
        {"no domain", [](LdapAuth &e) { e.domain.clear(); }},
        {"no login attribute", [](LdapAuth &e) { e.login_attributes.clear(); }},
        {"this proxy's own",
         [](LdapAuth &e) {
             // The two names differ only in letter case, so the match against proxyhost ignores
             // case.
             e.proxy_host = "PROXY.example.com";
             std::strcpy(proxyhost, "proxy.example.com");
         }},
    };
    for (auto &[what, spoil] : flaws) {
        LdapAuth e = good;
        spoil(e);
        EXPECT_FALSE(e.validate()) << what;
    }
    // With proxyhost naming another machine, a set proxy_host is accepted; proxyhost is
    // process-wide, hence settings_reset around this test.
    std::strcpy(proxyhost, "other.example.com");
    good.proxy_host = "proxy.example.com";
    EXPECT_TRUE(good.validate());
    settings_reset();
}

// alice has records in two domains and bob one under "_NA_". A realm or backslash prefix selects
// the domain without regard to case, a bare name returns the first record stored for it, and bob
// matches in any letter case.
TEST_F(LdapCache, LookupsByRealmByBackslashAndByBareName) {
    ldap_cache_store(record("alice", "uid=alice,dc=a", "A.EXAMPLE", {"staff"}));
    ldap_cache_store(record("alice", "uid=alice,dc=b", "b.example"));
    ldap_cache_store(record("bob", "uid=bob,dc=a", "_NA_"));
    struct Case {
        const char *user, *dn;
    } cases[] = {
        {"alice@a.example", "uid=alice,dc=a"},
        {"ALICE@B.EXAMPLE", "uid=alice,dc=b"},
        {"a.example\\alice", "uid=alice,dc=a"},
        {"alice", "uid=alice,dc=a"}, // the first record of the name
        {"Bob", "uid=bob,dc=a"},
        {"alice@c.example", nullptr},
        {"carol", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        LdapRecord r;
        bool found = check_dn_cache(c.user, &r);
        EXPECT_EQ(found, c.dn != nullptr) << c.user;
        // The c.dn check keeps a null expected DN from being compared; a wrong found value is
        // already reported above.
        if (found && c.dn) {
            EXPECT_EQ(r.dn, c.dn) << c.user;
        }
    }
    // ldap_cache_find returns every record of a name, here one per domain, while the size counts
    // records, not names.
    EXPECT_EQ(ldap_cache_find("alice").size(), 2u);
    EXPECT_EQ(ldap_cache_size(), 3u);
}

// Name and domain compare without letter case, so the second store replaces the first record
// instead of adding one.
TEST_F(LdapCache, StoreReplacesTheSameNameAndDomainAndUpdateRemovesTheUser) {
    ldap_cache_store(record("alice", "old", "example", {"a"}));
    ldap_cache_store(record("ALICE", "new", "EXAMPLE", {"b"}));
    ASSERT_EQ(ldap_cache_size(), 1u);
    LdapRecord r;
    ASSERT_TRUE(check_dn_cache("alice", &r));
    EXPECT_EQ(r.dn, "new");
    EXPECT_EQ(r.groups, std::vector<std::string>{"b"});

    ldap_cache_store(record("alice", "other", "other"));
    // With a domain, update_dn_cache removes only that domain's record; the bare-name call with
    // empty DN and groups then removes the remaining one.
    update_dn_cache("alice@example", "cn=x", "g1,g2");
    EXPECT_FALSE(check_dn_cache("alice@example", &r));
    EXPECT_TRUE(check_dn_cache("alice@other", &r)) << "only the named domain's record goes";
    update_dn_cache("alice", "", "");
    EXPECT_EQ(ldap_cache_size(), 0u);
}

// Expiry removes records whose time is before the cut: 100 is before 150 and goes, 200 stays, so
// the count returned is 1.
TEST_F(LdapCache, ExpiryDropsRecordsStoredBeforeTheTime) {
    LdapRecord old = record("old", "dn1", "d"), fresh = record("fresh", "dn2", "d");
    old.time = 100;
    fresh.time = 200;
    ldap_cache_store(old);
    ldap_cache_store(fresh);
    EXPECT_EQ(ldap_cache_expire(150), 1);
    std::vector<LdapRecord> rows = ldap_cache_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "fresh");
}

// Find matches on domain, state and, when one is given, server; an entry's last field is checked
// against the pool's generation, and an entry from another generation is closed instead of kept.
TEST(Ldap, PoolKeepsAtMostItsLimitAndFindsByStateDomainAndServer) {
    settings_reset();
    MAXTHREADS = 40; // a limit of 2
    LdapPool pool;
    pool.generation_set(1);
    auto handle = [] {
        LDAP *ld = nullptr;
        EXPECT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
        return ld;
    };
    LDAP *first = handle(), *second = handle(), *third = handle();
    pool.Add({first, 0, "a.example", "ldap://h:1", 2, "cn=svc", 1});
    pool.Add({second, 0, "B.example", "ldap://h:2", 0, "", 1});
    pool.Add({third, 0, "b.example", "ldap://h:2", 2, "cn=svc", 1}); // the oldest (first) is closed
    EXPECT_EQ(pool.size(), 2);
    pool.Add({handle(), 0, "b.example", "ldap://h:2", 2, "", 0}); // an older configuration's: closed
    EXPECT_EQ(pool.size(), 2);

    LdapPool::Entry e;
    // a.example's entry was closed when the third add passed the limit, so it cannot be found.
    EXPECT_FALSE(pool.Find("a.example", 0, "", &e));
    EXPECT_FALSE(pool.Find("b.example", 2, "ldap://h:1", &e));
    // An empty server matches any server, and the domain compares without letter case, as the
    // "b.EXAMPLE" lookup below shows.
    ASSERT_TRUE(pool.Find("b.example", 2, "", &e));
    EXPECT_EQ(e.ld, third);
    EXPECT_EQ(e.bound_as, "cn=svc");
    ASSERT_TRUE(pool.Find("b.EXAMPLE", 0, "ldap://h:2", &e));
    EXPECT_EQ(e.ld, second);
    // Find takes out the entry it returns and hands its handle to the caller, so two finds leave
    // the pool empty.
    EXPECT_EQ(pool.size(), 0);
    // The handles came back from the finds, so they are added again; Clean(true) then removes
    // every entry and returns how many it removed.
    pool.Add({second, 0, "b", "s", 0, "", 1});
    pool.Add({third, 0, "b", "s", 0, "", 1});
    EXPECT_EQ(pool.Clean(true), 2);
    EXPECT_EQ(pool.size(), 0);
    settings_reset();
}

// An empty DN, an empty password or both give LDAP_INVALID_CREDENTIALS, whatever the last flag
// says.
TEST(Ldap, BindRefusesEmptyDnOrPasswordWithoutAsking) {
    // The handle leads nowhere: an attempt to ask would give a negative code, not this one.
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
    LdapAuth e;
    EXPECT_EQ(korvane_ldap_bind(ld, e, "uid=alice,dc=x", "", false), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(korvane_ldap_bind(ld, e, "", "secret", false), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(korvane_ldap_bind(ld, e, "", "", false), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(korvane_ldap_bind(ld, e, "uid=svc", "", true), LDAP_INVALID_CREDENTIALS);
    // The handle is released with ldap_unbind_ext_s even though no bind took place.
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}

TEST_F(LdapCache, ConcurrentLookupsStoresAndRemovalsKeepTheCountTrue) {
    // Request threads look users up while the refresher stores them and another authentication
    // removes them: every record a lookup returns is whole, and the count matches the records.
    constexpr int kUsers = 200;
    std::vector<std::thread> threads;
    // Two storers split the users by parity, so each name is written by one thread only; every
    // round rewrites its records with a one-element group list.
    for (int t = 0; t < 2; t++)
        threads.emplace_back([t] {
            for (int round = 0; round < 20; round++)
                for (int i = t; i < kUsers; i += 2)
                    ldap_cache_store(record("user" + std::to_string(i),
                                            "uid=user" + std::to_string(i) + ",dc=x", "example",
                                            {"g" + std::to_string(round)}));
        });
    // The remover takes every seventh user with an empty DN and groups, racing the storers.
    threads.emplace_back([] {
        for (int round = 0; round < 20; round++)
            for (int i = 0; i < kUsers; i += 7)
                update_dn_cache("user" + std::to_string(i), "", "");
    });
    std::atomic<int> torn{0};
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&torn] {
            for (int round = 0; round < 40; round++)
                for (int i = 0; i < kUsers; i++) {
                    LdapRecord r;
                    std::string name = "user" + std::to_string(i);
                    // A record is torn if its DN is not the one built from its name or if it holds
                    // other than one group, since every stored record has exactly one.
                    if (check_dn_cache(name, &r) && (r.dn != "uid=" + name + ",dc=x" || r.groups.size() != 1))
                        torn++;
                }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    // Rows and size come from separate calls; their agreement shows the count still tracks the
    // records after the race.
    EXPECT_EQ(ldap_cache_rows().size(), ldap_cache_size());
    // At most one record per user can remain, because every store uses the same domain and
    // replaces the last one.
    EXPECT_LE(ldap_cache_size(), static_cast<std::size_t>(kUsers));
}

// ldap_cache_reset sets the configuration generation; a batch stored under an older generation is
// refused and stores nothing, while one under the current generation is stored.
TEST_F(LdapCache, ASearchForAnOlderConfigurationStoresNothing) {
    ldap_cache_reset(7);
    EXPECT_FALSE(ldap_cache_store_all({record("old", "dn", "d")}, 6));
    EXPECT_TRUE(ldap_cache_store_all({record("new", "dn", "d")}, 7));
    LdapRecord r;
    EXPECT_FALSE(check_dn_cache("old", &r));
    EXPECT_TRUE(check_dn_cache("new", &r));
    ldap_cache_reset(0);
}

// Groups are learnt by DN, and a DN's short name is its first value. Spellings of one DN are
// normalised to lower case without spaces after commas, so they count as one group; a second DN
// with the same short name, in any letter case, withdraws that name from both and logs the clash.
TEST(LdapGroups, AShortNameIsAProfileOnlyWhileOneGroupHasIt) {
    ldap_groups_forget_for_test();
    LogCapture log;
    const std::string sales = "cn=staff,ou=Sales,dc=example,dc=com",
                      support = "CN=Staff,OU=Support,DC=example,DC=com";
    // These are the normalised forms the profiles report: lower case throughout.
    const std::string sales_dn = "cn=staff,ou=sales,dc=example,dc=com",
                      support_dn = "cn=staff,ou=support,dc=example,dc=com";
    ldap_groups_learn({sales, "cn=admins,dc=example,dc=com", "department-x"});
    // Profiles list the normalised DN first, then the short name while it is unique;
    // ldap_group_shown gives that short name.
    EXPECT_EQ(ldap_group_profiles({sales}), (std::vector<std::string>{sales_dn, "staff"}));
    EXPECT_EQ(ldap_group_shown(sales), "staff");
    // A group not learnt yet has no short name: whether it is unique is not known.
    EXPECT_EQ(ldap_group_profiles({support}), std::vector<std::string>{support_dn});

    // The same DN spelled otherwise (a second directory's answer, a group object's DN) is no clash.
    ldap_groups_learn({"CN=Staff, OU=SALES,dc=example,dc=com"});
    EXPECT_EQ(ldap_group_profiles({sales}), (std::vector<std::string>{sales_dn, "staff"}));
    // No clash is logged for the respelt DN.
    EXPECT_EQ(log.text().find("are both named"), std::string::npos);

    // Another "staff" (in any letter case, from any directory): neither is "staff" any more, and
    // the log says which groups and what to do.
    ldap_groups_learn({support});
    EXPECT_EQ(ldap_group_profiles({sales}), std::vector<std::string>{sales_dn});
    EXPECT_EQ(ldap_group_profiles({support}), std::vector<std::string>{support_dn});
    // Once the short name is shared, the group is shown as the DN as given, in double quotes.
    EXPECT_EQ(ldap_group_shown(sales), "\"" + sales + "\"");
    EXPECT_NE(
        log.text().find("ldap: the groups [" + sales_dn + "] and [" + support_dn +
                        "] are both named [Staff]: "
                        "rules naming [Staff] match neither from now on; name the group by its DN, in double "
                        "quotes"),
        std::string::npos)
        << log.text();
    // Other groups keep their names; a value that is no DN is its own name.
    EXPECT_EQ(ldap_group_profiles({"cn=admins,dc=example,dc=com", "department-x"}),
              (std::vector<std::string>{"cn=admins,dc=example,dc=com", "admins", "department-x"}));
    // A value that is no DN takes a DN group's short name from it too.
    ldap_groups_learn({"admins"});
    // "admins" now appears once, from the plain value itself, and the DN is shown quoted because
    // its short name is no longer unique.
    EXPECT_EQ(ldap_group_profiles({"cn=admins,dc=example,dc=com", "admins"}),
              (std::vector<std::string>{"cn=admins,dc=example,dc=com", "admins"}));
    EXPECT_EQ(ldap_group_shown("cn=admins,dc=example,dc=com"), "\"cn=admins,dc=example,dc=com\"");
    ldap_groups_forget_for_test();
}

// Storing a record feeds its groups to the learnt set, so two users whose staff groups sit in
// different OUs make "staff" ambiguous without any explicit learn call.
TEST_F(LdapCache, ARecordsGroupsAreLearntAsItIsStored) {
    ldap_groups_forget_for_test();
    ldap_cache_store(record("alice", "uid=alice,dc=a", "a", {"cn=staff,ou=a,dc=x"}));
    EXPECT_EQ(ldap_group_profiles({"cn=staff,ou=a,dc=x"}),
              (std::vector<std::string>{"cn=staff,ou=a,dc=x", "staff"}));
    ldap_cache_store(record("bob", "uid=bob,dc=b", "b", {"cn=staff,ou=b,dc=x"}));
    EXPECT_EQ(ldap_group_profiles({"cn=staff,ou=a,dc=x"}), std::vector<std::string>{"cn=staff,ou=a,dc=x"});
    ldap_groups_forget_for_test();
}
