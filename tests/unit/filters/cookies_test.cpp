/*
 * Checks cookie handling at three levels: CookieHeader parsing a header value and building it
 * back, CookieSection deciding from loaded allow and deny entries whether a cookie passes in one
 * direction for a connection, and the header serialiser and cookie_show_page that use those
 * decisions. Every parse takes kMarch2005 as now, so Max-Age results are fixed times. Each case
 * reloads a cookies-filtering section from a temporary file. One test points the global
 * cookie_section at the fixture's section, and TearDown clears it.
 */
#include "filters/cookies.h"

#include "http/header.h"
#include "net/filebuf.h"
#include "pipeline/connection.h"
#include "pipeline/urlcommand.h"
#include "runtime/settings.h"
#include "session/record.h"
#include "config_builder.h"
#include "filter_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// 2005-03-01 00:00:00 GMT, a Tuesday.
constexpr std::time_t kMarch2005 = 1109635200;

// What a parse kept, in one line: pairs, then the attributes that are set.
std::string shown(const CookieHeader &c) {
    // Pairs come first in parse order, each closed by "|", then only the attributes that are set,
    // so a header that keeps nothing gives an empty string.
    std::string text;
    for (const auto &[name, value] : c.pairs)
        text += name + "=" + value + "|";
    if (!c.domain.empty())
        text += "domain " + c.domain + "|";
    if (!c.path.empty())
        text += "path " + c.path + "|";
    // expires_set is tested rather than expires because zero is a real result: Max-Age=0 gives the
    // epoch.
    if (c.expires_set)
        text += "expires " + cookie_date(c.expires) + "|";
    if (c.version)
        text += "version " + std::to_string(c.version) + "|";
    return text;
}

} // namespace

