/*
 * Tests the template layer: the @NAME@ variable pass, header lines turned into variables, reason
 * phrases and error page names, template name checks, the built-in page table, the configured
 * templates section, and the sending of pages and refusals to a client. Small helpers run text
 * through variables_parse in a Filebuf and read built-in page bodies. TemplateSectionTest loads a
 * generated templates section into a temporary directory and renders pages through section->get.
 * TemplateSendTest splits what a client received into head and body. Tests that call answer_page
 * or answer_block point the global template_section at the fixture's section and put the old
 * pointer back at their end.
 */
#include "app/sections.h"
#include "http/header.h"
#include "logging/logentry.h"
#include "runtime/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/templates.h"
#include "runtime/settings.h"
#include "client_support.h"
#include "config_builder.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// Copies the text into a Filebuf, runs the variable pass on it in place, and returns the result;
// an empty buffer may have no data pointer, so that case reads as "".
std::string parsed(TemplateVariables &variables, const std::string &text, bool html) {
    Filebuf buffer;
    buffer.Add(text.data(), text.size());
    variables_parse(variables, &buffer, html);
    return std::string(buffer.data() ? buffer.data() : "", buffer.len());
}

// A negative length marks a NUL-terminated text page, measured with strlen; binary pages carry
// their byte count, for example 43 for tinygif.
std::string body_of(const PAGE *page) {
    return std::string(page->body, page->length < 0 ? std::strlen(page->body) : std::size_t(page->length));
}

// The next search starts one byte after the last match, so overlapping matches count: "@@@" holds
// "@@" twice.
std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

} // namespace

// ---- variables ----------------------------------------------------------------------------------

TEST(TemplateVariables, ReplacesPresentDropsAbsentAndHalvesDoubleAt) {
    // 63 bytes is the name limit. "@" plus 62 n plus "@tail" closes in time, and the unknown name
    // drops to leave "tail". "@" plus 63 n plus "XYZ" finds no closing at sign, and the X goes
    // too, leaving "YZ".
    const std::string name63(63, 'n');
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"@URL@ is blocked", "http://a.example/x is blocked"},
        {"mail@@example.com", "mail@example.com"},
        {"[@MISSING@]", "[]"},
        {"[@EMPTY@]", "[]"},
        {"@A@@B@", "12"},
        {"@@@A@", "@1"},
        {"no variables", "no variables"},
        {"", ""},
        {"end@", "end"},
        {"x@unclosed", "x"},
        // A name is looked for within 63 bytes; an unclosed one also swallows the byte after them.
        {"@" + name63.substr(1) + "@tail", "tail"},
        {"@" + name63 + "XYZ", "YZ"},
    };
    // A fresh map for each case, because the pass adds every absent name it meets, as the lines
    // below show.
    for (const Case &c : cases) {
        TemplateVariables variables{{"URL", "http://a.example/x"}, {"EMPTY", ""}, {"A", "1"}, {"B", "2"}};
        EXPECT_EQ(parsed(variables, c.text, false), c.expected) << c.text;
    }
    // An empty map here, so the only entry afterwards is the one the pass added.
    TemplateVariables variables;
    parsed(variables, "@MISSING@", false);
    ASSERT_EQ(variables.count("MISSING"), 1u) << "an absent name enters the map";
    EXPECT_EQ(variables["MISSING"], "");
}

