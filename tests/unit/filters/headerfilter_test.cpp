/*
 * Tests HeaderSection, which filters a connection's request or response header lines by keep,
 * remove and add entries. Each check builds a fresh Exchange and runs filter for one direction. It
 * then reads the names the serialiser would send from filtered_headers, or gets "unmarked" when
 * the filter left the parsed list alone. A header-filtering section is reloaded before each check,
 * and LogCapture collects the log lines for the tests on refused entries and redaction.
 */
#include "filters/headerfilter.h"

#include "http/header.h"
#include "pipeline/connection.h"
#include "pipeline/urlcommand.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "filter_fixture.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kFields = {"enabled", "comment", "ldapprofiles", "profiles",
                                          "header",  "value",   "direction"};

// One entry of the keep, remove or add list, enabled and for both directions unless `given` says
// otherwise.
std::string entry(const char *list, const Fields &given) {
    // Entries apply to both directions by default, so an entry without a direction filters
    // requests and responses.
    return filter_entry(list, kFields, given, {{"direction", "requests,responses"}});
}

// A connection with a parsed request and response, each with lines to keep, remove and add.
class Exchange : public FilterConnection {
public:
    // The request has a line for each combination of the "keep" and "remove" patterns plus lines
    // matching neither. The response has Content-Length and Set-Cookie for the response tests.
    explicit Exchange(const char *profiles = "")
        : FilterConnection(FilterTexts{"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"
                                       "User-Agent: Probe\r\nX-Keep: 1\r\nX-Remove: 2\r\n"
                                       "X-Keep-Remove: 3\r\nX-None: 4\r\nCookie: id=secret\r\n\r\n",
                                       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Keep: 1\r\n"
                                       "X-None: 4\r\nSet-Cookie: id=secret\r\n\r\n",
                                       profiles}) {}
};

// The names of the lines the serialiser would take from the header, joined by ","; "unmarked"
// when the filter left the parsed list in place.
std::string sent_names(const HEADER *h) {
    // HEADER_FILTERED marks that filtered_headers, not the parsed lines, is what gets sent.
    if (!(h->flags & HEADER_FILTERED))
        return "unmarked";
    std::string names;
    for (const HTTP_HEADER &line : h->filtered_headers)
        names += (names.empty() ? "" : ",") + line.name;
    return names;
}

class HeaderFilterTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<HeaderSection>();
    }
    // A mode of "true" removes lines by default; exactly one section must load.
    void load(const std::string &entries, bool remove_by_default = false, const char *enabled = "true") {
        std::string globals =
            config_element("enabled", enabled) + config_element("mode", remove_by_default ? "true" : "false");
        ASSERT_EQ(
            config_load_sections(dir.file("c.xml"), config_element("header-filtering", globals + entries)),
            1);
    }
    // The request's lines after the filter, for a request with `profiles`.
    std::string request_after(const char *profiles = "") {
        // A new Exchange is built on each call, so no earlier filtering carries over.
        Exchange e(profiles);
        section->filter(&e.c, HEADER_FILTER_REQUEST);
        return sent_names(e.c.request);
    }

    TempDir dir;
    std::unique_ptr<HeaderSection> section;
};

} // namespace

TEST_F(HeaderFilterTest, ModeDecidesWhichListIsConsultedFirst) {
    // The patterns match anywhere in the name and ignore case, so "keep" matches both X-Keep and
    // X-Keep-Remove. When keeping by default, X-Keep-Remove stays because its keep entry overrides
    // the remove entry. When removing by default, it goes because the remove entry overrides the
    // keep entry, and every line matching no keep entry goes too.
    std::string lists = entry("keep", {{"header", "keep"}}) + entry("remove", {{"header", "remove"}});
    // X-Keep matches the keep entry only, X-Remove the remove entry only, X-Keep-Remove both,
    // X-None, Host, User-Agent and Cookie neither.
    load(lists, false);
    EXPECT_EQ(request_after(), "Host,User-Agent,X-Keep,X-Keep-Remove,X-None,Cookie")
        << "keep by default: removed only by a remove entry that no keep entry overrides";
    load(lists, true);
    EXPECT_EQ(request_after(), "X-Keep")
        << "remove by default: kept only by a keep entry no remove entry overrides";
}

