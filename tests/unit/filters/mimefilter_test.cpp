/*
 * Exercises the MIME filter, which decides from a response's Content-Type, the request's host and
 * its file whether the response may pass. The fixture resets settings, loads the shipped schema
 * and writes an XML config with enabled, mode and template globals plus allow and deny entries,
 * which a fresh MimeSection reads. verdict reduces the section's check to the comment of the
 * deciding entry. The tests cover the decision table, the blocking path through
 * response_filters.mime_check with its page, log record and variables, and the diagnostic page
 * that names the deciding entry. template_section and mime_section are process globals, so a test
 * that blocks sets them first and clears them at its end.
 */
#include "filters/mimefilter.h"

#include "http/header.h"
#include "logging/logentry.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/respond.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/settings.h"
#include "client_support.h"
#include "config_builder.h"
#include "filter_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// One entry of the allow ("allow") or deny ("deny") list, enabled unless `given` says otherwise.
std::string entry(const char *list, const Fields &given) {
    // The name list fixes which fields an entry element carries and in what order; fields missing
    // from `given` take filter_entry's defaults, which is how an entry comes out enabled.
    return filter_entry(list, {"enabled", "comment", "ldapprofiles", "profiles", "host", "file", "mime", "template"},
                        given);
}

std::string request_text(const char *host, const char *file) {
    return std::string("GET http://") + host + file + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Header block only; a null type leaves out the Content-Type line entirely, which is how the tests
// produce a response with no type at all.
std::string response_text(const char *type) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
           (type ? std::string("Content-Type: ") + type + "\r\n" : "") + "\r\n";
}

// A connection whose request for host and file got a response with Content-Type `type` (none
// when null).
class Response : public FilterConnection {
public:
    explicit Response(const char *type, const char *host = "a.test", const char *file = "/page")
        : FilterConnection(FilterTexts{request_text(host, file).c_str(), response_text(type).c_str()}) {}
};

class MimeFilterTest : public testing::Test {
protected:
    // Each test starts from reset settings and a new section, so configuration loaded by one test
    // cannot carry into the next.
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<MimeSection>();
    }
    // mode "true" is deny by default. Every call rewrites c.xml and expects exactly one section to
    // load, so a later call's entries are the ones in effect; the case loops depend on that.
    void load(const std::string &entries, bool deny_by_default = false, const char *templ = "",
              const char *enabled = "true") {
        std::string globals = config_element("enabled", enabled) +
                              config_element("mode", deny_by_default ? "true" : "false") +
                              config_element("template", templ);
        ASSERT_EQ(
            config_load_sections(dir.file("c.xml"), config_element("mime-filtering", globals + entries)), 1);
    }
    // The comment of the entry that blocks the response, "" when it may pass.
    std::string verdict(const Response &r) {
        // check returns null when the response may pass; otherwise the deciding entry, which under
        // deny by default may be the policy entry whose comment is "Global Policy".
        std::shared_ptr<const Mime> decided = section->check(&r.c);
        return decided ? decided->comment : "";
    }

    TempDir dir;
    std::unique_ptr<MimeSection> section;
};

} // namespace