// Each case is checked through both shown() and Build(). A header with attributes but no pairs
// builds to an empty string, and any readable date is rebuilt in the dd-Mon-yyyy form. Max-Age
// adds to kMarch2005, on either side of Expires: 3600 gives 01:00:00 on 1 March 2005, and 60 gives
// 00:01:00.
TEST(CookieHeader, ParseAndBuild) {
    struct Case {
        const char *text;
        const char *parsed;
        const char *built;
    } cases[] = {
        {"sid=abc; Domain=.Example.com; PATH=/; EXPIRES=Tue, 01-Mar-2005 10:00:00 GMT",
         "sid=abc|domain .Example.com|path /|expires Tue, 01-Mar-2005 10:00:00 GMT|",
         "sid=abc; domain=.Example.com; path=/; expires=Tue, 01-Mar-2005 10:00:00 GMT"},
        {"a=1; expires=Tue, 01 Mar 2005 10:00:00 GMT", "a=1|expires Tue, 01-Mar-2005 10:00:00 GMT|",
         "a=1; expires=Tue, 01-Mar-2005 10:00:00 GMT"},
        // Two-digit years: 69 to 99 are the 1900s, 00 to 68 the 2000s.
        {"a=1; expires=Sunday, 06-Nov-94 08:49:37 GMT", "a=1|expires Sun, 06-Nov-1994 08:49:37 GMT|",
         "a=1; expires=Sun, 06-Nov-1994 08:49:37 GMT"},
        {"a=1; expires=Tue, 01-Mar-05 10:00:00 GMT", "a=1|expires Tue, 01-Mar-2005 10:00:00 GMT|",
         "a=1; expires=Tue, 01-Mar-2005 10:00:00 GMT"},
        // The date decides the weekday, not the name written before it.
        {"a=1; expires=Fri, 01-Mar-2005 10:00:00 GMT", "a=1|expires Tue, 01-Mar-2005 10:00:00 GMT|",
         "a=1; expires=Tue, 01-Mar-2005 10:00:00 GMT"},
        // Unreadable dates stay as pairs.
        {"a=1; expires=tomorrow", "a=1|expires=tomorrow|", "a=1; expires=tomorrow"},
        {"a=1; expires=Mon, 31-Feb-2005 10:00:00 GMT", "a=1|expires=Mon, 31-Feb-2005 10:00:00 GMT|",
         "a=1; expires=Mon, 31-Feb-2005 10:00:00 GMT"},
        {"a=1; expires=Tue, 01-Mar-2005 10:00:00 CET", "a=1|expires=Tue, 01-Mar-2005 10:00:00 CET|",
         "a=1; expires=Tue, 01-Mar-2005 10:00:00 CET"},
        // Flags and empty values are not pairs; unknown attributes are.
        {"a=1; Secure; HttpOnly; b=; SameSite=Lax", "a=1|SameSite=Lax|", "a=1; SameSite=Lax"},
        {"$Version=1; sid=x; $Path=/app", "sid=x|path /app|version 1|", "sid=x; path=/app; version=1"},
        {"path=/; domain=x.test", "domain x.test|path /|", ""},
        {"", "", ""},
        // Max-Age counts from now and wins over Expires, before or after it.
        {"a=1; Max-Age=3600; expires=Sun, 06-Nov-1994 08:49:37 GMT", "a=1|expires Tue, 01-Mar-2005 01:00:00 GMT|",
         "a=1; expires=Tue, 01-Mar-2005 01:00:00 GMT"},
        {"a=1; expires=Sun, 06-Nov-1994 08:49:37 GMT; max-age=60", "a=1|expires Tue, 01-Mar-2005 00:01:00 GMT|",
         "a=1; expires=Tue, 01-Mar-2005 00:01:00 GMT"},
        {"a=1; Max-Age=0", "a=1|expires Thu, 01-Jan-1970 00:00:00 GMT|", "a=1; expires=Thu, 01-Jan-1970 00:00:00 GMT"},
        {"a=1; Max-Age=soon", "a=1|Max-Age=soon|", "a=1; Max-Age=soon"},
    };
    // Neither the time zone nor the locale of the process may change a reading.
    const char *tz = std::getenv("TZ");
    // The value is copied before setenv, which may change the storage the getenv pointer refers
    // to.
    std::string saved = tz ? tz : "";
    // Tokyo is nine hours off GMT, so any reading that went through local time would shift the
    // expected hours.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    for (const Case &c : cases) {
        // kMarch2005 is now, which turns Max-Age into the fixed times of the table.
        CookieHeader cookie(c.text, kMarch2005);
        EXPECT_EQ(shown(cookie), c.parsed) << c.text;
        EXPECT_EQ(cookie.Build(), c.built) << c.text;
    }
    // The process's zone is restored, or TZ is removed if it was unset, so later tests do not run
    // in Tokyo time.
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {

// The child elements of a cookie entry, in the order filter_entry writes them.
const std::vector<std::string> kFields = {"enabled", "comment", "ldapprofiles", "profiles", "years",
                                          "months",  "days",    "weekdays",     "hours",    "minutes",
                                          "domain",  "path",    "applyto",      "timemode"};

// One entry of the allow ("allow") or deny ("deny") list; a time pair is active when `given` names it.
std::string entry(const char *list, const Fields &given) {
    // All six time fields get an active attribute, which is true only for those `given` names, so
    // an entry without years has no year window.
    Fields attributes;
    for (const char *pair : {"years", "months", "days", "weekdays", "hours", "minutes"})
        attributes[pair] = given.count(pair) ? "active=\"true\"" : "active=\"false\"";
    // Entries apply to both directions and test a window part by part unless `given` says
    // otherwise; a timemode of false makes the window one stretch.
    return filter_entry(list, kFields, given, {{"applyto", "both"}, {"timemode", "true"}}, attributes);
}

class CookieFilterTest : public testing::Test {
protected:
    // Resetting settings and loading the shipped schema lets config_load_sections read the
    // entries; a fresh section and connection keep tests apart.
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<CookieSection>();
        c.reset(connection_new());
    }
    // The global may point at section, which is destroyed with the fixture, so it is cleared here.
    void TearDown() override { cookie_section = nullptr; }
    // A mode of "true" denies by default; exactly one section must load from c.xml.
    void load(const std::string &entries, bool deny_by_default = false, const char *enabled = "true") {
        std::string globals = config_element("enabled", enabled) +
                              config_element("mode", deny_by_default ? "true" : "false");
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_element("cookies-filtering", globals + entries)),
                  1);
    }
    // outgoing true is a cookie the client sends; false is one the server sets.
    bool passes(bool outgoing, const char *cookie) {
        return section->check(outgoing, c.get(), CookieHeader(cookie, kMarch2005));
    }

    struct ConnectionDeleter {
        void operator()(CONNECTION_T *p) const { connection_free(p); }
    };
    TempDir dir;
    std::unique_ptr<CookieSection> section;
    std::unique_ptr<CONNECTION_T, ConnectionDeleter> c;
};

} // namespace

