/*
 * Checks the URL filter by writing allow and deny entries into a temporary configuration, loading
 * it, and asking `filter_check` which entry decides a request built from a fake connection. The
 * verdict is that entry's comment, or "" when the request may go on. The resolver is replaced by
 * `fake_resolve`, which counts its calls, so tests can see when and how often an address range
 * needs the host's address. Every test loads its configuration before asking, because `verdict`
 * fetches the current rules on each call. The later tests cover the registered request check, the
 * choice of refusal template and the page that names the deciding entry.
 */
#include "filters/urlfilter.h"

#include "app/sections.h"
#include "http/header.h"
#include "logging/logentry.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/registry.h"
#include "pipeline/templates.h"
#include "runtime/mem.h"
#include "runtime/settings.h"
#include "client_support.h"
#include "filter_fixture.h"
#include "config_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

// One entry of the allow ("allow") or deny ("deny") list, enabled unless `given` says otherwise.
std::string entry(const char *list, const Fields &given) {
    // Every key that the tests put into `Fields` appears in this list of field names.
    return filter_entry(list, {"enabled", "comment", "ldapprofiles", "profiles", "host", "file", "ip", "template"},
                        given);
}

// The fake resolver's answer, and how often it was asked.
std::string resolver_answer;
// `fake_resolve` is a free function, so its answer and call counter live at namespace scope, and
// `SetUp` clears both before each test.
int resolver_calls = 0;

// The host name is ignored and every lookup gets the same answer. An empty answer is how the cases
// model a host that does not resolve.
std::string fake_resolve(const std::string &) {
    resolver_calls++;
    return resolver_answer;
}

class UrlFilterTest : public testing::Test {
protected:
    // Settings are reset before the shipped schema is loaded, so no state from an earlier test
    // reaches the new section. The `ASSERT` stops setup if the schema fails to load.
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<FilterSection>();
        resolver_answer.clear();
        resolver_calls = 0;
    }
    // `deny_by_default` becomes the section's "mode" element. With "true", an unmatched request
    // gets the global policy entry, whose comment is "Global Policy".
    void load(const std::string &entries, bool deny_by_default = false, const char *templ = "",
              const char *enabled = "true") {
        std::string globals = config_element("enabled", enabled) +
                              config_element("mode", deny_by_default ? "true" : "false") +
                              config_element("template", templ);
        // The loader must report 1 for the written file to count as loaded.
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_element("url-filtering", globals + entries)),
                  1);
    }
    // The comment of the entry that blocks the request, "" when it may go on.
    std::string verdict(const FilterConnection &r, bool bypass = false, bool offline = false) {
        // The rules are fetched again on every call so that the latest `load` is used. They are
        // kept in a fixture member so the rule set outlives the call that reads the returned
        // entry's comment.
        rules = section->rules_get();
        FilterRequest request = filter_request(&r.c);
        request.bypass = bypass;
        request.offline = offline;
        // This returns null when the request passes, and otherwise the entry that blocks it (a
        // deny entry or the global policy).
        const Filter *decided = filter_check(*rules, request, fake_resolve);
        return decided ? decided->comment : "";
    }

    TempDir dir;
    std::unique_ptr<FilterSection> section;
    std::shared_ptr<const FilterRules> rules;
};

} // namespace

TEST_F(UrlFilterTest, ModeDecidesWhichListIsConsultedFirst) {
    std::string lists = entry("allow", {{"comment", "allow entry"}, {"host", "^allowed\\."}}) +
                        entry("deny", {{"comment", "deny entry"}, {"host", "denied"}});
    // The cases show that a list's entries act as exceptions to the other list. In allow mode,
    // "allowed.denied.test" hits the deny entry, but the allow entry lets it through, while
    // "denied.test" has no exception and is blocked. In deny mode, "allowed.denied.test" first
    // matches the allow list and is then blocked by the deny entry, while "denied.test" never
    // reaches the allow list and falls to the global policy.
    struct Case {
        bool deny_by_default;
        const char *host;
        const char *verdict;
    } cases[] = {
        {false, "other.test", ""},
        {false, "denied.test", "deny entry"},
        {false, "allowed.denied.test", ""},
        {false, "allowed.test", ""},
        {true, "other.test", "Global Policy"},
        {true, "allowed.test", ""},
        {true, "allowed.denied.test", "deny entry"},
        {true, "denied.test", "Global Policy"},
    };
    for (const Case &c : cases) {
        load(lists, c.deny_by_default);
        EXPECT_EQ(verdict(FilterConnection(c.host)), c.verdict) << "mode " << c.deny_by_default << ", " << c.host;
    }
    // Even in deny mode, a section with "enabled" set to false decides nothing.
    load(lists, true, "", "false");
    EXPECT_EQ(verdict(FilterConnection("other.test")), "") << "a disabled filter blocks nothing";
    load(lists, true);
    EXPECT_EQ(verdict(FilterConnection("other.test"), true), "") << "a bypass skips the filter";
}