// In HTML all five of & < > " ' are turned into entities. In plain text the value goes in exactly
// as it is.
TEST(TemplateVariables, ValuesAreHtmlEscapedOnlyInHtml) {
    TemplateVariables variables{{"URL", "http://x/<script>alert(\"1\")</script>?a=1&b='2'"}};
    EXPECT_EQ(parsed(variables, "<p>@URL@</p>", true),
              "<p>http://x/&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;?a=1&amp;b=&#39;2&#39;</p>");
    EXPECT_EQ(parsed(variables, "<p>@URL@</p>", false),
              "<p>http://x/<script>alert(\"1\")</script>?a=1&b='2'</p>");

    // Only a type that is text/html in any letter case, ending there or followed by a space or
    // ';', counts as HTML; "text/htmlx", XHTML and null do not.
    struct Case {
        const char *mime;
        bool html;
    } mimes[] = {
        {"text/html", true},
        {"TEXT/HTML; charset=utf-8", true},
        {"text/html ;q", true},
        {"text/htmlx", false},
        {"text/plain", false},
        {"application/xhtml+xml", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &m : mimes)
        EXPECT_EQ(template_mime_is_html(m.mime), m.html) << (m.mime ? m.mime : "null");
}

// The 2000-byte name checks that a name is cut to 1023 bytes. The two X-Dup lines differ only in
// case and fold into one key.
TEST(TemplateVariables, HeaderLinesBecomeLowerCaseVariables) {
    CONNECTION_T c;
    std::string long_name(2000, 'N');
    std::vector<HTTP_HEADER> lines = {
        {true, "Host", "a.example"}, {true, "User-Agent", "UA/1"}, {true, "X-Dup", "first"},
        {false, "x-DUP", "second"},  {true, long_name, "long"},
    };
    // Each line becomes "CLIENT[name]" with the name in lower case, so the map ends with four keys
    // from five lines.
    header_variables(&c, "CLIENT", lines);
    EXPECT_EQ(c.variables["CLIENT[host]"], "a.example");
    EXPECT_EQ(c.variables["CLIENT[user-agent]"], "UA/1");
    EXPECT_EQ(c.variables["CLIENT[x-dup]"], "second") << "a later line replaces the value";
    EXPECT_EQ(c.variables["CLIENT[" + std::string(1023, 'n') + "]"], "long");
    EXPECT_EQ(c.variables.size(), 4u);
    std::string page = "UA: @CLIENT[user-agent]@";
    // The bracketed key works as a variable name inside a page.
    EXPECT_EQ(parsed(c.variables, page, false), "UA: UA/1");
}

// ---- codes and names ----------------------------------------------------------------------------

TEST(TemplateCodes, ReasonPhrasesAndErrorPages) {
    // Some codes use the proxy's own wording, such as 301, 500, 502 and 503. Codes outside the
    // table, such as 418, 299, 0 and -1, give "Unknown".
    struct Phrase {
        int status;
        const char *text;
    } phrases[] = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Document Moved"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {407, "Proxy Authentication Required"},
        {500, "Internal Error"},
        {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"},
        {503, "Connection Failed"},
        {530, "Login incorrect"},
        // Relayed statuses read as registered, not as "Unknown".
        {100, "Continue"},
        {206, "Partial Content"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {418, "Unknown"},
        {299, "Unknown"},
        {0, "Unknown"},
        {-1, "Unknown"},
    };
    for (const Phrase &p : phrases)
        EXPECT_STREQ(code_to_error(p.status), p.text) << p.status;

    // Negative error codes from -5 to -2 name their pages. Zero, -1 and anything out of range,
    // such as -6, fall back to "unknown".
    struct Page {
        int code;
        const char *name;
    } pages[] = {{-5, "badcertificate"}, {-4, "badauth"}, {-3, "nodns"},  {-2, "noconnect"},
                 {-1, "unknown"},        {0, "unknown"},  {-6, "unknown"}};
    for (const Page &p : pages) {
        EXPECT_STREQ(error_to_template(p.code), p.name) << p.code;
        // Checks that each name error_to_template can return has an entry in the built-in table.
        EXPECT_NE(page_find(error_to_template(p.code)), nullptr) << "every error page is built in";
    }
}

// Only ASCII letters, digits, dot, underscore and dash are accepted, so separators, spaces, CR/LF,
// percent escapes and UTF-8 bytes are rejected, as are empty and null names.
TEST(TemplateNames, OnlyLettersDigitsDotUnderscoreDash) {
    struct Case {
        const char *name;
        bool valid;
    } cases[] = {
        {"blocked", true},   {"proxy.pac", true},
        {"My_Page-2", true}, {"../etc/passwd", false},
        {"a/b", false},      {"/etc/passwd", false},
        {"a b", false},      {"x\r\nSet-Cookie", false},
        {"a%2fb", false},    {"", false},
        {nullptr, false},    {"caf\xc3\xa9", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(template_name_valid(c.name), c.valid) << (c.name ? c.name : "null");
    // The length limit is inclusive: TEMPLATE_NAME_MAX bytes pass and one more byte fails.
    EXPECT_TRUE(template_name_valid(std::string(TEMPLATE_NAME_MAX, 'a').c_str()));
    EXPECT_FALSE(template_name_valid(std::string(TEMPLATE_NAME_MAX + 1, 'a').c_str()));
}

// ---- the built-in table -------------------------------------------------------------------------

TEST(TemplatePages, EmbeddedSharedPagesReadAsTheVariablePassLeavesThem) {
    // The style sheet is stored with a single at sign in "@media" and no "@@". It is embedded into
    // pages as stored, without going through the variable pass.
    std::string css = page_text("interface.css");
    EXPECT_NE(css.find("\n@media (max-width:480px)"), std::string::npos) << "pages embed it without the pass";
    EXPECT_EQ(css.find("@@"), std::string::npos);
    // page_text returns the full byte count of a binary page even where it holds NUL bytes, and ""
    // for a name that is not in the table.
    EXPECT_EQ(page_text("tinygif").size(), 43u) << "binary pages keep their length";
    EXPECT_EQ(page_text("no-such-page"), "");
}

// Each binary page must be marked as not parsed and keep its exact length, so the variable pass
// never touches its bytes.
TEST(TemplatePages, BinaryPagesHaveTheirSizesAndFormats) {
    struct Case {
        const char *name;
        int length;
        const char *magic;
        const char *mime;
    } cases[] = {
        {"tinygif", 43, "GIF89a", "image/gif"},
        {"checkeredgif", 64, "GIF89a", "image/gif"},
        {"uparrow", 96, "GIF89a", "image/gif"},
        {"downarrow", 97, "GIF89a", "image/gif"},
        {"tinyswf", 327, "FWS", "application/x-shockwave"},
        {"empty", 0, "", "text/plain"},
    };
    for (const Case &c : cases) {
        const PAGE *page = page_find(c.name);
        ASSERT_NE(page, nullptr) << c.name;
        EXPECT_EQ(page->length, c.length) << c.name;
        EXPECT_EQ(page->parse, 0) << c.name;
        EXPECT_STREQ(page->mime, c.mime) << c.name;
        std::string body = body_of(page);
        EXPECT_EQ(body.compare(0, std::strlen(c.magic), c.magic), 0) << c.name;
        // A GIF ends with the trailer byte 0x3B, which is ';'.
        if (body.size() > 0 && c.magic[0] == 'G') {
            EXPECT_EQ(body.back(), ';') << c.name << ": a GIF ends with its trailer";
        }
    }
    // The Flash header states the file's own length.
    std::string swf = body_of(page_find("tinyswf"));
    // Bytes 4 to 7 of an SWF header hold the file length, little-endian. Only the low two bytes
    // are checked, which is enough since 327 is below 65536.
    EXPECT_EQ(std::uint8_t(swf[4]) | std::uint8_t(swf[5]) << 8, 327);
    for (const char *logo : {"logo", "logo1"})
        EXPECT_NE(body_of(page_find(logo)).find("<svg"), std::string::npos) << logo;
    // Lookup ignores letter case, and "error" is not a page name.
    EXPECT_EQ(page_find("BLOCKED"), page_find("blocked")) << "letter case is ignored";
    EXPECT_EQ(page_find("error"), nullptr);
}

// ---- the section --------------------------------------------------------------------------------

namespace {

// One entry of the templates section, in field order.
struct Entry {
    // The designated initializers in the tests must name the fields in this declaration order, as
    // C++ requires.
    const char *name;
    const char *file;
    // An empty list matches any profile: the guest connection below gets the entry that has no
    // profiles.
    const char *profiles = "";
    const char *mime = "text/html";
    // Zero leaves the caller's status alone; any other value replaces it, as 451 does in the
    // profile test.
    int status = 0;
    int suppress = 0;
    bool enabled = true;
    bool parse = true;
};

// The first list names every attribute of a page entry. This helper gives no value to comment or
// ldapprofiles.
std::string xml(const Entry &e) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return config_entry("page",
                        {"enabled", "comment", "ldapprofiles", "profiles", "name", "file", "mime", "status",
                         "suppress", "parse"},
                        {{"enabled", flag(e.enabled)},
                         {"profiles", e.profiles},
                         {"name", e.name},
                         {"file", e.file},
                         {"mime", e.mime},
                         {"status", std::to_string(e.status)},
                         {"suppress", std::to_string(e.suppress)},
                         {"parse", flag(e.parse)}});
}

// Each test gets new settings, the shipped schema, a new section and a connection with a client
// address. An ASSERT failing in SetUp ends the test before the body runs.
class TemplateSectionTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<TemplateSection>();
        c.client_ip = "192.0.2.7";
    }
    // The directory element comes before the page entries. Relative file names resolve against it,
    // while an absolute path, like the plain page's, is used as given.
    void load(const std::string &directory, const std::vector<Entry> &entries) {
        std::string text = config_element("directory", directory);
        for (const Entry &e : entries)
            text += xml(e);
        // The test expects config_load_sections to return 1 for the whole templates element, read
        // from c.xml in the temporary directory.
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_element("templates", text)), 1);
    }
    // "<null>" stands for no page, which keeps it apart from a page whose body is empty.
    std::string render(const char *name, int *status = nullptr) {
        std::unique_ptr<TemplatePage> page = section->get(&c, name, status);
        return page ? std::string(page->body.data() ? page->body.data() : "", page->body.len()) : "<null>";
    }

    // Holds both the configuration file and the template files that the entries name.
    TempDir dir;
    std::unique_ptr<TemplateSection> section;
    // The connection whose variables fill the pages and whose profiles choose among entries.
    CONNECTION_T c;
};

} // namespace