TEST_F(HeaderFilterTest, EntryConditions) {
    // Each case loads a single remove entry, and `after` lists the request's remaining names in
    // their original order. With a value of ^[34]$, X-Keep-Remove (3) and X-None (4) go. The
    // name-and-value case removes only X-Keep-Remove, since X-Remove holds 2. An empty direction
    // applies to neither direction.
    struct Case {
        const char *what;
        Fields remove;
        const char *profiles;
        const char *after;
    } cases[] = {
        {"name, any case",
         {{"header", "^x-none$"}},
         "",
         "Host,User-Agent,X-Keep,X-Remove,X-Keep-Remove,Cookie"},
        {"value", {{"value", "^[34]$"}}, "", "Host,User-Agent,X-Keep,X-Remove,Cookie"},
        {"name and value",
         {{"header", "remove"}, {"value", "3"}},
         "",
         "Host,User-Agent,X-Keep,X-Remove,X-None,Cookie"},
        {"responses only",
         {{"header", "cookie"}, {"direction", "responses"}},
         "",
         "Host,User-Agent,X-Keep,X-Remove,X-Keep-Remove,X-None,Cookie"},
        {"requests only",
         {{"header", "cookie"}, {"direction", "requests"}},
         "",
         "Host,User-Agent,X-Keep,X-Remove,X-Keep-Remove,X-None"},
        {"no direction",
         {{"header", "cookie"}, {"direction", ""}},
         "",
         "Host,User-Agent,X-Keep,X-Remove,X-Keep-Remove,X-None,Cookie"},
        {"profile",
         {{"header", "cookie"}, {"profiles", "kids"}},
         "kids",
         "Host,User-Agent,X-Keep,X-Remove,X-Keep-Remove,X-None"},
        {"profile missing",
         {{"header", "cookie"}, {"profiles", "kids"}},
         "staff",
         "Host,User-Agent,X-Keep,X-Remove,X-Keep-Remove,X-None,Cookie"},
        {"disabled",
         {{"header", "cookie"}, {"enabled", "false"}},
         "",
         "Host,User-Agent,X-Keep,X-Remove,X-Keep-Remove,X-None,Cookie"},
    };
    for (const Case &c : cases) {
        load(entry("remove", c.remove));
        EXPECT_EQ(request_after(c.profiles), c.after) << c.what;
    }

    // With the filter globally disabled, the section changes nothing, not even the flag.
    load(entry("remove", {{"header", "x-"}}), false, "false");
    EXPECT_EQ(request_after(), "unmarked") << "a disabled filter leaves the header as parsed";
    load(entry("remove", {{"header", "x-"}}));
    Exchange bypassed;
    bypassed.c.bypass = BYPASS_HEADER;
    section->filter(&bypassed.c, HEADER_FILTER_REQUEST);
    EXPECT_EQ(sent_names(bypassed.c.request), "unmarked") << "a bypass leaves the header as parsed";
}

TEST_F(HeaderFilterTest, EachDirectionFiltersItsOwnHeader) {
    load(entry("remove", {{"header", "cookie"}, {"direction", "responses"}}) +
         entry("add", {{"header", "X-Added"}, {"value", "to responses"}, {"direction", "responses"}}));
    Exchange e;
    // Filtering the response leaves the request unmarked; Set-Cookie is removed, and the added
    // line goes after the kept ones.
    section->filter(&e.c, HEADER_FILTER_RESPONSE);
    EXPECT_EQ(sent_names(e.c.request), "unmarked");
    EXPECT_EQ(sent_names(e.c.response), "Content-Length,X-Keep,X-None,X-Added");
    // Kept lines keep their verbatim flag: the serialiser writes Content-Length from its field.
    EXPECT_FALSE(e.c.response->filtered_headers[0].verbatim);
    EXPECT_TRUE(e.c.response->filtered_headers[1].verbatim);
    EXPECT_TRUE(e.c.response->filtered_headers.back().verbatim) << "an added line is written";
    EXPECT_EQ(e.c.response->filtered_headers.back().value, "to responses");
}

