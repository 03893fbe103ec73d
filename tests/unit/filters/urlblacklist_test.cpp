/*
 * Tests the URL blacklist filter. A lists directory holds one subdirectory per category with
 * optional domains and urls files; UrlBlacklist reads them within size, line and length bounds and
 * then answers matches(host, file) with a CategorySet of the categories whose domain is a suffix
 * of the host or whose host and path prefix match. URLBLSection reads allow and block entries and
 * a default mode, checks a request against the list it loaded, and urlbl_reqcheck answers a
 * blocked request with a template page. urlbl_search_page is the admin page that searches the
 * list.
 */
#include "filters/urlblacklist.h"

#include "admin/cgi.h"
#include "http/header.h"
#include "logging/logentry.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/registry.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/mem.h"
#include "runtime/settings.h"
#include "client_support.h"
#include "config_builder.h"
#include "filter_fixture.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

// The categories of `set` by name, in name order, joined by ",".
std::string names(const UrlBlacklist &list, const CategorySet &set) {
    // Sets are tested index by index; categories() is in name order, so the result is too.
    std::string out;
    for (std::size_t i = 0; i < list.categories().size(); i++)
        if (set.has(i))
            out += (out.empty() ? "" : ",") + list.categories()[i];
    return out;
}

// The category directory is made even when both texts are empty, so a category with no files still
// counts as a category.
void write_category(const TempDir &dir, const std::string &category, const std::string &domains,
                    const std::string &urls) {
    std::filesystem::create_directories(dir.file(category));
    if (!domains.empty())
        write_file(dir.file(category + "/domains"), domains);
    if (!urls.empty())
        write_file(dir.file(category + "/urls"), urls);
}

std::string entry(const char *list, const Fields &given) {
    return filter_entry(list, {"enabled", "comment", "ldapprofiles", "profiles", "categories", "template"}, given);
}

} // namespace