// A deny entry with a time window refuses an incoming cookie only when the cookie's expiry lies
// inside the window. Max-Age=86400 from kMarch2005 expires on 2 March 2005, which is inside 2000
// to 2009. A cookie without expiry is outside every window, yet it matches an entry that has none.
TEST_F(CookieFilterTest, ExpiryWindows) {
    const char *in2005 = "a=1; expires=Tue, 01-Mar-2005 10:00:00 GMT";
    const char *in2011 = "a=1; expires=Tue, 01-Mar-2011 10:00:00 GMT";
    const char *june2005 = "a=1; expires=Wed, 01-Jun-2005 10:00:00 GMT";
    const char *session = "a=1";
    struct Case {
        const char *what;
        Fields entry;
        const char *cookie;
        bool inside;
    } cases[] = {
        {"one stretch, inside", {{"years", "2000,2009"}, {"timemode", "false"}}, in2005, true},
        {"one stretch, after", {{"years", "2000,2009"}, {"timemode", "false"}}, in2011, false},
        {"each part, inside", {{"years", "2000,2009"}}, in2005, true},
        {"each part, after", {{"years", "2000,2009"}}, in2011, false},
        // March 2000 to April 2009 as one stretch; March and April of each year as parts.
        {"one stretch holds June", {{"years", "2000,2009"}, {"months", "march,april"}, {"timemode", "false"}},
         june2005, true},
        {"each part leaves June out", {{"years", "2000,2009"}, {"months", "march,april"}}, june2005, false},
        {"a Max-Age expiry is tested", {{"years", "2000,2009"}}, "a=1; Max-Age=86400", true},
        {"a session cookie is outside any window", {{"years", "1970,2037"}}, session, false},
        {"a session cookie meets an entry without one", {}, session, true},
    };
    for (const Case &k : cases) {
        load(entry("deny", k.entry));
        EXPECT_EQ(passes(false, k.cookie), !k.inside) << k.what;
        // Windows are not tested for outgoing cookies, so the deny entry, which applies both ways,
        // refuses them in every case.
        EXPECT_FALSE(passes(true, k.cookie)) << k.what << ": outgoing cookies have no window";
    }
}

// When allowing by default, a matching allow entry overrides a deny entry; when denying by
// default, a matching deny entry overrides an allow entry. Domains match without their leading dot
// and regardless of case, and they are not tested on outgoing cookies.
TEST_F(CookieFilterTest, TwoListsByModeAndDirection) {
    std::string outgoing_only = entry("allow", {{"applyto", "outgoing"}});
    std::string ads = entry("deny", {{"applyto", "incoming"}, {"domain", "^ads\\.test$"}});
    struct Case {
        const char *what;
        std::string entries;
        bool deny_by_default;
        bool outgoing;
        const char *cookie;
        const char *profiles;
        bool passes;
    } cases[] = {
        {"deny by default: the client's cookie", outgoing_only, true, true, "a=1", "", true},
        {"deny by default: the server's cookie", outgoing_only, true, false, "a=1", "", false},
        {"allow by default: a deny entry's domain", ads, false, false, "a=1; Domain=ads.test", "", false},
        {"the leading dot of a domain is dropped", ads, false, false, "a=1; Domain=.ADS.test", "", false},
        {"another domain", ads, false, false, "a=1; Domain=ads.test.example", "", true},
        {"an incoming entry leaves outgoing cookies alone", ads, false, true, "a=1", "", true},
        {"domains are not tested on outgoing cookies",
         entry("deny", {{"domain", "^ads\\.test$"}}), false, true, "a=1", "", false},
        {"path pattern", entry("deny", {{"path", "^/tracker"}}), false, false, "a=1; path=/tracker/x", "", false},
        {"path pattern misses", entry("deny", {{"path", "^/tracker"}}), false, false, "a=1; path=/", "", true},
        {"an allow entry overrides a deny entry", ads + entry("allow", {{"profiles", "staff"}}), false, false,
         "a=1; domain=ads.test", "staff", true},
        {"a deny entry overrides an allow entry when denying by default",
         entry("allow", {}) + entry("deny", {{"profiles", "guest"}}), true, true, "a=1", "guest,x", false},
        {"profiles select the allow entry", entry("allow", {{"profiles", "staff"}}), true, false, "a=1", "staff",
         true},
        {"without the profile", entry("allow", {{"profiles", "staff"}}), true, false, "a=1", "other", false},
        {"a disabled entry", entry("allow", {{"enabled", "false"}}), true, true, "a=1", "", false},
    };
    for (const Case &k : cases) {
        load(k.entries, k.deny_by_default);
        c->profiles = StringList(k.profiles, ',');
        EXPECT_EQ(passes(k.outgoing, k.cookie), k.passes) << k.what;
    }
    c->profiles = StringList();
    load(outgoing_only, true, "false");
    EXPECT_TRUE(passes(false, "a=1")) << "a filter that is off drops nothing";
    load(outgoing_only, true);
    // The connection's cookie bypass lets the cookie through despite the deny default.
    c->bypass = BYPASS_COOKIE;
    EXPECT_TRUE(passes(false, "a=1")) << "the URL command's bypass";
}