TEST_F(HeaderFilterTest, AddEntries) {
    LogCapture log;
    // Removing by default with a remove entry for ".", every parsed line goes, so only added lines
    // remain.
    load(
        entry("remove", {{"header", "."}}) + entry("add", {{"header", "X-One"}, {"value", "1"}}) +
            entry("add", {{"header", "X-Empty"}, {"value", ""}}) +
            entry("add", {{"header", ""}, {"value", "nameless"}}) +
            entry("add", {{"header", "X-Kids"}, {"value", "k"}, {"profiles", "kids"}}) +
            entry("add", {{"comment", "spaced"}, {"header", "X Bad"}, {"value", "v"}}) +
            entry("add", {{"comment", "colon"}, {"header", "X-Bad:"}, {"value", "v"}}) +
            entry("add", {{"comment", "split"}, {"header", "X-Split"}, {"value", "v&#13;&#10;Injected: 1"}}) +
            entry("add", {{"header", "X-Two"}, {"value", "2"}}),
        true);
    // X-Empty and the nameless entry add nothing, and X-Kids adds only for a request with the kids
    // profile. Added lines keep entry order.
    EXPECT_EQ(request_after(), "X-One,X-Two")
        << "only entries with a name, a value and matching profiles add";
    EXPECT_EQ(request_after("kids"), "X-One,X-Kids,X-Two");

    // Each add entry refused for its header name or value is logged as "not used" with its
    // zero-based position in the add list. The spaced entry is number 4, after X-One, X-Empty, the
    // nameless entry and X-Kids. The split value holds a CR LF written as XML character
    // references.
    std::vector<std::string> refused;
    for (const std::string &line : log.lines())
        if (line.find("not used") != std::string::npos)
            refused.push_back(line);
    ASSERT_EQ(refused.size(), 3u) << log.text();
    EXPECT_NE(refused[0].find("section header-filtering, add entry 4 (spaced)"), std::string::npos)
        << refused[0];
    EXPECT_NE(refused[1].find("add entry 5 (colon)"), std::string::npos) << refused[1];
    EXPECT_NE(refused[2].find("add entry 6 (split)"), std::string::npos) << refused[2];
}

TEST_F(HeaderFilterTest, LogLinesHideCredentialsAndCookies) {
    // These entries touch a Cookie, a Set-Cookie and a differently cased Proxy-Authorization.
    // Their values must be logged as [redacted], while X-None and X-Shown show their values.
    load(entry("remove", {{"header", "cookie|x-none"}}) +
         entry("add",
               {{"header", "proxy-AUTHORIZATION"}, {"value", "Basic c2VjcmV0"}, {"direction", "requests"}}) +
         entry("add", {{"header", "X-Shown"}, {"value", "visible"}}));
    LogCapture log;
    Exchange e;
    // Both directions run on one exchange, so the log holds both the request lines and the
    // response lines.
    section->filter(&e.c, HEADER_FILTER_REQUEST);
    section->filter(&e.c, HEADER_FILTER_RESPONSE);
    std::string text = log.text();
    for (const char *expected :
         {"removed: from client: Cookie: [redacted]", "removed: from client: X-None: 4",
          "added: to client: proxy-AUTHORIZATION: [redacted]", "added: to client: X-Shown: visible",
          "removed: from server: Set-Cookie: [redacted]", "added: to server: X-Shown: visible"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // Neither the cookie value nor the credential as configured may appear anywhere in the log.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
}