// The patterns are unanchored searches over the whole Content-Type value, parameters included, so
// "text/html" matches "text/html; charset=utf-8" while "^text/html$" does not. With no
// Content-Type, a type pattern never matches, yet a host or file pattern still can.
TEST_F(MimeFilterTest, Verdicts) {
    std::string html_only = entry("allow", {{"comment", "html"}, {"mime", "text/html"}});
    struct Case {
        const char *what;
        std::string entries;
        bool deny_by_default;
        const char *type;
        const char *host;
        const char *verdict;
    } cases[] = {
        {"deny by default: an image", html_only, true, "image/png", "a.test", "Global Policy"},
        {"deny by default: a page", html_only, true, "text/html", "a.test", ""},
        {"the pattern sees the parameters", html_only, true, "text/html; charset=utf-8", "a.test", ""},
        {"an anchored pattern misses them", entry("allow", {{"mime", "^text/html$"}}), true,
         "text/html; charset=utf-8", "a.test", "Global Policy"},
        {"parameters can be matched", entry("deny", {{"comment", "latin"}, {"mime", "charset=iso-8859-1"}}),
         false, "text/html; charset=ISO-8859-1", "a.test", "latin"},
        {"no Content-Type never matches a type pattern", html_only, true, nullptr, "a.test", "Global Policy"},
        {"no Content-Type, a deny entry with a type", entry("deny", {{"mime", "."}}), false, nullptr,
         "a.test", ""},
        {"no Content-Type, a host entry", entry("deny", {{"comment", "host"}, {"host", "^a\\.test$"}}), false,
         nullptr, "a.test", "host"},
        {"allow by default: a deny entry an allow entry overrides",
         entry("deny", {{"comment", "images"}, {"mime", "^image/"}}) + entry("allow", {{"host", "trusted"}}),
         false, "image/gif", "trusted.test", ""},
        {"allow by default: the deny entry alone",
         entry("deny", {{"comment", "images"}, {"mime", "^image/"}}), false, "image/gif", "other.test",
         "images"},
        {"deny by default: a deny entry overrides the allow entry",
         html_only + entry("deny", {{"comment", "path"}, {"file", "^/page$"}}), true, "text/html", "a.test",
         "path"},
    };
    // load replaces the configuration for each case, so no case sees another's entries.
    for (const Case &c : cases) {
        load(c.entries, c.deny_by_default);
        EXPECT_EQ(verdict(Response(c.type, c.host)), c.verdict) << c.what;
    }
    // A file pattern written with raw bytes beyond ASCII meets the escaped path the request carries.
    load(entry("deny", {{"comment", "accented"}, {"file", "^/caf\xc3\xa9$"}}), false);
    // The raw-byte pattern and the request's %c3%a9 escapes meet on one spelling, so the deny
    // entry matches.
    EXPECT_EQ(verdict(Response("text/html", "a.test", "/caf%c3%a9")), "accented");
    // Deny by default with only html allowed would block image/png, so an empty verdict here can
    // only come from enabled being "false".
    load(html_only, true, "", "false");
    EXPECT_EQ(verdict(Response("image/png")), "") << "a disabled filter blocks nothing";
    load(html_only, true);
    Response bypassed("image/png");
    // With BYPASS_MIME set, check returns null before any entry or the default policy is
    // consulted.
    bypassed.c.bypass = BYPASS_MIME;
    EXPECT_EQ(verdict(bypassed), "") << "a bypass skips the filter";
}

// A blocked response is answered by the filter itself with a template page, and the log record and
// template variables are rewritten to describe the block.
TEST_F(MimeFilterTest, BlockedResponseIsAnsweredAndRecorded) {
    TemplateSection templates;
    // mime_check reaches the section and templates through these globals; both are reset at the
    // end so later tests don't hold pointers to these locals.
    template_section = &templates;
    mime_section = section.get();
    // Deny by default, all "text/" allowed, and a deny entry for "plain" that carries its own
    // template: image/png falls to the global policy, text/plain to the deny entry.
    load(entry("allow", {{"mime", "^text/"}}) + entry("deny", {{"template", "nofile"}, {"mime", "plain"}}),
         true);
    struct Case {
        const char *type;
        const char *page;
        const char *reason;
        const char *mime_variable;
    } cases[] = {
        {"image/png", "blocked", "image/png", "image/png"},
        {nullptr, "blocked", "(none)", "(UNKNOWN)"},
        {"text/plain", "nofile", "text/plain", "text/plain"},
    };
    for (const Case &c : cases) {
        Response r(c.type);
        // REASON is seeded so the expectations show that blocking overwrites it rather than
        // keeping an earlier filter's value.
        r.c.variables["REASON"] = "earlier";
        Client client(&r.c);
        // 0 means the filter answered the client and the response stops here; 1, below, means it
        // goes on untouched.
        EXPECT_EQ(response_filters.mime_check(&r.c), 0);
        std::string answer = client.received();
        // The section's default page is "blocked"; the deny entry's "nofile" replaces it only for
        // the response that entry decided.
        EXPECT_NE(answer.find(std::string("X-Template: ") + c.page + "\r\n"), std::string::npos) << answer;
        const LogEntry &log = r.c.log;
        EXPECT_EQ(log.filter_name, "mime-filter");
        EXPECT_EQ(log.filtering_reason, c.reason);
        EXPECT_EQ(log.cachecode_value(), cache_code::TCP_DENIED);
        EXPECT_EQ(log.peercode_value(), peer_code::DIRECT);
        EXPECT_EQ(log.peer, "korvane");
        EXPECT_EQ(log.status, 403);
        EXPECT_EQ(r.c.variables["FILTER"], "MiMe Filter");
        // For a missing Content-Type the reason reads "(none)" while the MIME variable reads
        // "(UNKNOWN)"; the two spellings differ on purpose in the cases.
        EXPECT_EQ(r.c.variables["REASON"], c.reason);
        EXPECT_EQ(r.c.variables["MIME"], c.mime_variable);
    }

    Response passed("text/html");
    Client client(&passed.c);
    EXPECT_EQ(response_filters.mime_check(&passed.c), 1);
    EXPECT_EQ(client.received(), "");
    // A passing response leaves the log's filter name at its default "-".
    EXPECT_EQ(passed.c.log.filter_name, "-");
    mime_section = nullptr;
    template_section = nullptr;
}