// A deny entry matches only when every condition it sets matches. The host is compared without its
// trailing dots, the file is compared case-insensitively, and a profile written with "!" excludes
// that profile. An entry whose pattern does not compile still blocks, a request without a host
// does not match a host pattern, and a disabled entry is skipped.
TEST_F(UrlFilterTest, EntryConditions) {
    struct Case {
        const char *what;
        Fields deny;
        const char *host;
        const char *file;
        const char *profiles;
        bool blocked;
    } cases[] = {
        {"host", {{"host", "^example\\.com$"}}, "example.com", "/", "", true},
        {"host with a trailing dot", {{"host", "^example\\.com$"}}, "example.com.", "/", "", true},
        {"host with trailing dots", {{"host", "^example\\.com$"}}, "example.com..", "/", "", true},
        {"other host", {{"host", "^example\\.com$"}}, "www.example.com", "/", "", false},
        {"no host", {{"host", "."}}, nullptr, "/", "", false},
        {"file, any case", {{"file", "\\.exe$"}}, "a.test", "/setup.EXE", "", true},
        {"other file", {{"file", "\\.exe$"}}, "a.test", "/setup.msi", "", false},
        // Paths arrive with bytes beyond ASCII as upper-case escapes; an entry may write them either way.
        {"file with raw bytes", {{"file", "caf\xc3\xa9\\.txt$"}}, "a.test", "/caf%C3%A9.txt", "", true},
        {"file written escaped", {{"file", "caf%c3%a9\\.txt$"}}, "a.test", "/caf%C3%A9.txt", "", true},
        {"host and file", {{"host", "a\\.test"}, {"file", "^/x"}}, "a.test", "/y", "", false},
        {"profile", {{"profiles", "kids"}}, "a.test", "/", "kids", true},
        {"profile missing", {{"profiles", "kids"}}, "a.test", "/", "staff", false},
        {"profile negated", {{"profiles", "!staff"}}, "a.test", "/", "staff", false},
        {"ldap list tests the directory profiles", {{"ldapprofiles", "kids"}}, "a.test", "/", "kids", false},
        {"disabled", {{"enabled", "false"}}, "a.test", "/", "", false},
        {"pattern that does not compile", {{"host", "(unclosed"}}, "a.test", "/", "", true},
    };
    for (const Case &c : cases) {
        // The case is copied so that the shared comment "hit" can be added without touching the
        // const table.
        Fields deny = c.deny;
        deny["comment"] = "hit";
        load(entry("deny", deny));
        EXPECT_EQ(verdict(FilterConnection(c.host, c.file, c.profiles)), c.blocked ? "hit" : "") << c.what;
    }
    load(entry("deny", {{"comment", "first"}, {"host", "test"}}) + entry("deny", {{"comment", "second"}}));
    EXPECT_EQ(verdict(FilterConnection("a.test")), "first") << "the first matching entry decides";
}

TEST_F(UrlFilterTest, AddressRangesAreLookedUpOnceAndOnlyWhenReached) {
    std::string ten = entry("deny", {{"comment", "ten"}, {"ip", "10.0.0.0-10.255.255.255"}});
    std::string lan = entry("deny", {{"comment", "lan"}, {"ip", "192.168.0.0-192.168.255.255,172.16.0.1"}});
    struct Case {
        const char *what;
        std::string entries;
        const char *answer;
        bool offline;
        const char *verdict;
        int calls;
    } cases[] = {
        {"no address list", entry("deny", {{"comment", "any"}}), "10.1.2.3", false, "any", 0},
        {"inside", ten, "10.1.2.3", false, "ten", 1},
        {"outside", ten, "11.0.0.1", false, "", 1},
        {"unresolvable host", ten, "", false, "ten", 1},
        {"an answer that is no IPv4 address", ten, "2001:db8::1", false, "ten", 1},
        {"offline", ten, "11.0.0.1", true, "ten", 0},
        {"one lookup for every entry", ten + lan, "172.16.0.1", false, "lan", 1},
        {"host pattern fails first", entry("deny", {{"host", "nomatch"}, {"ip", "10.0.0.1"}}), "10.0.0.1",
         false, "", 0},
    };
    for (const Case &c : cases) {
        load(c.entries);
        resolver_answer = c.answer;
        // `SetUp` runs once per test, so the counter is reset here for each case.
        resolver_calls = 0;
        EXPECT_EQ(verdict(FilterConnection("host.test"), false, c.offline), c.verdict) << c.what;
        EXPECT_EQ(resolver_calls, c.calls) << c.what;
    }
}