// Every variable the built-in HTML pages use gets a value here, so any at sign left in a page
// comes from a broken variable, not from a missing value.
TEST_F(TemplateSectionTest, HtmlPagesCarryTheirTextsInTheSharedFrame) {
    c.variables = {{"URL", "http://h.example/f.txt"},
                   {"HTTP_HOST", "h.example"},
                   {"HTTP_PORT", "8080"},
                   {"HTTP_FILE", "/f.txt"},
                   {"HTTP_PROTO", "ftp"},
                   {"TLS_ERROR", "certificate has expired"},
                   {"CATEGORY", "gambling"},
                   {"AVSCANNER", "clamd"},
                   {"VIRUSNAME", "EICAR"},
                   {"DOWNLOADLIMIT", "1000"},
                   {"UPLOADLIMIT", "2000"},
                   {"IMAGESCORE", "90"},
                   {"IMAGETHRESHOLD", "50"},
                   {"TRANSFERRED", "10"},
                   {"SIZE", "20"},
                   {"USERNAME", "alice"},
                   {"PASSCOUNT", "2"}};
    struct Case {
        const char *name, *title;
        std::vector<std::string> texts;
    } cases[] = {
        {"unknown", "Error", {">Error<"}},
        {"badrequest", "Bad Request", {">Bad Request<"}},
        {"longurl", "Address too long", {">Address too long<", "8192 bytes"}},
        {"badresponse", "Bad Response", {">Bad Response<"}},
        {"undecodable", "Page not checked", {"http://h.example/f.txt could not be checked"}},
        {"nodns", "DNS Lookup failed", {"DNS Lookup for h.example failed"}},
        {"nofile", "File not found", {"/f.txt not found"}},
        {"nocache", "Cache file not found", {"http://h.example/f.txt not found"}},
        {"noconnect", "Connection failed", {"Connection to h.example:8080 failed"}},
        {"blocked", "Page Blocked", {"http://h.example/f.txt is blocked"}},
        {"blacklisted",
         "Page blacklisted",
         {"http://h.example/f.txt is in the blacklisted gambling category"}},
        {"virus",
         "Virus",
         {"clamd detected:", "color=\"red\">EICAR</font>", "<br>in<br>http://h.example/f.txt"}},
        {"badprotocol", "Protocol not implemented", {">Protocol not implemented<"}},
        {"noaccess", "Access denied", {">Access denied<"}},
        {"badcertificate",
         "Certificate refused",
         {"The certificate of h.example was refused: certificate has expired"}},
        {"password", "Password cache", {">2 records for alice flushed from the password cache<"}},
        {"badauth",
         "Authentication Required for ftp://h.example:8080/f.txt",
         {"Site h.example:8080 requires Authentication",
          "Please Enter Your Valid Credentials for h.example:8080", "Connect to ftp://h.example:8080",
          "The Username and Password will not be Stored on the Korvane servers"}},
        {"downloadlimit",
         "Download transfer limit exceeded",
         {"You have exceeded your download limit of 1000 bytes"}},
        {"uploadlimit",
         "Upload transfer limit exceeded",
         {"You have exceeded your upload limit of 2000 bytes"}},
        {"maxrequests", "Request limit exceeded", {">Request limit exceeded<"}},
        {"imgfilter",
         "Possible pornographic image",
         {"Possible porn detected, scored 90 with a threshold of 50"}},
        {"downloading",
         "Download in progress",
         {"content=\"1;URL=http://h.example/f.txt\"", "Transferred 10 of 20 bytes"}},
    };
    // The style sheet as the variable pass leaves it: "@@" (its "@media" rule) becomes "@".
    std::string style = body_of(page_find("interface.css"));
    // Removes one at sign from each "@@". The next search starts past the remaining sign, so
    // "@@@@" becomes "@@", just as the variable pass turns it.
    for (std::size_t at = style.find("@@"); at != std::string::npos; at = style.find("@@", at + 1))
        style.erase(at, 1);
    // Each page must start with this doctype, declare UTF-8, embed the processed style sheet,
    // carry its title and the header and dialog classes, and end with "</body></html>\n", which is
    // 15 bytes.
    const std::string doctype = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">";
    for (const Case &k : cases) {
        std::string page = render(k.name);
        EXPECT_EQ(page.rfind(doctype, 0), 0u) << k.name;
        EXPECT_NE(page.find("content=\"text/html; charset=utf-8\""), std::string::npos) << k.name;
        EXPECT_NE(page.find(style), std::string::npos)
            << k.name << ": the style sheet must survive the variable pass";
        EXPECT_NE(page.find(std::string("<title>") + k.title + "</title>"), std::string::npos) << k.name;
        EXPECT_NE(page.find("class=\"header\""), std::string::npos) << k.name;
        EXPECT_NE(page.find("class=\"centerdialog\""), std::string::npos) << k.name;
        for (const std::string &text : k.texts)
            EXPECT_NE(page.find(text), std::string::npos) << k.name << ": " << text;
        EXPECT_EQ(page.substr(page.size() - 15), "</body></html>\n") << k.name;
        // Besides the style sheet's, only the credentials script keeps an at sign (the one between
        // password and host): any other would be the rest of a broken variable.
        EXPECT_EQ(count_of(page, "@") - count_of(style, "@"), std::strcmp(k.name, "badauth") == 0 ? 1u : 0u)
            << k.name;
    }
    // PAGES ends at an entry with a null name. A new HTML built-in page with no case in the list
    // above fails here.
    for (const PAGE *p = PAGES; p->name; p++) {
        if (template_mime_is_html(p->mime)) {
            EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                                    [p](const Case &k) { return std::strcmp(k.name, p->name) == 0; }))
                << p->name << " has no case above";
        }
    }
}

