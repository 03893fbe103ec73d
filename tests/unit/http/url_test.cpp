#include "http/url.h"
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Owned C string from the URL functions, as a std::string ("<null>" for null).
std::string take(char *text) {
    std::string out = text ? text : "<null>";
    xfree(text);
    return out;
}

struct UrlDeleter {
    void operator()(URL *url) const { url_free(url); }
};
using UrlPtr = std::unique_ptr<URL, UrlDeleter>;

std::string field(const char *text) {
    return text ? text : "<null>";
}

} // namespace

TEST(UrlParse, AcceptedUrls) {
    struct Case {
        const char *text;
        const char *user, *password, *protocol, *host, *file;
        int port;
    } cases[] = {
        {"HTTP://WWW.Example.COM", "<null>", "<null>", "http", "www.example.com", "/", 80},
        {"FTP://Files.Example.com", "<null>", "<null>", "ftp", "files.example.com", "/", 21},
        {"http://host/search?q=a:b", "<null>", "<null>", "http", "host", "/search?q=a:b", 80},
        {"http://bob:s3:cret@host:8080/p", "bob", "s3:cret", "http", "host", "/p", 8080},
        {"http://host:81", "<null>", "<null>", "http", "host", "/", 81},
        {"https://host/", "<null>", "<null>", "https", "host", "/", 0},
        {"http://host/a b#frag", "<null>", "<null>", "http", "host", "/a%20b", 80},
        {"http://host/caf\xc3\xa9?q=%e2%82%ac", "<null>", "<null>", "http", "host", "/caf%C3%A9?q=%E2%82%AC",
         80},
        {"http://host/x@y", "<null>", "<null>", "http", "host", "/x@y", 80}, // "@" after the "/"
        {"gopher:xxhost", "<null>", "<null>", "gopher", "host", "/", 0},     // the two characters are skipped
    };
    for (const auto &c : cases) {
        UrlPtr url(url_parse(c.text));
        ASSERT_NE(url, nullptr) << c.text;
        EXPECT_EQ(field(url->user), c.user) << c.text;
        EXPECT_EQ(field(url->password), c.password) << c.text;
        EXPECT_EQ(field(url->protocol), c.protocol) << c.text;
        EXPECT_EQ(field(url->host), c.host) << c.text;
        EXPECT_EQ(field(url->file), c.file) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
}

TEST(UrlParse, RejectedUrls) {
    std::string long_user = "http://" + std::string(129, 'u') + ":p@host/";
    std::string long_password = "http://u:" + std::string(129, 'p') + "@host/";
    const char *cases[] = {
        nullptr,
        "no scheme here",
        "http:",
        "http:/",
        "http://bob@host/",  // "@" without a ":" before it
        "http://:pw@host/",  // empty user
        "http://bob:@host/", // empty password
        "http://host:80x/",  // port followed by something other than "/"
        "http://host:/",     // no port number
        "http://host:0/",
        "http://host:65536/",
        "http://host:-80/",
        "http://host:99999999999999999999/",
        long_user.c_str(),
        long_password.c_str(),
        // A host is refused, never mended into another one; so is a path with a control byte.
        "http://ho st/",
        "http://ho\tst/",
        "http://caf\xc3\xa9.example/",
        "http://host\x7f/",
        "http://host/a\x01b",
        "http://host/a#\x1b",
    };
    for (const char *text : cases)
        EXPECT_EQ(url_parse(text), nullptr) << (text ? text : "<null>");

    // The longest credentials still fit.
    std::string limit = "http://" + std::string(128, 'u') + ":" + std::string(128, 'p') + "@host/";
    UrlPtr url(url_parse(limit.c_str()));
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url->user).size(), 128u);
    EXPECT_EQ(std::string(url->password).size(), 128u);
}

TEST(UrlParse, LongUrlsAreKeptWhole) {
    // A key cut at any length would let two URLs that differ after it share one cached object.
    std::string path = "/" + std::string(5000, 'p');
    UrlPtr url(url_parse(("http://Host:8080" + path + "EVIL").c_str()));
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(field(url->file), path + "EVIL");
    EXPECT_EQ(take(url_create(url.get())), "http://host:8080" + path + "EVIL");

    UrlPtr small(url_parse("ftp://Example.org/pub/"));
    EXPECT_EQ(take(url_create(small.get())), "ftp://example.org:21/pub/");
}