// `filter_reqcheck` reads the global section pointers, so they are pointed at objects owned by
// this test and cleared again at its end, before those objects go away.
TEST_F(UrlFilterTest, BlockedRequestIsAnsweredAndRecorded) {
    TemplateSection templates;
    template_section = &templates;
    filter_section = section.get();
    load(entry("deny", {{"ip", "10.0.0.0-10.0.0.255"}}));
    bool registered = false;
    for (const Processor &p : processors.entries())
        registered |= p.fn == filter_reqcheck && p.kind == processor_kind::reqcheck;
    EXPECT_TRUE(registered);

    FilterConnection allowed("10.0.1.5", "/");
    Client allowed_client(&allowed.c);
    // An allowed request returns 0, sends nothing to the client and leaves the log's filter name
    // at "-".
    EXPECT_EQ(filter_reqcheck(&allowed.c, nullptr), 0);
    EXPECT_EQ(allowed_client.received(), "");
    EXPECT_EQ(allowed.c.log.filter_name, "-");

    FilterConnection blocked("10.0.0.5", "/x");
    blocked.c.variables["REASON"] = "earlier";
    blocked.c.variables["FILTER"] = "earlier";
    Client client(&blocked.c);
    // A blocked request returns 1 after the refusal has been written to the client.
    EXPECT_EQ(filter_reqcheck(&blocked.c, nullptr), 1);
    std::string answer = client.received();
    // A refusal, not the page asked for; the record counts the page's bytes.
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n") << answer;
    // The logged size is the body alone. For example, if the blank line that ends the headers
    // starts at offset 100, the body starts at 104, and the size is the total length minus 104.
    EXPECT_EQ(blocked.c.log.size, answer.size() - answer.find("\r\n\r\n") - 4);
    EXPECT_NE(answer.find("X-Template: blocked\r\n"), std::string::npos) << answer;
    const LogEntry &log = blocked.c.log;
    EXPECT_EQ(log.filter_name, "url-filter");
    EXPECT_EQ(log.filtering_reason, "-");
    EXPECT_EQ(log.cachecode_value(), cache_code::TCP_DENIED);
    EXPECT_EQ(log.peercode_value(), peer_code::DIRECT);
    EXPECT_EQ(log.peer, "korvane");
    EXPECT_EQ(log.status, 403);
    // Blocking clears the reason left by an earlier filter and overwrites the filter name with
    // this filter's display name.
    EXPECT_EQ(blocked.c.variables["REASON"], "") << "an earlier filter's reason is not shown";
    EXPECT_EQ(blocked.c.variables["FILTER"], "URL Filter");
    filter_section = nullptr;
    template_section = nullptr;
}

// The table shows the order of precedence: the entry's own template, then the section's template,
// then "blocked". The global policy entry uses the section's template, or "blocked" when the
// section has none.
TEST_F(UrlFilterTest, TemplateOfABlock) {
    struct Case {
        const char *entry_template;
        const char *section_template;
        const char *name;
    } cases[] = {{"own", "section", "own"}, {"", "section", "section"}, {"", "", "blocked"}};
    for (const Case &c : cases) {
        load(entry("deny", {{"template", c.entry_template}}), false, c.section_template);
        rules = section->rules_get();
        EXPECT_EQ(twolist_template(*rules, rules->deny[0]), c.name);
        EXPECT_EQ(twolist_template(*rules, rules->global_policy),
                  c.section_template[0] ? c.section_template : "blocked");
    }
}

// The XML loader unescapes the deny comment, so the page must escape it again to show the exact
// entities below. The path "/a?b=<i>" must likewise appear escaped in the title.
TEST_F(UrlFilterTest, ShowPageNamesTheDecidingEntry) {
    load(entry("allow", {{"comment", "allowed"}, {"host", "^ok\\."}}) +
             entry("deny", {{"comment", "games &amp; &lt;more&gt;"}, {"host", "games"}}),
         true);
    struct Case {
        const char *host;
        const char *shown;
    } cases[] = {
        {"ok.test", "<td>None</td>"},
        {"other.test", "<td>Global Policy</td>"},
        {"ok.games.test", "<tr class=\"listodd\"><td width=\"20%\">Comment</td><td>games &amp; &lt;more&gt;</td></tr>"},
    };
    // The entry shown is the one `filter_check` decides. "ok.games.test" matches the allow list in
    // deny mode but is then blocked by the deny entry, so the deny entry's comment appears, while
    // "ok.test" shows "None".
    for (const Case &c : cases) {
        rules = section->rules_get();
        FilterConnection r(c.host, "/a?b=<i>");
        std::string page = filter_show_page(c.host, "/a?b=<i>", *rules,
                                            filter_check(*rules, filter_request(&r.c), fake_resolve), 0);
        EXPECT_NE(page.find(std::string("<title>URL filter match for ") + c.host + "/a?b=&lt;i&gt;</title>"),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find(c.shown), std::string::npos) << page;
    }

    FilterConnection r("other.test", "/");
    Client client(&r.c);
    // `check_show` answers the client itself with an HTML page and returns 1.
    EXPECT_EQ(section->check_show(&r.c), 1);
    std::string answer = client.received();
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(answer.find("Global Policy"), std::string::npos) << answer;
}

// This loads the shipped configuration instead of calling `load`, and checks that sample hosts
// pass with it.
TEST_F(UrlFilterTest, ShippedConfigurationBlocksNothing) {
    ASSERT_EQ(config_load(1, source_file("etc/config.xml").c_str()), 1);
    for (const char *host : {"example.com", "www.example.com", "other.test"})
        EXPECT_EQ(verdict(FilterConnection(host)), "") << host;
}