// Hostile host and path values test escaping: the host tries to close its attribute and start a
// script, and the path tries to break out of a quoted script string.
TEST_F(TemplateSectionTest, CredentialsPageKeepsValuesOutOfScript) {
    c.variables = {{"HTTP_PROTO", "ftp"},
                   {"HTTP_HOST", "h.example\"><script>alert(1)</script>"},
                   {"HTTP_PORT", "21"},
                   {"HTTP_FILE", "/';alert(2);'"}};
    std::string page = render("badauth");
    // Uses the last script element in the page, since that is the credentials script.
    std::size_t script = page.rfind("<script");
    ASSERT_NE(script, std::string::npos);
    std::string code = page.substr(script, page.find("</script>", script) - script);
    // No alert means neither value reached the script's code.
    EXPECT_EQ(code.find("alert"), std::string::npos) << code;
    EXPECT_NE(code.find("'@'"), std::string::npos) << "the doubled at sign leaves one";
    EXPECT_EQ(count_of(page, "<script"), 1u) << "no script element came from a value";
    // In attribute values the same values appear with their quotes and angle brackets escaped.
    EXPECT_NE(page.find("name=\"host\" value=\"h.example&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
              std::string::npos);
    EXPECT_NE(page.find("name=\"path\" value=\"/&#39;;alert(2);&#39;\""), std::string::npos);
}

// The PAC type is not HTML, so INTERFACE and PORT go into the script without escaping, and the
// whole body is checked byte for byte.
TEST_F(TemplateSectionTest, ProxyAutoConfigurationIsARawScript) {
    c.variables = {{"INTERFACE", "10.1.2.3"}, {"PORT", "8080"}};
    std::unique_ptr<TemplatePage> page = section->get(&c, "proxy.pac", nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->mime, "application/x-ns-proxy-autoconfig");
    EXPECT_EQ(std::string(page->body.data(), page->body.len()),
              "function FindProxyForURL(url, host)\n{\n    return \"PROXY 10.1.2.3:8080;DIRECT\";\n}\n");
}

// Entry order matters: the disabled staff entry comes first, so a staff connection reaching
// staff.html proves disabled entries are skipped. The entry with no profiles catches everyone
// else.
TEST_F(TemplateSectionTest, FileTemplatesChosenByNameAndProfile) {
    TempDir elsewhere;
    write_file(dir.file("staff.html"), "staff @URL@");
    write_file(dir.file("all.html"), "all @URL@");
    write_file(dir.file("raw.html"), "raw @URL@");
    write_file(elsewhere.file("plain.txt"), "plain @URL@");
    // One byte over TEMPLATE_FILE_MAX; like the missing file and the directory used as a file, the
    // entry yields no page and its path is logged.
    write_file(dir.file("big.html"), std::string(TEMPLATE_FILE_MAX + 1, 'b'));
    mkdir(dir.file("sub").c_str(), 0700);
    const std::string plain = elsewhere.file("plain.txt");
    LogCapture log;
    load(dir.path(), {
                         {.name = "custom", .file = "all.html", .profiles = "staff", .enabled = false},
                         {.name = "custom", .file = "staff.html", .profiles = "staff", .status = 451},
                         {.name = "custom", .file = "all.html"},
                         {.name = "blocked", .file = "all.html"},
                         {.name = "plain", .file = plain.c_str(), .mime = ""},
                         {.name = "noparse", .file = "raw.html", .parse = false},
                         {.name = "hush", .file = "all.html", .suppress = 1},
                         {.name = "nopath", .file = ""},
                         {.name = "gone", .file = "missing.html"},
                         {.name = "big", .file = "big.html"},
                         {.name = "folder", .file = "sub"},
                     });
    // status starts each case at -1, so -1 after the call means the entry kept the caller's
    // status. Only the staff custom entry sets one, 451.
    struct Case {
        const char *profiles, *name, *body;
        int status;
    } cases[] = {
        {"staff", "custom", "staff http://x/?a&lt;b", 451},
        {"guest", "CUSTOM", "all http://x/?a&lt;b", -1},
        {"guest", "plain", "plain http://x/?a<b", -1},
        {"guest", "noparse", "raw @URL@", -1},
        {"guest", "hush", "<null>", -1},
        {"guest", "nopath", "<null>", -1},
        {"guest", "gone", "<null>", -1},
        {"guest", "big", "<null>", -1},
        {"guest", "folder", "<null>", -1},
        {"guest", "nosuch", "<null>", -1},
        {"guest", "../all.html", "<null>", -1},
    };
    for (const Case &k : cases) {
        // The profiles string is split on commas into the connection's profile list.
        c.profiles = StringList(k.profiles, ',');
        c.variables = {{"URL", "http://x/?a<b"}};
        int status = -1;
        EXPECT_EQ(render(k.name, &status), k.body) << k.profiles << " " << k.name;
        EXPECT_EQ(status, k.status) << k.profiles << " " << k.name;
    }
    // The file entry for "blocked" is ignored. It is entry 3 counting from zero, after the three
    // custom entries, which is the number the log line gives.
    std::string blocked = render("blocked");
    EXPECT_NE(blocked.find("<title>Page Blocked</title>"), std::string::npos)
        << "the built-in page always wins";
    // The entry with an empty type keeps that empty type on the page; the sending test shows it
    // going out as text/plain.
    std::unique_ptr<TemplatePage> untyped = section->get(&c, "plain", nullptr);
    ASSERT_NE(untyped, nullptr);
    EXPECT_EQ(untyped->mime, "");
    std::string logged = log.text();
    for (const char *file : {"missing.html", "big.html", "sub"})
        EXPECT_NE(logged.find(dir.file(file)), std::string::npos) << file << "\n" << logged;
    EXPECT_NE(logged.find("entry 3: \"blocked\" is a built-in page"), std::string::npos) << logged;
}

// ---- sending ------------------------------------------------------------------------------------

namespace {

// result starts at -1 until the sender's return value replaces it.
struct Reply {
    int result = -1;
    std::string head, body;
};

// Builds on the section fixture, so tests can load entries before sending.
class TemplateSendTest : public TemplateSectionTest {
protected:
    // Sends the template to a fresh client and reads what the client got.
    Reply exchange(const char *name, int status) {
        // Wraps TemplateSection::send so both overloads read the reply the same way.
        return exchange([&] { return section->send(name, &c, status); });
    }
    // The same around any sender of pages.
    Reply exchange(const std::function<int()> &send) {
        // The Client is created around the connection before the sender runs; afterwards
        // client.received() gives the bytes that the sender wrote.
        Client client(&c);
        Reply r;
        r.result = send();
        std::string all = client.received();
        // The head keeps its closing blank line. Without one, everything counts as head and the
        // body is empty.
        std::size_t end = all.find("\r\n\r\n");
        r.head = all.substr(0, end == std::string::npos ? all.size() : end + 4);
        r.body = end == std::string::npos ? "" : all.substr(end + 4);
        return r;
    }
};

} // namespace

// Keep-alive is set first, to show that a page which is found leaves it at 1.
TEST_F(TemplateSendTest, PageGoesOutWithHeadersAndLogRecord) {
    c.keepalive_client = 1;
    c.variables = {{"URL", "http://h.example/<x>"}, {"FILTER", "url-filtering"}, {"REASON", "host"}};
    Reply r = exchange("blocked", 403);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 403 ", 0), 0u) << r.head;
    for (const char *line : {"\r\nContent-Type: text/html\r\n", "\r\nX-Template: blocked\r\n",
                             "\r\nCache-Control: no-cache\r\n", "\r\nX-Content-Type-Options: nosniff\r\n"})
        EXPECT_NE(r.head.find(line), std::string::npos) << line << r.head;
    // Content-Length must equal the number of body bytes that were actually read.
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos)
        << r.head;
    EXPECT_NE(r.body.find("http://h.example/&lt;x&gt; is blocked"), std::string::npos);
    EXPECT_NE(r.body.find("<td>url-filtering</td>"), std::string::npos);
    EXPECT_EQ(c.log.status, 403);
    // The record gets the sent body size, the 403 status, the peer name, the type and the
    // TCP_MISS/DIRECT codes.
    EXPECT_EQ(c.log.size, r.body.size());
    EXPECT_EQ(c.log.peer, "korvane");
    EXPECT_EQ(c.log.mime, "text/html");
    EXPECT_STREQ(c.log.cachecode(), "TCP_MISS");
    EXPECT_STREQ(c.log.peercode(), "DIRECT");
    // Sending a page does not install a response on the connection.
    EXPECT_EQ(c.response, nullptr) << "the connection's response is what it was";
    EXPECT_EQ(c.keepalive_client, 1) << "a page that was found leaves keep-alive alone";
}