TEST(UrlBlacklistLoad, FilesAreReadLineByLineWithinTheirBounds) {
    TempDir dir;
    std::string long_domain(600, 'd'), long_path = "/" + std::string(1100, 'p');
    // CR LF ends, blank lines, a capitalised domain, a 5000-byte line and a last line with no line
    // feed, each checked below.
    write_category(dir, "ads", "ads.test\r\n\n\nCAPS.test\r\ntrailing.test\n" + std::string(5000, 'x') + "\nlast.test",
                   "");
    write_category(dir, "games", "",
                   "play.test/games\r\nwhole.test\n" + long_domain + "/p\n" + "long.test" + long_path + "\n" +
                       "utf.test/caf\xc3\xa9\nesc.test/caf%c3%a9\n");
    write_category(dir, "huge", "", "");
    // Over the size bound: skipped without being read (a sparse file costs nothing).
    {
        // A sparse file one byte over URLBL_FILE_MAX: the loader must judge it by its size and
        // skip it.
        int fd = open(dir.file("huge/domains").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(URLBL_FILE_MAX + 1)), 0);
        close(fd);
    }
    // A plain file at the top level is not a category; only directories become categories.
    write_file(dir.file("not-a-category"), "ads.test\n");

    LogCapture log;
    UrlBlacklist list;
    ASSERT_TRUE(list.load_directory(dir.path()));
    EXPECT_EQ(list.categories(), (std::vector<std::string>{"ads", "games", "huge"}));

    // What truncation would have kept; these must not match either, since a shortened entry would
    // list more than the file said.
    std::string cut_domain = long_domain.substr(0, URLBL_DOMAIN_MAX);
    std::string cut_path = long_path.substr(0, URLBL_PATH_MAX);
    struct Case {
        std::string host;
        std::string file;
        const char *listed;
    } cases[] = {
        {"ads.test", "/", "ads"},
        {"caps.test", "/", "ads"}, // listed in capitals: lower-cased, as hosts arrive
        {"trailing.test", "/", "ads"},
        {"last.test", "/", "ads"}, // no final line feed
        {std::string(5000, 'x'), "/", ""},
        {"play.test", "/games/x", "games"},
        {"whole.test", "/anything", "games"},
        // Too long to keep whole: skipped, never cut into an entry that lists more than it said.
        {cut_domain, "/p", ""},
        {long_domain, "/p", ""},
        {"long.test", cut_path + "tail", ""},
        {"long.test", long_path, ""},
        // Listed with raw bytes or with escapes: both match the one spelling requests arrive in.
        {"utf.test", "/caf%C3%A9/x", "games"},
        {"esc.test", "/caf%C3%A9", "games"},
        {"utf.test", "/caf", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(names(list, list.matches(c.host, c.file)), c.listed) << c.host.substr(0, 40) << c.file.substr(0, 40);

    // One over-long line in ads/domains, and two in games/urls: the long domain and the long path.
    std::string text = log.text();
    EXPECT_NE(text.find("ads/domains: 1 lines longer than 4096 bytes skipped"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "games/urls: 2 lines with a domain longer than 511 or a path longer than 1023 bytes skipped"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("huge/domains is larger than 268435456 bytes: skipped"), std::string::npos) << text;

    UrlBlacklist missing;
    // A missing directory fails the load and is logged with its path.
    EXPECT_FALSE(missing.load_directory(dir.file("nowhere")));
    EXPECT_NE(log.text().find("failed to load URL blacklist from " + dir.file("nowhere")), std::string::npos);
}

TEST(UrlBlacklistLoad, TooManyLinesSkipTheFileWhole) {
    LogCapture log;
    UrlBlacklist list;
    list.categories_set({"big"});
    // URLBL_LINES_MAX - 1 line feeds plus "fits.test" make exactly URLBL_LINES_MAX lines and are
    // accepted; the second text has one line more and is refused as a whole, so even "one.test" is
    // not listed.
    std::string text(URLBL_LINES_MAX - 1, '\n');
    EXPECT_TRUE(list.add_text("big", text + "fits.test", false, "big/domains"));
    EXPECT_FALSE(list.add_text("big", text + "one.test\nover.test", false, "big/domains"));
    // Every test here calls finish() after its add_text calls and before any matches.
    list.finish();
    EXPECT_EQ(names(list, list.matches("fits.test", "/")), "big");
    EXPECT_EQ(names(list, list.matches("one.test", "/")), "");
    EXPECT_NE(log.text().find("big/domains has more than 10000000 lines: skipped"), std::string::npos);
}

TEST(UrlBlacklistMatch, HostSuffixesAndPathPrefixes) {
    UrlBlacklist list;
    // Categories are given out of order and come back sorted.
    list.categories_set({"b", "a", "c"});
    // The fourth argument picks the format: false for domains files, true for urls files of host
    // and path.
    list.add_text("a", "example.com\nco.uk\n", false, "a/domains");
    list.add_text("b", "shop.test/games\nshop.test/Cards/\nexample.com/x\nmixed.test/p\n", true, "b/urls");
    list.add_text("c", "mixed.test\n", false, "c/domains");
    list.add_text("c", "mixed.test/q\n", true, "c/urls");
    list.finish();
    EXPECT_EQ(list.categories(), (std::vector<std::string>{"a", "b", "c"}));
    struct Case {
        const char *host;
        const char *file;
        const char *listed;
    } cases[] = {
        {"example.com", "/", "a"},
        {"www.example.com", "/", "a"},
        {"a.b.example.com", "/x/y", "a,b"},
        {"badexample.com", "/", ""},
        {"example.com.evil", "/", ""},
        {"com", "/", ""},
        {"news.co.uk", "/", "a"},
        {"shop.test", "/games", "b"},
        {"shop.test", "/GAMES/poker?x", "b"},
        {"www.shop.test", "/games/", "b"},
        {"shop.test", "/game", ""},
        {"shop.test", "/", ""},
        {"shop.test", "/cards/x", "b"},
        {"shop.test", "/cards", ""},
        {"mixed.test", "/", "c"},     // listed whole in c: a path of c adds nothing
        {"mixed.test", "/p", "b,c"},
        {"", "/", ""},
        {".", "/", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(names(list, list.matches(c.host, c.file)), c.listed) << c.host << c.file;

    // Many categories: the sets no longer fit in their inline words.
    UrlBlacklist wide;
    // 300 categories make sets too large for their inline words, so membership is checked past
    // that boundary.
    std::vector<std::string> categories;
    for (int i = 0; i < 300; i++)
        categories.push_back("c" + std::to_string(1000 + i));
    wide.categories_set(categories);
    wide.add_text("c1299", "far.test\n", false, "c1299/domains");
    wide.add_text("c1005", "far.test/p\n", true, "c1005/urls");
    wide.finish();
    EXPECT_EQ(names(wide, wide.matches("a.far.test", "/p")), "c1005,c1299");
    EXPECT_EQ(names(wide, wide.matches("a.far.test", "/")), "c1299");
}

class UrlBlacklistSectionTest : public testing::Test {
protected:
    void SetUp() override {
        // Three categories on disk; games has a domains file and a urls file.
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        write_category(lists, "adult", "adult.test\nboth.test\n", "");
        write_category(lists, "games", "games.test\nboth.test\n", "mixed.test/play\n");
        write_category(lists, "news", "news.test\n", "");
        section = std::make_unique<URLBLSection>();
    }
    // mode "true" is deny by default; the directory points at the category tree written in SetUp.
    void configure(const std::string &entries, bool deny_by_default = false, const char *templ = "",
                   const char *enabled = "true") {
        std::string globals = config_element("enabled", enabled) +
                              config_element("mode", deny_by_default ? "true" : "false") +
                              config_element("directory", lists.path()) + config_element("template", templ);
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_element("urlblacklist", globals + entries)), 1);
    }
    // The comment of the blocking entry ("-" for none) and the category variable, as "comment/category".
    std::string verdict(const char *host, const char *file = "/", const char *profiles = "", int bypass = 0) {
        FilterConnection r(host, file, profiles);
        r.c.bypass = bypass;
        std::shared_ptr<const Urlbl> entry = section->check(&r.c);
        std::string category = r.c.variables.count("CATEGORY") ? r.c.variables["CATEGORY"] : "";
        return (entry ? entry->comment : "-") + "/" + category;
    }

    TempDir dir, lists;
    std::unique_ptr<URLBLSection> section;
};

TEST_F(UrlBlacklistSectionTest, EntriesSelectByCategoryAndMode) {
    // The allow entry and the "kids" block entry apply only to requests with those profiles; the
    // unknown category "missing" does not stop the block entry from matching games and adult.
    std::string allow_news = entry("allow", {{"comment", "news ok"}, {"categories", "news,games"}, {"profiles", "staff"}});
    std::string block = entry("block", {{"comment", "blocked"}, {"categories", "games,adult,missing"}}) +
                        entry("block", {{"comment", "kids"}, {"categories", "news"}, {"profiles", "kids"}});
    configure(allow_news + block);
    // The lists are read here once; the case results show they stay loaded across the configure
    // calls below.
    section->load();
    struct Case {
        bool deny_by_default;
        const char *host;
        const char *file;
        const char *profiles;
        const char *verdict;
    } cases[] = {
        {false, "other.test", "/", "", "-/"},
        {false, "www.games.test", "/", "", "blocked/games"},
        {false, "both.test", "/", "", "blocked/adult"}, // the first category in name order
        {false, "mixed.test", "/play/x", "", "blocked/games"},
        {false, "mixed.test", "/other", "", "-/"},
        {false, "news.test", "/", "", "-/"},
        {false, "news.test", "/", "kids", "kids/news"},
        {false, "games.test", "/", "staff", "-/games"}, // the allow entry makes the exception
        {true, "other.test", "/", "", "Global Policy/"},
        {true, "news.test", "/", "staff", "-/news"},
        {true, "games.test", "/", "staff", "blocked/games"},
        {true, "news.test", "/", "", "Global Policy/"},
    };
    for (const Case &c : cases) {
        configure(allow_news + block, c.deny_by_default);
        EXPECT_EQ(verdict(c.host, c.file, c.profiles), c.verdict)
            << "mode " << c.deny_by_default << ", " << c.host << c.file << " " << c.profiles;
    }
    configure(allow_news + block);
    // A host with a trailing dot is matched as if the dot were absent.
    EXPECT_EQ(verdict("games.test.", "/"), "blocked/games") << "a trailing dot is dropped";
    EXPECT_EQ(verdict("games.test", "/", "", BYPASS_URLBL), "-/") << "bypassed";
    // Only the bypass bit of this filter skips it; another filter's bit changes nothing.
    EXPECT_EQ(verdict("games.test", "/", "", BYPASS_URLFILTER), "blocked/games") << "another filter's bypass";
    configure(allow_news + block, false, "", "false");
    EXPECT_EQ(verdict("games.test"), "-/") << "switched off";
    configure(entry("block", {{"comment", "off"}, {"categories", "games"}, {"enabled", "false"}}));
    EXPECT_EQ(verdict("games.test"), "-/") << "a disabled entry";
}

TEST_F(UrlBlacklistSectionTest, BlockedRequestIsAnsweredAndRecorded) {
    TemplateSection templates;
    template_section = &templates;
    urlbl_section = section.get();
    bool registered = false;
    // The request check must be registered in the processor table as a reqcheck, not only exist as
    // a function.
    for (const Processor &p : processors.entries())
        registered |= p.fn == urlbl_reqcheck && p.kind == processor_kind::reqcheck;
    EXPECT_TRUE(registered);
    configure(entry("block", {{"categories", "games"}}));
    // configure alone reads no lists; categories stay empty until load().
    EXPECT_EQ(section->list_get()->categories().size(), 0u) << "nothing is read before load()";
    section->load();

    struct Case {
        const char *host;
        const char *entry_template;
        const char *section_template;
        const char *sent; // the X-Template line, "" when the request goes on
    } cases[] = {
        {"other.test", "", "", ""},
        {"korvane", "", "", ""}, // the interface is exempt
        {"games.test", "", "", "blacklisted"},
        {"games.test", "", "blocked", "blocked"},
        {"games.test", "nocache", "blocked", "nocache"},
    };
    for (const Case &c : cases) {
        configure(entry("block", {{"categories", "games"}, {"template", c.entry_template}}), false,
                  c.section_template);
        FilterConnection r(c.host, "/x");
        r.c.variables["REASON"] = "earlier";
        Client client(&r.c);
        // Unlike mime_check, urlbl_reqcheck returns 1 when it answered the client and 0 when the
        // request goes on.
        EXPECT_EQ(urlbl_reqcheck(&r.c, nullptr), c.sent[0] ? 1 : 0) << c.host;
        std::string answer = client.received();
        if (!c.sent[0]) {
            EXPECT_EQ(answer, "") << c.host;
            EXPECT_EQ(r.c.log.filter_name, "-");
            continue;
        }
        // A refusal, not the page asked for; the record counts the page's bytes.
        EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n") << answer;
        // The log size is the page body: the bytes after the blank line ending the headers.
        EXPECT_EQ(r.c.log.size, answer.size() - answer.find("\r\n\r\n") - 4);
        EXPECT_NE(answer.find(std::string("X-Template: ") + c.sent + "\r\n"), std::string::npos) << answer;
        EXPECT_EQ(r.c.log.filter_name, "urlbl");
        EXPECT_EQ(r.c.log.filtering_reason, "games");
        EXPECT_EQ(r.c.log.cachecode_value(), cache_code::TCP_DENIED);
        EXPECT_EQ(r.c.log.status, 403);
        EXPECT_EQ(r.c.variables["FILTER"], "URL BlackList");
        // Blocking clears REASON rather than keeping the "earlier" value seeded above.
        EXPECT_EQ(r.c.variables["REASON"], "") << "an earlier filter's reason is not shown";
    }
    // Reset the globals so no later test reaches these locals through them.
    urlbl_section = nullptr;
    template_section = nullptr;
}

TEST(UrlBlacklistPage, SearchFormAndResultsAreEscapedAndBounded) {
    UrlBlacklist list;
    list.categories_set({"a<b", "many", "other"});
    // A category name holding "<" and a domain holding a quote make every place the page prints
    // them show whether it escapes.
    list.add_text("a<b", "x\"y.test\nplain.test\n", false, "a<b/domains");
    list.add_text("a<b", "paths.test/<p>\npaths.test/q\nplain.test/hidden\n", true, "a<b/urls");
    std::string many;
    // 10001 domains, one more than the page shows.
    for (int i = 0; i < 10001; i++)
        many += "d" + std::to_string(100000 + i) + ".test\n";
    list.add_text("many", many, false, "many/domains");
    list.add_text("other", "other.test\n", false, "other/domains");
    list.finish();

    std::string first;
    // No arguments: the form lists every category checked and no result table is drawn.
    urlbl_search_page(first, list, CGIMap(""));
    EXPECT_NE(first.find("<input type=\"checkbox\" name=\"a&lt;b\" checked>"), std::string::npos) << first;
    EXPECT_NE(first.find("<input type=\"checkbox\" name=\"other\" checked>"), std::string::npos);
    EXPECT_EQ(first.find("<table class=\"list\">"), std::string::npos) << "no search yet, no results";

    struct Case {
        const char *args;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"show=true&a%3Cb=on&domain=%22%3E%3Cscript%3E",
         {"value=\"&quot;&gt;&lt;script&gt;\"", "name=\"a&lt;b\" checked>", "name=\"other\">"},
         {"<script>", "<td>plain.test</td>"}},
        {"show=true&a%3Cb=on",
         {"<td>a&lt;b</td><td>paths.test</td><td>/&lt;p&gt;</td></tr>\n<tr class=\"listodd\"><td>a&lt;b</td><td>paths.test</td><td>/q</td>",
          "<td>plain.test</td><td>/</td>", "<td>x&quot;y.test</td><td>/</td>"},
         {"other.test", "only the first", "/hidden"}},
        {"show=true&a%3Cb=on&file=%5E%2Fq", {"<td>/q</td>"}, {"/&lt;p&gt;", "x&quot;y.test"}},
        {"show=true&a%3Cb=on&domain=%5Ex&file=%5E%2F%24", {"x&quot;y.test"}, {"plain.test"}},
        {"show=true&other=on&domain=(unclosed", {"<td>other.test</td>"}, {}},
        {"show=true&many=on&other=on",
         {"<td>d109999.test</td>", "only the first 10000 are shown"},
         {"d110000.test", "<td>other.test</td>"}},
    };
    // domain and file are regular expressions over the listed entries; an unclosed pattern still
    // lets results show. Only checked categories appear; plain.test, listed whole, shows as "/"
    // and its "/hidden" path row does not appear. Results stop after the first 10000 rows, at
    // d109999.test, so d110000.test and other.test are left out.
    for (const Case &c : cases) {
        std::string page;
        urlbl_search_page(page, list, CGIMap(c.args));
        for (const std::string &text : c.present)
            EXPECT_NE(page.find(text), std::string::npos) << c.args << ": " << text;
        for (const std::string &text : c.absent)
            EXPECT_EQ(page.find(text), std::string::npos) << c.args << ": " << text;
    }
}