// mime_show_page renders the request, the Content-Type and the deciding entry as HTML, escaping
// every piece that came from the request or the response.
TEST_F(MimeFilterTest, ShowPageNamesTheDecidingEntry) {
    load(entry("allow", {{"comment", "pages"}, {"mime", "^text/"}}) +
             entry("deny", {{"comment", "scripts &amp; more"}, {"file", "\\.js"}}),
         true);
    struct Case {
        const char *type;
        const char *file;
        const char *shown;
    } cases[] = {
        {"text/html; charset=\"<utf-8>\"", "/a?b=<i>", "<td>None</td>"},
        {"image/png", "/a?b=<i>", "<td>Global Policy</td>"},
        {"text/javascript", "/x.js?b=<i>", "<td width=\"20%\">Comment</td><td>scripts &amp; more</td>"},
    };
    for (const Case &c : cases) {
        Response r(c.type, "a.test", c.file);
        // The rules are a shared snapshot, read the same way check would read them, so the page
        // shows what check would decide.
        std::shared_ptr<const MimeRules> rules = section->rules_get();
        MimeSubject subject = mime_subject(&r.c);
        // For text/html the allow entry passes the response, mime_check returns null and the page
        // shows "None"; image/png falls to the global policy; the .js file is denied by the entry
        // whose already-escaped comment is printed as written.
        std::string page = mime_show_page(subject, *rules, mime_check(*rules, subject), 0);
        std::string file = c.file;
        // The expected title carries the file with "<i>" escaped, e.g. "/a?b=<i>" becomes
        // "/a?b=&lt;i&gt;".
        file.replace(file.find("<i>"), 3, "&lt;i&gt;");
        EXPECT_NE(page.find("<title>MIME filter match for a.test" + file + "</title>"), std::string::npos)
            << page;
        EXPECT_NE(page.find(c.shown), std::string::npos) << page;
        EXPECT_EQ(page.find("<i>"), std::string::npos) << "request text is escaped";
    }
    Response r("text/html; charset=\"<utf-8>\"");
    // With no deciding entry given, the Content-Type line must still escape quotes and angle
    // brackets from the response.
    std::string page = mime_show_page(mime_subject(&r.c), *section->rules_get(), nullptr, 0);
    EXPECT_NE(page.find("Content-Type: text/html; charset=&quot;&lt;utf-8&gt;&quot;"), std::string::npos)
        << page;

    Response shown("image/png");
    Client client(&shown.c);
    // check_show answers the client with a 200 HTML diagnostic page instead of a block and returns
    // 1.
    EXPECT_EQ(section->check_show(&shown.c), 1);
    std::string answer = client.received();
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(answer.find("Global Policy"), std::string::npos) << answer;
}