// A HEAD request still announces the full length but gets no body bytes, and the record's size
// stays 0.
TEST_F(TemplateSendTest, HeadGetsTheHeadersWithoutBody) {
    c.flags |= CONN_HEAD;
    c.variables = {{"INTERFACE", "10.1.2.3"}, {"PORT", "8080"}};
    Reply r = exchange("proxy.pac", 200);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200 ", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos);
    std::size_t script = std::strlen(page_find("proxy.pac")->body) - std::strlen("@INTERFACE@:@PORT@") +
                         std::strlen("10.1.2.3:8080");
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(script) + "\r\n"), std::string::npos)
        << r.head;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(c.log.size, 0u) << "the record counts the bytes sent";
}

// The entry's 403 replaces the caller's 200. An entry with an empty type goes out as text/plain.
TEST_F(TemplateSendTest, EntryStatusAndTypeWin) {
    write_file(dir.file("custom.txt"), "custom page");
    load(dir.path(), {{.name = "custom", .file = "custom.txt", .mime = "", .status = 403}});
    Reply r = exchange("custom", 200);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 403 ", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "custom page");
}

TEST_F(TemplateSendTest, WithoutAPageNothingIsSentUnlessTheCallerMustAnswer) {
    // One entry is suppressed and one points at a missing file; neither gives a page.
    load(dir.path(),
         {{.name = "hush", .file = "x.html", .suppress = 1}, {.name = "gone", .file = "missing.html"}});
    // answer_page reads the global section, so the test points it at its own section and restores
    // the old pointer at the end.
    TemplateSection *global = template_section;
    template_section = section.get();
    // Covers a name that is absent, "error", the suppressed and missing entries, and two invalid
    // names, one holding a header injection.
    for (const char *name : {"nosuch", "error", "hush", "gone", "../../etc/passwd", "a\r\nSet-Cookie: x=1"}) {
        // A probe for a page that is not there leaves no trace.
        c.keepalive_client = 1;
        // Flags are cleared on each pass, so nothing from the last exchange carries over.
        c.flags = 0;
        Reply r = exchange(name, 503);
        EXPECT_EQ(r.result, 0) << name;
        EXPECT_EQ(r.head + r.body, "") << name;
        EXPECT_EQ(c.keepalive_client, 1) << name;

        // A refusal still answers: the "unknown" page with the status, and the connection closes.
        r = exchange([&] { return answer_page(&c, name, 503); });
        // answer_page still returns 0 without the named page, but it sends the "unknown" page with
        // the given status and turns keep-alive off.
        EXPECT_EQ(r.result, 0) << name;
        EXPECT_EQ(r.head.rfind("HTTP/1.1 503 Connection Failed\r\n", 0), 0u) << name << "\n" << r.head;
        EXPECT_NE(r.head.find("\r\nX-Template: unknown\r\n"), std::string::npos) << name << "\n" << r.head;
        EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << name << "\n" << r.head;
        EXPECT_NE(r.body.find("<title>Error</title>"), std::string::npos) << name;
        EXPECT_EQ(c.keepalive_client, 0) << name;
    }
    c.keepalive_client = 1;
    // For a page that exists, answer_page returns 1 and keep-alive stays on.
    Reply found = exchange([&] { return answer_page(&c, "noaccess", 200); });
    EXPECT_EQ(found.result, 1);
    EXPECT_NE(found.head.find("\r\nX-Template: noaccess\r\n"), std::string::npos) << found.head;
    EXPECT_EQ(c.keepalive_client, 1) << "a page that was found leaves keep-alive alone";
    template_section = global;
}