namespace {

struct HeaderDeleter {
    void operator()(HEADER *h) const { http_header_free(h); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

// When nothing was written, data() may be null, and that becomes an empty string.
std::string serialise(const HEADER *h, CONNECTION_T *c, int kind, const HEADER_SEND_CONTEXT *ctx = nullptr) {
    Filebuf out;
    header_send_filebuf(&out, h, c, kind, ctx);
    return std::string(out.data() ? out.data() : "", out.len());
}

} // namespace

// The serialiser writes allowed lines as they came, leaves blocked ones out, and never filters the
// proxy's own answers.
TEST_F(CookieFilterTest, SerialiserWritesAllowedLinesAsReceived) {
    cookie_section = section.get();
    load(entry("deny", {{"applyto", "incoming"}, {"domain", "^ads\\.test$"}}) +
         entry("deny", {{"applyto", "outgoing"}, {"profiles", "kiosk"}}));
    // This line carries flags, Max-Age and an unreadable expiry, so finding it byte for byte shows
    // that allowed lines are copied, not rebuilt from the parse.
    const char *kept = "Set-Cookie: sid=a b; Secure; HttpOnly; SameSite=Strict; Max-Age=60; EXPIRES=whenever\r\n";
    std::string text = std::string("HTTP/1.1 200 OK\r\n") + kept +
                       "Set-Cookie: t=1; Domain=.ads.test\r\nset-cookie: flag\r\nContent-Length: 0\r\n\r\n";
    HeaderPtr response(http_header_parse_response(text.c_str()));
    ASSERT_TRUE(response);
    // Toward the client, t=1 is dropped for its ads.test domain, while the lowercase line without
    // a pair stays as written.
    std::string out = serialise(response.get(), c.get(), HEADER_TO_CLIENT);
    EXPECT_NE(out.find(kept), std::string::npos) << out;
    EXPECT_NE(out.find("set-cookie: flag\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("t=1"), std::string::npos) << out;
    // HEADER_SEND_OWN writes the same header unfiltered.
    EXPECT_NE(serialise(response.get(), c.get(), HEADER_TO_CLIENT, &HEADER_SEND_OWN).find("t=1"),
              std::string::npos)
        << "the proxy's own answer";

    HeaderPtr request(http_header_parse_request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"
                                                "Cookie: login=x; theme=dark\r\n\r\n"));
    ASSERT_TRUE(request);
    // The connection has no kiosk profile yet, so the Cookie line goes to the origin whole.
    EXPECT_NE(serialise(request.get(), c.get(), HEADER_TO_ORIGIN).find("Cookie: login=x; theme=dark\r\n"),
              std::string::npos);
    // With the kiosk profile, the outgoing deny entry drops the whole Cookie line.
    c->profiles = StringList("kiosk", ',');
    EXPECT_EQ(serialise(request.get(), c.get(), HEADER_TO_ORIGIN).find("Cookie:"), std::string::npos);
}

TEST_F(CookieFilterTest, PageEscapesEverything) {
    HeaderPtr request(http_header_parse_request("GET http://a.test/p?<b> HTTP/1.1\r\nHost: a.test\r\n"
                                                "Cookie: x=<script>; y=&amp\r\n\r\n"));
    HeaderPtr response(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: s=\"q\"; path=/<i>; domain=a.test; max-age=60\r\n\r\n"));
    ASSERT_TRUE(request && response);
    // Both pointers are cleared right after the call, so the connection no longer refers to
    // headers the HeaderPtrs own.
    c->request = request.get();
    c->response = response.get();
    std::string page = cookie_show_page(c.get(), kMarch2005);
    c->request = nullptr;
    c->response = nullptr;
    // Names, values and attributes are HTML-escaped, so an entity already written such as &amp
    // becomes &amp;amp. max-age=60 shows as kMarch2005 plus 60 seconds.
    for (const char *part : {"Cookies for a.test/p?&lt;b&gt;", "Sent cookie", "<td>x</td><td>&lt;script&gt;</td>",
                             "<td>y</td><td>&amp;amp</td>", "Received cookie",
                             "<td>Expires</td><td>Tue, 01-Mar-2005 00:01:00 GMT</td>",
                             "<td>Path</td><td>/&lt;i&gt;</td>", "<td>Domain</td><td>a.test</td>",
                             "<td>s</td><td>&quot;q&quot;</td>"})
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}