TEST(UrlEncoding, Encode) {
    struct Case {
        const char *text;
        unsigned n;
        const char *encoded;
    } cases[] = {
        {"a b_c~d", unsigned(-1), "a+b%5fc%7ed"},
        {"A-Z,0.9/+", unsigned(-1), "A-Z,0.9/+"},
        {"\xe9t\xc3\xa9", unsigned(-1), "\xe9t\xc3\xa9"},
        {"?&=%#\"", unsigned(-1), "%3f%26%3d%25%23%22"},
        {"\x01\x7f", unsigned(-1), "%01%7f"},
        {"abc def", 4, "abc+"},
        {"", unsigned(-1), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(url_encode(c.text, c.n)), c.encoded) << c.text;
    EXPECT_EQ(take(url_encode(nullptr, 10)), "");
}

TEST(UrlEncoding, Decode) {
    struct Case {
        std::string text;
        unsigned n;
        std::string decoded;
    } cases[] = {
        {"a%2bb+c", unsigned(-1), "a+b c"},
        {"%41%4a%4A", unsigned(-1), "AJJ"},
        {"end%", unsigned(-1), "end%"},
        {"end%4", unsigned(-1), "end\x04"},
        {"x%zzy", unsigned(-1), std::string("x\0y", 3)}, // two non-hex characters give a zero byte
        {"%4zq", unsigned(-1), "\x04q"},
        {"ab%41", 3, "ab%"}, // the "%" is the last byte in reach
        {"ab%41", 4, "ab\x04"},
        {"%e9", unsigned(-1), "\xe9"},
    };
    for (const auto &c : cases) {
        std::size_t length = 0;
        char *out = url_decode(c.text.c_str(), c.n, &length);
        EXPECT_EQ(std::string(out, length), c.decoded) << c.text;
        xfree(out);
    }
    EXPECT_EQ(take(url_decode(nullptr, 5)), "");

    // A path's "%XX" only: "+" is a plus sign, and what is no escape stays as written.
    for (const auto &[text, decoded] : std::vector<std::pair<std::string, std::string>>{
             {"/my%20dir/x+y.txt", "/my dir/x+y.txt"}, {"%2F%2f", "//"}, {"end%", "end%"}, {"end%4", "end%4"},
             {"%zz%4", "%zz%4"}, {"%00", std::string(1, '\0')}, {"", ""}})
        EXPECT_EQ(url_path_decode(text), decoded) << text;
}

TEST(UrlPath, OneCanonicalSpelling) {
    struct Case {
        std::string path;
        const char *fixed; // "<null>": refused
    } cases[] = {
        // Bytes beyond ASCII and the blank become upper-case escapes; lower-case escapes of such
        // bytes meet them, so the raw and the escaped spelling are one address.
        {"/caf\xc3\xa9.txt", "/caf%C3%A9.txt"},
        {"/caf%c3%a9.txt", "/caf%C3%A9.txt"},
        {"/caf%C3%a9.txt", "/caf%C3%A9.txt"},
        {"/\xff\x80", "/%FF%80"},
        {"/a b/c#frag ment", "/a%20b/c"},
        // Every other byte and escape stays as written: they may mean something else to the origin.
        {"/a%2fb%2Fc?x=%3d&y=%41%7e", "/a%2fb%2Fc?x=%3d&y=%41%7e"},
        {"/%zz%c", "/%zz%c"},
        {"/%8g%f", "/%8g%f"},
        {"/%e9", "/%E9"},
        {"/q?a=1&b=%20", "/q?a=1&b=%20"},
        {"/<>\"{}|^`\\", "/<>\"{}|^`\\"},
        {"#only", ""},
        {"/" + std::string(9000, 'a'), nullptr}, // whole: filled in below
        // Control bytes are refused wherever they are, never dropped.
        {"/x\ty", "<null>"},
        {"/a\x01", "<null>"},
        {"/keep\x7f", "<null>"},
        {"/frag#\x1b", "<null>"},
        {std::string("/nul\0", 5), "<null>"},
    };
    for (const auto &c : cases) {
        std::string expected = c.fixed ? c.fixed : c.path;
        std::string out = "untouched";
        bool ok = url_path_canonical(c.path, &out);
        EXPECT_EQ(ok ? out : "<null>", expected) << c.path.substr(0, 40);
        if (c.path.find('\0') == std::string::npos) {
            EXPECT_EQ(take(url_path_fix(c.path.c_str())), expected) << c.path.substr(0, 40);
        }
    }
    EXPECT_EQ(take(url_path_fix(nullptr)), "");

    // A filter's pattern written with raw bytes matches the paths as they arrive.
    EXPECT_EQ(url_pattern_canonical("^/caf\xc3\xa9\\.txt$"), "^/caf%C3%A9\\.txt$");
    EXPECT_EQ(url_pattern_canonical("[a-z]+%c3"), "[a-z]+%c3");
}

TEST(UrlSmallTests, ProtocolPort) {
    EXPECT_EQ(protocol_port("http"), 80);
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("Ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(nullptr), 0);
}

TEST(UrlPath, BreadcrumbLinks) {
    EXPECT_EQ(take(path_to_url("/pub//linux/")),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/linux/\">linux/</a>");
    EXPECT_EQ(take(path_to_url("docs")), "<a href=\"/\">/</a><a href=\"/docs/\">docs/</a>");
    EXPECT_EQ(take(path_to_url("/")), "<null>");
    EXPECT_EQ(take(path_to_url("")), "<null>");
    EXPECT_EQ(take(path_to_url(nullptr)), "<null>");
}

TEST(UrlPath, BreadcrumbBoundsHoldForHugePaths) {
    std::string path;
    for (int i = 0; i < 40; i++)
        path += "/" + std::string(100, static_cast<char>('a' + i % 26));
    path += "/" + std::string(2000, 'z');
    std::string html = take(path_to_url(path.c_str()));
    // Every link is cut to 511 bytes; the root link and one per part are all there.
    std::size_t links = 0;
    for (std::size_t at = html.find("<a href="); at != std::string::npos; links++) {
        std::size_t next = html.find("<a href=", at + 1);
        EXPECT_LE((next == std::string::npos ? html.size() : next) - at, 511u);
        at = next;
    }
    EXPECT_EQ(links, 42u);
}