// A detached client gets no bytes, and the send returns 0.
TEST_F(TemplateSendTest, DetachedClientGetsNothing) {
    c.flags |= CONN_DETACHED;
    Reply r = exchange("blocked", 403);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.head + r.body, "");
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(TemplateSendTest, BlockSetsPageVariablesStatusAndRecordInOnePlace) {
    // The page shows FILTER and REASON between brackets, so any value left over from earlier would
    // show in the body.
    write_file(dir.file("own.txt"), "[@FILTER@|@REASON@]");
    load(dir.path(), {{.name = "own", .file = "own.txt", .mime = "text/plain"},
                      {.name = "legal", .file = "own.txt", .mime = "text/plain", .status = 451}});
    TemplateSection *global = template_section;
    template_section = section.get();
    struct Case {
        Block block;
        const char *head;   // the start of what the client got
        const char *body;   // "" when not checked
        int status;         // in the record
        const char *filter; // the record's filter_name
        bool closes;
    } cases[] = {
        // An earlier filter's REASON never shows beside this block's FILTER.
        {{"own", "x", "URL Filter", nullptr, "url-filter", "-"}, "HTTP/1.1 403 ", "[URL Filter|]", 403,
         "url-filter", false},
        {{"own", "x", "MiMe Filter", "image/png", "mime-filter", "image/png"}, "HTTP/1.1 403 ",
         "[MiMe Filter|image/png]", 403, "mime-filter", false},
        {{"own", "x", nullptr, nullptr, nullptr, nullptr}, "HTTP/1.1 403 ", "[|]", 403, "earlier", false},
        // The page's own entry decides the status, and the record shows what went out.
        {{"legal", "x", "DNS BlackList", nullptr, "DNSBL", "192.0.2.1"}, "HTTP/1.1 451 ", "[DNS BlackList|]", 451,
         "DNSBL", false},
        // Without a page: the bare answer with the block's status.
        {{nullptr, "The request did not arrive in time.", nullptr, nullptr, "security-restrictions", "timeout", 408,
          true},
         "HTTP/1.1 408 ", "408 Request Timeout\nThe request did not arrive in time.\n", 408, "security-restrictions", true},
        {{"noaccess", "x", "Security", "CONNECT Method", "security", "CONNECT Method", 403, true},
         "HTTP/1.1 403 Forbidden\r\n", "", 403, "security", true},
    };
    // Each case starts with "earlier" in both variables and in the record's filter name, so
    // anything a block fails to replace shows up.
    for (const Case &k : cases) {
        c.keepalive_client = 1;
        c.variables = {{"FILTER", "earlier"}, {"REASON", "earlier"}};
        c.log.filter_name = "earlier";
        c.log.status = 200;
        // answer_block returns nothing that is used here; the lambda returns 1 only to fit
        // exchange.
        Reply r = exchange([&] {
            answer_block(&c, k.block);
            return 1;
        });
        std::string what = k.block.page ? k.block.page : "(bare)";
        EXPECT_EQ(r.head.rfind(k.head, 0), 0u) << what << "\n" << r.head;
        // An empty expected body means the body is not compared.
        if (k.body[0]) {
            EXPECT_EQ(r.body, k.body) << what;
        }
        // A null filter or reason leaves the variable empty and does not keep the earlier value.
        EXPECT_EQ(c.variables["FILTER"], k.block.filter ? k.block.filter : "") << what;
        EXPECT_EQ(c.variables["REASON"], k.block.reason ? k.block.reason : "") << what;
        EXPECT_EQ(c.log.status, k.status) << what;
        EXPECT_EQ(c.log.size, r.body.size()) << what;
        // The third case has no filter name, so the record keeps "earlier" even though the page
        // variables were cleared.
        EXPECT_EQ(c.log.filter_name, k.filter) << what;
        EXPECT_EQ(c.log.cachecode_value(), cache_code::TCP_DENIED) << what;
        EXPECT_EQ(c.log.peercode_value(), peer_code::DIRECT) << what;
        EXPECT_EQ(c.log.peer, "korvane") << what;
        // Only blocks that ask to close the connection turn keep-alive off.
        EXPECT_EQ(c.keepalive_client, k.closes ? 0 : 1) << what;
    }

    // A client that went away gets nothing; the record still shows the refusal's status.
    c.flags |= CONN_DETACHED;
    // The old status and size are set on purpose, so the record can be seen to change to 403 and 0
    // bytes even though nothing was sent.
    c.log.status = 200;
    c.log.size = 7;
    Reply r = exchange([&] {
        answer_block(&c, {"own", "x", "Antivirus", "Eicar", "ClamAV", "Eicar"});
        return 1;
    });
    EXPECT_EQ(r.head + r.body, "");
    EXPECT_EQ(c.log.status, 403);
    EXPECT_EQ(c.log.size, 0u);
    EXPECT_EQ(c.variables["REASON"], "Eicar");
    template_section = global;
}

// answer_block_note only fills variables and the record, so the test needs no client or section.
TEST(BlockNote, RecordsWithoutSending) {
    CONNECTION_T c;
    c.variables = {{"FILTER", "earlier"}, {"REASON", "earlier"}};
    answer_block_note(&c, {nullptr, nullptr, "access-restrictions", "Proxy Authentication Required",
                           "access-restrictions", "Proxy Authentication Required", 407});
    EXPECT_EQ(c.variables["FILTER"], "access-restrictions");
    EXPECT_EQ(c.variables["REASON"], "Proxy Authentication Required");
    EXPECT_EQ(c.log.status, 407);
    EXPECT_EQ(c.log.filter_name, "access-restrictions");
    EXPECT_EQ(c.log.filtering_reason, "Proxy Authentication Required");
    EXPECT_EQ(c.log.cachecode_value(), cache_code::TCP_DENIED);
    // A note that names a page but has no filter or reason removes both keys from the map. A null
    // filter name leaves the record's filter name unchanged.
    answer_block_note(&c, {"noaccess", nullptr, nullptr, nullptr, nullptr, nullptr, 403});
    EXPECT_EQ(c.variables.count("FILTER") + c.variables.count("REASON"), 0u) << "no page shows an earlier reason";
    EXPECT_EQ(c.log.filter_name, "access-restrictions") << "left as it was";
}
