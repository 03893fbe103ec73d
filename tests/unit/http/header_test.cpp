#include "http/header.h"
#include "runtime/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "runtime/mem.h"
#include "runtime/settings.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct HeaderDeleter {
    void operator()(HEADER *h) const { http_header_free(h); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

struct ConnectionDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnectionPtr = std::unique_ptr<CONNECTION_T, ConnectionDeleter>;

std::string field(const char *text) {
    return text ? text : "<null>";
}

// Long texts in failure messages: their start and their size.
std::string shorten(const std::string &text) {
    return text.size() <= 200 ? text : text.substr(0, 100) + "...(" + std::to_string(text.size()) + " bytes)";
}

HeaderPtr request(const std::string &text, int *result = nullptr) {
    return HeaderPtr(http_header_parse_request(text.c_str(), result));
}

HeaderPtr response(const std::string &text, int *result = nullptr) {
    return HeaderPtr(http_header_parse_response(text.c_str(), result));
}

int request_result(const std::string &text) {
    int result = 99;
    HeaderPtr h = request(text, &result);
    EXPECT_EQ(h == nullptr, result != HEADER_OK) << text;
    return result;
}

std::string serialise(const HEADER *h, CONNECTION_T *c, int kind, const HEADER_SEND_CONTEXT *ctx = nullptr,
                      int *dropped = nullptr) {
    Filebuf out;
    int n = header_send_filebuf(&out, h, c, kind, ctx);
    if (dropped)
        *dropped = n;
    return std::string(out.data() ? out.data() : "", out.len());
}

ConnectionPtr connection() {
    ConnectionPtr c(connection_new());
    c->client_ip = "192.0.2.7";
    c->interface_ip = "192.0.2.1";
    c->listen_port = 8080;
    return c;
}

} // namespace

// ---- request parsing ------------------------------------------------------------------------------

TEST(HeaderRequest, TargetForms) {
    struct Case {
        const char *line;
        int type, version;
        const char *protocol, *host, *file, *user, *password, *url;
        unsigned port;
        bool default_port;
    } cases[] = {
        {"GET http://WWW.Example.COM:8080/a%20b#frag HTTP/1.1", HEADER_TYPE_PROXY, HEADER_HTTP11, "http",
         "www.example.com", "/a%20b", "<null>", "<null>", "http://www.example.com:8080/a%20b", 8080, false},
        {"GET http://example.com HTTP/1.0", HEADER_TYPE_PROXY, HEADER_HTTP10, "http", "example.com", "/",
         "<null>", "<null>", "http://example.com:80/", 80, true},
        {"GET FTP://files.example.com/pub/ HTTP/1.1", HEADER_TYPE_PROXY, HEADER_HTTP11, "ftp",
         "files.example.com", "/pub/", "<null>", "<null>", "ftp://files.example.com:21/pub/", 21, true},
        {"GET http://bob:s%40cret@my_host.example:81/x HTTP/1.1", HEADER_TYPE_PROXY, HEADER_HTTP11, "http",
         "my_host.example", "/x", "bob", "s@cret", "http://my_host.example:81/x", 81, false},
        {"GET http://10.0.0.1:/ HTTP/1.1", HEADER_TYPE_PROXY, HEADER_HTTP11, "http", "10.0.0.1", "/",
         "<null>", "<null>", "http://10.0.0.1:80/", 80, true},
        {"GET /index.html?q=1 HTTP/1.1", HEADER_TYPE_ORIGIN, HEADER_HTTP11, "http", "<null>",
         "/index.html?q=1", "<null>", "<null>", "http://:80/index.html?q=1", 80, false},
        {"CONNECT Secure.Example.com:8443 HTTP/1.1", HEADER_TYPE_CONNECT, HEADER_HTTP11, "connect",
         "secure.example.com", "/", "<null>", "<null>", "connect://secure.example.com:8443/", 8443, false},
        {"connect secure.example.com HTTP/1.0", HEADER_TYPE_CONNECT, HEADER_HTTP10, "connect",
         "secure.example.com", "/", "<null>", "<null>", "connect://secure.example.com:443/", 443, true},
        // Bytes beyond ASCII arrive percent-encoded, in the one spelling a lower-case escape meets.
        {"GET http://h.example/caf\xc3\xa9.txt?q=%e2%82%ac&s=%2f HTTP/1.1", HEADER_TYPE_PROXY, HEADER_HTTP11,
         "http", "h.example", "/caf%C3%A9.txt?q=%E2%82%AC&s=%2f", "<null>", "<null>",
         "http://h.example:80/caf%C3%A9.txt?q=%E2%82%AC&s=%2f", 80, true},
        {"GET /caf%c3%a9.txt HTTP/1.1", HEADER_TYPE_ORIGIN, HEADER_HTTP11, "http", "<null>", "/caf%C3%A9.txt",
         "<null>", "<null>", "http://:80/caf%C3%A9.txt", 80, false},
        // A fourth part makes the line something other than HTTP/1.1.
        {"GET http://h.example/ HTTP/1.1 extra", HEADER_TYPE_PROXY, HEADER_HTTP10, "http", "h.example", "/",
         "<null>", "<null>", "http://h.example:80/", 80, true},
    };
    for (const Case &c : cases) {
        HeaderPtr h = request(std::string(c.line) + "\r\nAccept: */*\r\n\r\n");
        ASSERT_NE(h, nullptr) << c.line;
        EXPECT_EQ(h->type, c.type) << c.line;
        EXPECT_EQ(h->version, c.version) << c.line;
        EXPECT_EQ(field(h->protocol), c.protocol) << c.line;
        EXPECT_EQ(field(h->host), c.host) << c.line;
        EXPECT_EQ(field(h->file), c.file) << c.line;
        EXPECT_EQ(field(h->user), c.user) << c.line;
        EXPECT_EQ(field(h->password), c.password) << c.line;
        EXPECT_EQ(field(h->url), c.url) << c.line;
        EXPECT_EQ(h->port, c.port) << c.line;
        EXPECT_EQ((h->flags & HEADER_DEFAULT_PORT) != 0, c.default_port) << c.line;
        EXPECT_EQ((h->flags & HEADER_CREDENTIALS) != 0, c.user[0] != '<') << c.line;
        EXPECT_EQ(h->status, -1);
        EXPECT_EQ(field(h->raw), std::string(c.line) + "\r\nAccept: */*\r\n\r\n");
    }
}

TEST(HeaderRequest, MalformedStartLines) {
    const char *cases[] = {
        "",
        "GET /\r\n\r\n",                // fewer than 10 characters
        "GET          \r\n\r\n",        // no target
        "GET example HTTP/1.1\r\n\r\n", // neither a path nor a scheme
        "GET h: HTTP/1.1\r\n\r\n",      // scheme without the two characters after it
        // Targets that are no absolute URL, not read as scheme and host.
        "GET example.com:8080 HTTP/1.1\r\n\r\n",
        "GET h:80/x HTTP/1.1\r\n\r\n",
        "GET ://h/ HTTP/1.1\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\n\r\n",
        "GET GET http://h/ HTTP/1.1\r\n\r\n",
    };
    for (const char *text : cases)
        EXPECT_EQ(request_result(text), HEADER_MALFORMED) << text;
    EXPECT_EQ(http_header_parse_request(nullptr), nullptr);
}

// Targets are carried whole up to HEADER_TARGET_MAX, refused beyond it, and never shortened or
// stripped of a byte: a control byte is refused too.
TEST(HeaderRequest, TargetLimitsAndControlBytes) {
    std::string at_limit = "/" + std::string(HEADER_TARGET_MAX - 1, 'a');
    std::string proxy_3000 = "http://h.example/" + std::string(2983, 'b') + "?msg=EVIL";
    struct Case {
        std::string target;
        int code;
    } cases[] = {
        {at_limit, HEADER_OK},
        {at_limit + "a", HEADER_URI_TOO_LONG},
        {proxy_3000, HEADER_OK},
        {"http://h.example/" + std::string(HEADER_TARGET_MAX, 'c'), HEADER_URI_TOO_LONG},
        // Within the limit as received, beyond it once each byte is written as "%XX".
        {"/" + std::string(3000, '\xe9'), HEADER_URI_TOO_LONG},
        {"/" + std::string(2000, '\xe9'), HEADER_OK},
        {"/a\x01b", HEADER_BAD_REQUEST},
        {"/a\x7f", HEADER_BAD_REQUEST},
        {"/a#\x1b", HEADER_BAD_REQUEST},
        {"http://h.example/\x0b", HEADER_BAD_REQUEST},
        {"http://caf\xc3\xa9.example/", HEADER_BAD_REQUEST},
        {"http://caf%c3%a9.example/", HEADER_BAD_REQUEST},
        {"http://h\x01.example/", HEADER_BAD_REQUEST},
    };
    for (const Case &c : cases) {
        std::string text = "GET " + c.target + " HTTP/1.1\r\nHost: h.example\r\n\r\n";
        int result = 99;
        HeaderPtr h = request(text, &result);
        EXPECT_EQ(result, c.code) << shorten(c.target);
        if (h && c.target[0] == '/' && c.target.find('\xe9') == std::string::npos) {
            EXPECT_EQ(field(h->file), c.target);
        }
    }
    HeaderPtr h = request("GET " + proxy_3000 + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(field(h->url), "http://h.example:80/" + std::string(2983, 'b') + "?msg=EVIL");
    // A control byte in the method makes no request at all.
    EXPECT_EQ(request_result("G\x7fT /a HTTP/1.1\r\n\r\n"), HEADER_MALFORMED);
}

// Requests whose framing or target another parser could read differently.
TEST(HeaderRequest, SmugglingRefused) {
    struct Case {
        const char *line;
        const char *headers;
        int code;
    } cases[] = {
        {"POST /a HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Content-Length: 5a\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Content-Length: -1\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Content-Length: +5\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Content-Length: 5, 5\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Content-Length: 18446744073709551616\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Content-Length : 5\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Transfer-Encoding\t: chunked\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "X-A: 1\r\n Content-Length: 5\r\n", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "\tX-A: 1\r\n", HEADER_BAD_REQUEST},
        {"GET /a HTTP/1.1", "Host: a.example\r\nHost: b.example\r\n", HEADER_BAD_REQUEST},
        {"GET /a HTTP/1.1", "Host: a.example/x\r\n", HEADER_BAD_REQUEST},
        {"GET /a HTTP/1.1", "Host: a.example:0\r\n", HEADER_BAD_REQUEST},
        {"GET http://ex%0d%0aample.com/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http://%00evil.example/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http://a%20b.example/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http://[::1]/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http://exa$mple.com/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http:///path HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http://example.com:99999/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http://example.com:8a/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"GET http://u:p@evil.example@good.example/ HTTP/1.1", "", HEADER_BAD_REQUEST},
        {"POST /a HTTP/1.1", "Transfer-Encoding: gzip\r\n", HEADER_NOT_IMPLEMENTED},
        {"POST /a HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", HEADER_NOT_IMPLEMENTED},
        {"POST /a HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", HEADER_NOT_IMPLEMENTED},
        {"POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         HEADER_NOT_IMPLEMENTED},
        {"POST /a HTTP/1.1", "Transfer-Encoding: identity\r\n", HEADER_NOT_IMPLEMENTED},
    };
    for (const Case &c : cases) {
        std::string text = std::string(c.line) + "\r\n" + c.headers + "\r\n";
        EXPECT_EQ(request_result(text), c.code) << text;
    }
}

TEST(HeaderRequest, FramingAccepted) {
    struct Case {
        const char *headers;
        bool chunked;
        bool length_known;
        std::uint64_t length;
    } cases[] = {
        {"Transfer-Encoding: Chunked\r\n", true, false, 0},
        {"Transfer-Encoding:   CHUNKED \t\r\n", true, false, 0},
        {"Content-Length: 0\r\n", false, true, 0},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", false, true, 5},
        {"Content-Length: 18446744073709551615\r\n", false, true, UINT64_MAX},
        {"", false, false, 0},
    };
    for (const Case &c : cases) {
        std::string text = std::string("POST http://a.example/ HTTP/1.1\r\n") + c.headers + "\r\n";
        HeaderPtr h = request(text);
        ASSERT_NE(h, nullptr) << text;
        EXPECT_EQ(h->chunked, c.chunked) << text;
        EXPECT_EQ((h->flags & HEADER_LENGTH_KNOWN) != 0, c.length_known) << text;
        EXPECT_EQ(h->content_length, c.length) << text;
    }
}

TEST(HeaderRequest, HostTakenFromHostHeader) {
    struct Case {
        const char *host_line;
        int result;
        const char *host;
        unsigned port;
    } cases[] = {
        {"Host: WWW.Example.com\r\n", HEADER_OK, "www.example.com", 80},
        {"Host: www.example.com:8081\r\n", HEADER_OK, "www.example.com", 8081},
        {"", HEADER_BAD_REQUEST, "<null>", 80},
    };
    for (const Case &c : cases) {
        HeaderPtr h = request(std::string("GET /p HTTP/1.1\r\n") + c.host_line + "\r\n");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(header_take_host(h.get()), c.result) << c.host_line;
        EXPECT_EQ(field(h->host), c.host);
        EXPECT_EQ(h->port, c.port);
    }
    // A filter may have replaced the value after parsing: it is checked again.
    HeaderPtr h = request("GET /p HTTP/1.1\r\nHost: a.example\r\n\r\n");
    xfree(h->host_header);
    h->host_header = xstrdup("a.example\r\nX: y");
    EXPECT_EQ(header_take_host(h.get()), HEADER_BAD_REQUEST);
}

// ---- header lines -----------------------------------------------------------------------------------

TEST(HeaderLines, TypedFieldsAndVerbatimLines) {
    HeaderPtr h = response("HTTP/1.1 200 OK\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n"
                           "Set-Cookie: a=1\r\n"
                           "Location: http://x.example/\r\n"
                           "location: http://y.example/\r\n"
                           "WWW-Authenticate: Negotiate\r\n"
                           "WWW-Authenticate: Basic realm=\"r\"\r\n"
                           "X-Cache: HIT from a\r\n"
                           "X-Cache: MISS from b\r\n"
                           "Upgrade: h2c\r\n"
                           "X-Empty:\r\n"
                           "no colon here\r\n"
                           "X-Custom:   kept  as sent \r\n"
                           "\r\n"
                           "Ignored: after the empty line\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(field(h->content_type), "text/html; charset=utf-8");
    EXPECT_EQ(field(h->mime_type), "text/html");
    EXPECT_EQ(field(h->location), "http://y.example/");
    EXPECT_EQ(field(h->www_authenticate), "Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"");
    EXPECT_EQ(field(h->x_cache), "HIT from a");
    EXPECT_EQ(h->flags & (HEADER_CREDENTIALS | HEADER_COOKIES), HEADER_CREDENTIALS | HEADER_COOKIES);

    std::vector<std::string> lines;
    for (const HTTP_HEADER &line : h->headers)
        lines.push_back((line.verbatim ? "v " : "- ") + line.name + "=" + line.value);
    std::vector<std::string> expected = {
        "- Content-Type=text/html; charset=utf-8",
        "v Set-Cookie=a=1",
        "- Location=http://x.example/",
        "- location=http://y.example/",
        "- WWW-Authenticate=Negotiate",
        "- WWW-Authenticate=Basic realm=\"r\"",
        "- X-Cache=HIT from a",
        "v X-Cache=MISS from b",
        "- Upgrade=h2c",
        "v X-Custom=kept  as sent",
    };
    EXPECT_EQ(lines, expected);
}

TEST(HeaderLines, KeepAliveRules) {
    struct Case {
        const char *headers;
        int keep_alive, proxy_keep_alive;
    } cases[] = {
        {"", -1, -1},
        {"Connection: keep-alive\r\n", 1, -1},
        {"Connection: Close\r\n", 0, -1},
        {"Connection: Keep-Alive, Upgrade\r\n", 1, -1},
        {"Connection: Upgrade, close\r\n", 0, -1},
        {"Connection: close\r\nConnection: keep-alive\r\n", 0, -1},
        {"Connection: close\r\nKeep-Alive: timeout=5\r\n", 0, -1},
        {"Keep-Alive: 300\r\n", 1, -1},
        {"Proxy-Connection: close\r\n", -1, 0},
        {"Proxy-Connection: keep-alive\r\nConnection: close\r\n", 0, 1},
        // Connection-based authentication needs the connection kept whatever the client said.
        {"Connection: close\r\nAuthorization: NTLM TlRMTVNTUAABAAAA\r\n", 1, -1},
    };
    for (const Case &c : cases) {
        HeaderPtr h = request(std::string("GET http://a.example/ HTTP/1.1\r\n") + c.headers + "\r\n");
        ASSERT_NE(h, nullptr) << c.headers;
        EXPECT_EQ(h->keep_alive, c.keep_alive) << c.headers;
        EXPECT_EQ(h->proxy_keep_alive, c.proxy_keep_alive) << c.headers;
    }
}

// ---- response parsing -----------------------------------------------------------------------------

TEST(HeaderResponse, StatusLines) {
    struct Case {
        const char *text;
        int version, status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", HEADER_HTTP11, 200},
        {"http/1.1 304 Not Modified\r\n\r\n", HEADER_HTTP11, 304},
        {"HTTP/1.0 404 Not Found\r\n\r\n", HEADER_HTTP10, 404},
        {"HTTP/2.0 200 OK\r\n\r\n", HEADER_HTTP10, 200},
        {"HTTP/1.1   201\r\n\r\n", HEADER_HTTP11, 201},
        {"<html><body>hello</body></html>", HEADER_HTTP09, 200},
        {"ICY 200 OK\r\nicy-name: x\r\n\r\n", HEADER_HTTP09, 200},
        {"<p> a/1.1 200 </p>\r\n", HEADER_HTTP09, 200},
    };
    for (const Case &c : cases) {
        HeaderPtr h = response(c.text);
        ASSERT_NE(h, nullptr) << c.text;
        EXPECT_EQ(h->type, HEADER_TYPE_RESPONSE);
        EXPECT_EQ(h->version, c.version) << c.text;
        EXPECT_EQ(h->status, c.status) << c.text;
        EXPECT_EQ(field(h->raw), c.version == HEADER_HTTP09 ? "HTTP/1.1 200 OK\r\n\r\n" : c.text) << c.text;
    }
    const std::string malformed[] = {
        "HTTP/1.1 abc\r\n\r\n",
        "HTTP/1.1 0 Zero\r\n\r\n",
        "HTTP/1.1 2000 Big\r\n\r\n",
        "HTTP/1.1\r\n\r\n",
        "HTTP/1.1\r\n",
        "HTTP/1.1 200 " + std::string(300, 'x') + "\r\n\r\n",
        // A status code is three digits from 100 to 599.
        "HTTP/1.1 1 X\r\n\r\n",
        "HTTP/1.1 99 Low\r\n\r\n",
        "HTTP/1.1 600 High\r\n\r\n",
        "HTTP/1.1 0200 OK\r\n\r\n",
        "HTTP/1.1 200OK\r\n\r\n",
    };
    for (const std::string &text : malformed) {
        int result = 99;
        EXPECT_EQ(response(text, &result), nullptr) << text;
        EXPECT_EQ(result, HEADER_MALFORMED) << text;
    }
    for (const char *text : {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.0 599 Last\r\n\r\n"})
        EXPECT_NE(response(text), nullptr) << text;
    EXPECT_TRUE(response("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")->flags & HEADER_CREDENTIALS);
}

// The server's bytes reach the native log as text that cannot forge or hide a line.
TEST(HeaderResponse, MalformedStatusLineLoggedWithItsFaultAndEscaped) {
    struct Case {
        std::string text, logged;
    } cases[] = {
        {"HTTP/1.1 1 \x1b[31mX\\\r\nX-Next: 1\r\n\r\n",
         "malformatted server response: status code not three digits from 100 to 599: "
         "HTTP/1.1 1 \\x1B[31mX\\x5C\\x0D"},
        {"HTTP/1.1\r\n\r\n", "malformatted server response: no status code: HTTP/1.1\\x0D"},
        {"HTTP/1.1 200 " + std::string(300, '\xff') + "\r\n\r\n",
         "malformatted server response: first line longer than 255 bytes: HTTP/1.1 200 " +
             [] {
                 std::string s;
                 for (int i = 0; i < 255 - 13; i++)
                     s += "\\xFF";
                 return s;
             }()},
        {"HTTP/1", "malformatted server response: shorter than 10 bytes: HTTP/1"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(response(c.text), nullptr);
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << shorten(c.text);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find_first_of("\r\x1b\xff"), std::string::npos) << lines[0];
    }
}

TEST(HeaderResponse, ChunkedWinsOverContentLength) {
    const char *cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: nonsense\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\nTransfer-Encoding: Chunked\r\n\r\n",
    };
    auto c = connection();
    c->keepalive_client = c->keepalive_server = 1;
    for (const char *text : cases) {
        HeaderPtr h = response(text);
        ASSERT_NE(h, nullptr) << text;
        EXPECT_TRUE(h->chunked) << text;
        EXPECT_FALSE(h->flags & HEADER_LENGTH_KNOWN) << text;
        EXPECT_EQ(h->content_length, 0u) << text;
        EXPECT_TRUE(h->flags & HEADER_NO_REUSE) << text;
        EXPECT_FALSE(header_reusable(h.get())) << text;
        for (const HTTP_HEADER &line : h->headers)
            EXPECT_NE(line.name, "Content-Length") << text;
        std::string sent = serialise(h.get(), c.get(), HEADER_TO_CLIENT);
        EXPECT_NE(sent.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Content-Length"), std::string::npos) << sent;
    }
    HeaderPtr plain = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_TRUE(header_reusable(plain.get()));
}

TEST(HeaderResponse, UntrustedLengthAndFolding) {
    const char *refused[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
    };
    for (const char *text : refused) {
        int result = 99;
        EXPECT_EQ(response(text, &result), nullptr) << text;
        EXPECT_EQ(result, HEADER_BAD_RESPONSE) << text;
    }
    // What a proxy may repair in a response: space before the colon, folded continuation lines.
    HeaderPtr h =
        response("HTTP/1.1 200 OK\r\nContent-Length : 5\r\nX-Long: one\r\n  two\r\n\tthree\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->content_length, 5u);
    ASSERT_EQ(h->headers.size(), 2u);
    EXPECT_EQ(h->headers[1].value, "one two three");
}

TEST(HeaderResponse, Reusable) {
    struct Case {
        const char *text;
        bool reusable;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\n\r\n", false}, // the body ends when the server closes
        {"HTTP/1.1 304 Not Modified\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", true},
        {"just a body, no status line", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(header_reusable(response(c.text).get()), c.reusable) << c.text;
}

// ---- the serialiser -----------------------------------------------------------------------------------

TEST(HeaderResponse, StatusFromTheStatusLineAlone) {
    struct Case {
        const char *text;
        int status;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n", 100},
        {"HTTP/1.0 204 No Content\r\nX: y\r\n\r\n", 204},
        {"HTTP/1.1 101\n\n", 101},
        {"HTTP/1.1 abc\r\n\r\n", 0},
        {"HTTP/1.1 1 X\r\n\r\n", 0},
        {"<html>no status line", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(header_response_status(c.text), c.status) << (c.text ? c.text : "null");
}

TEST(HeaderSend, RequestForOriginAndProxy) {
    auto c = connection();
    HeaderPtr h = request("GET http://Example.COM:8080/a%20b HTTP/1.1\r\n"
                          "User-Agent: t/1\r\nAccept: */*\r\nConnection: close\r\nUpgrade: h2c\r\n"
                          "Proxy-Authorization: Basic Y2xpZW50\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(serialise(h.get(), c.get(), HEADER_TO_ORIGIN), "GET /a%20b HTTP/1.1\r\n"
                                                             "Accept: */*\r\n"
                                                             "User-Agent: t/1\r\n"
                                                             "Host: example.com:8080\r\n"
                                                             "\r\n");
    HEADER_SEND_CONTEXT ctx;
    ctx.proxy_authorization = "Basic dXBzdHJlYW0=";
    EXPECT_EQ(serialise(h.get(), c.get(), HEADER_TO_PROXY, &ctx),
              "GET http://example.com:8080/a%20b HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "Proxy-Authorization: Basic dXBzdHJlYW0=\r\n"
              "User-Agent: t/1\r\n"
              "Host: example.com:8080\r\n"
              "\r\n");

    struct Case {
        const char *text;
        int kind;
        const char *first_line, *host_line;
    } cases[] = {
        {"GET http://example.com/ HTTP/1.1", HEADER_TO_ORIGIN, "GET / HTTP/1.1", "Host: example.com"},
        {"CONNECT example.com:443 HTTP/1.1", HEADER_TO_PROXY, "CONNECT example.com:443 HTTP/1.1",
         "Host: example.com:443"},
        {"GET http://a%20b:p%3Aw@example.com/x HTTP/1.0", HEADER_TO_PROXY,
         "GET http://a+b:p%3aw@example.com:80/x HTTP/1.1", "Host: example.com"},
        {"GET http://example.com:80/ HTTP/1.1", HEADER_TO_PROXY, "GET http://example.com:80/ HTTP/1.1",
         "Host: example.com"},
    };
    for (const Case &k : cases) {
        HeaderPtr r = request(std::string(k.text) + "\r\n\r\n");
        ASSERT_NE(r, nullptr) << k.text;
        std::string sent = serialise(r.get(), c.get(), k.kind);
        EXPECT_EQ(sent.substr(0, sent.find("\r\n")), k.first_line) << sent;
        EXPECT_NE(sent.find(std::string("\r\n") + k.host_line + "\r\n"), std::string::npos) << sent;
    }
}

TEST(HeaderSend, ConnectionLineFollowsKeepAliveDecisions) {
    struct Case {
        int client, server;
        const char *request_connection;
        const char *expected; // the Connection line, or "" for none
    } cases[] = {
        {1, 1, "", "Connection: keep-alive"},
        {-1, -1, "", ""},
        {1, 0, "", "Connection: close"},
        // The upstream connection outlives a client that leaves, or asked to: it goes to the pool.
        {0, 1, "", "Connection: keep-alive"},
        {1, 1, "Connection: close\r\n", "Connection: keep-alive"},
        {0, 0, "Connection: close\r\n", "Connection: close"},
    };
    for (const Case &k : cases) {
        auto c = connection();
        c->keepalive_client = k.client;
        c->keepalive_server = k.server;
        HeaderPtr h =
            request(std::string("GET http://a.example/ HTTP/1.1\r\n") + k.request_connection + "\r\n");
        std::string sent = serialise(h.get(), c.get(), HEADER_TO_ORIGIN);
        std::size_t at = sent.find("Connection:");
        std::string line = at == std::string::npos ? "" : sent.substr(at, sent.find("\r\n", at) - at);
        EXPECT_EQ(line, k.expected) << k.client << "/" << k.server << " " << k.request_connection;
    }
}

TEST(HeaderSend, ResponseToClient) {
    auto c = connection();
    c->keepalive_client = c->keepalive_server = 1;
    c->client_id = 7;
    c->requests = 3;
    c->keepalive_timeout = 15;
    HeaderPtr h = response("HTTP/1.1 401 Unauthorized\r\n"
                           "WWW-Authenticate: Negotiate\r\n"
                           "X-Custom:  v \r\n"
                           "WWW-Authenticate: Basic realm=\"x\"\r\n"
                           "Content-Length: 0\r\n"
                           "Connection: keep-alive\r\n\r\n");
    ASSERT_NE(h, nullptr);
    const std::string expected = "HTTP/1.1 401 Unauthorized\r\n"
                                 "X-Custom: v\r\n"
                                 "Content-Length: 0\r\n"
                                 "WWW-Authenticate: Negotiate\r\n"
                                 "WWW-Authenticate: Basic realm=\"x\"\r\n"
                                 "Proxy-Connection: keep-alive\r\n"
                                 "Keep-Alive: timeout=15\r\n"
                                 "X-ClientID: 7\r\n"
                                 "X-RequestID: 3\r\n"
                                 "Proxy-support: Session-Based-Authentication\r\n"
                                 "\r\n";
    EXPECT_EQ(serialise(h.get(), c.get(), HEADER_TO_CLIENT), expected);

    // Origin-form requests name the header "Connection"; an unknown length closes.
    c->flags |= 0x80000;
    HeaderPtr unsized = response("HTTP/1.1 200 OK\r\n\r\n");
    std::string sent = serialise(unsized.get(), c.get(), HEADER_TO_CLIENT);
    EXPECT_NE(sent.find("\r\nConnection: close\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Proxy-support"), std::string::npos) << sent;
}

TEST(HeaderSend, StatusLineCarriesTheProxysReasonPhrase) {
    auto c = connection();
    struct Case {
        int status;
        const char *line;
    } cases[] = {
        {200, "HTTP/1.1 200 OK"},
        {301, "HTTP/1.1 301 Document Moved"},
        {500, "HTTP/1.1 500 Internal Error"},
        {502, "HTTP/1.1 502 Service Temporarily Unavailable"},
        {503, "HTTP/1.1 503 Connection Failed"},
        {530, "HTTP/1.1 530 Login incorrect"},
        {405, "HTTP/1.1 405 Method Not Allowed"},
        {206, "HTTP/1.1 206 Partial Content"},
        {299, "HTTP/1.1 299 Unknown"},
    };
    for (const Case &k : cases) {
        HeaderPtr h(header_new());
        h->type = HEADER_TYPE_RESPONSE;
        h->status = k.status;
        std::string sent = serialise(h.get(), c.get(), HEADER_TO_CLIENT);
        EXPECT_EQ(sent.substr(0, sent.find("\r\n")), k.line);
    }
}

// CR, LF or NUL in anything written would let its source add lines or end the header early.
TEST(HeaderSend, RefusesLineBreakers) {
    struct Case {
        const char *what;
        void (*inject)(HEADER *h);
    } cases[] = {
        {"verbatim value",
         [](HEADER *h) {
             h->headers.push_back({true, "X-A", "1\r\nSet-Cookie: evil=1"});
         }},
        {"verbatim name",
         [](HEADER *h) {
             h->headers.push_back({true, "X-A\nSet-Cookie", "evil=1"});
         }},
        {"NUL in value",
         [](HEADER *h) {
             h->headers.push_back({true, "X-A", std::string("1\0\r\nSet-Cookie: evil=1", 22)});
         }},
        {"typed field", [](HEADER *h) { h->location = xstrdup("http://x/\r\nSet-Cookie: evil=1"); }},
        {"added value", [](HEADER *h) { h->x_cache = xstrdup("HIT\nSet-Cookie: evil=1"); }},
        {"challenge part", [](HEADER *h) { h->www_authenticate = xstrdup("Basic\rSet-Cookie: evil=1"); }},
        {"filtered list",
         [](HEADER *h) {
             h->flags |= HEADER_FILTERED;
             h->filtered_headers.push_back({true, "X-B", "\nSet-Cookie: evil=1"});
         }},
    };
    auto c = connection();
    for (const Case &k : cases) {
        HeaderPtr h(header_new());
        h->type = HEADER_TYPE_RESPONSE;
        h->status = 200;
        h->headers.push_back({true, "X-Before", "ok"});
        k.inject(h.get());
        int dropped = -5;
        std::string sent = serialise(h.get(), c.get(), HEADER_TO_CLIENT, nullptr, &dropped);
        EXPECT_EQ(dropped, 1) << k.what;
        EXPECT_EQ(sent.find("evil"), std::string::npos) << k.what << ": " << sent;
        EXPECT_EQ(sent.find('\0'), std::string::npos) << k.what;
        EXPECT_EQ(sent.find("\r\n\r\n"), sent.size() - 4) << k.what << ": " << sent;
        if (!(h->flags & HEADER_FILTERED)) {
            EXPECT_NE(sent.find("X-Before: ok\r\n"), std::string::npos) << k.what;
        }
    }

    // A cookie filter's rewrite is checked like any other source.
    HEADER_SEND_CONTEXT ctx;
    ctx.cookie_filter = [](void *, CONNECTION_T *, const HTTP_HEADER &, bool, std::string *out) {
        *out = "a=1\r\nSet-Cookie: evil=1";
        return 2;
    };
    HeaderPtr cookie = response("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n\r\n");
    int dropped = 0;
    EXPECT_EQ(serialise(cookie.get(), c.get(), HEADER_TO_CLIENT, &ctx, &dropped).find("evil"),
              std::string::npos);
    EXPECT_EQ(dropped, 1);

    // In the start line there is nothing to drop: the whole header is refused.
    HeaderPtr r = request("GET http://a.example/ HTTP/1.1\r\n\r\n");
    xfree(r->host);
    r->host = xstrdup("a.example\r\nX-Evil: 1");
    header_complete(r.get());
    Filebuf out;
    EXPECT_EQ(header_send_filebuf(&out, r.get(), c.get(), HEADER_TO_PROXY), HEADER_SEND_REFUSED);
    EXPECT_EQ(out.len(), 0u);
    xfree(r->method);
    r->method = xstrdup("GET / HTTP/1.1\r\nX: y");
    EXPECT_EQ(header_send_filebuf(&out, r.get(), c.get(), HEADER_TO_ORIGIN), HEADER_SEND_REFUSED);
}

// ---- the record and the values the proxy adds --------------------------------------------------------

TEST(HeaderModel, DupIsIndependent) {
    HeaderPtr h = request("GET http://u:p@a.example/x HTTP/1.1\r\nReferer: r\r\nX-A: 1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->filtered_headers.push_back({true, "X-F", "f"});
    HeaderPtr copy(http_header_dup(h.get()));
    h->referer[0] = 'R';
    h->headers.clear();
    EXPECT_EQ(field(copy->referer), "r");
    EXPECT_EQ(field(copy->user), "u");
    EXPECT_EQ(field(copy->url), "http://a.example:80/x");
    EXPECT_EQ(copy->flags, h->flags);
    ASSERT_EQ(copy->headers.size(), 2u);
    ASSERT_EQ(copy->filtered_headers.size(), 1u);
    EXPECT_EQ(http_header_dup(nullptr), nullptr);
    http_header_free(nullptr);

    HeaderPtr fresh(header_new());
    EXPECT_EQ(fresh->status, -1);
    EXPECT_EQ(fresh->keep_alive, -1);
    EXPECT_EQ(fresh->proxy_keep_alive, -1);
    EXPECT_EQ(fresh->type, 0);
    EXPECT_EQ(fresh->flags, 0u);
}

TEST(HeaderModel, LengthAndCompleteBounds) {
    struct Case {
        const char *text;
        std::size_t n, length;
    } cases[] = {
        {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody", 100, 24},
        {"GET / HTTP/1.1\nA: b\n\nbody", 100, 21},
        {"GET / HTTP/1.1\r\nA: b\r\n", 100, 22},
        {"GET / HTTP/1.1\r\nA: b\r\n\r\n", 10, 10},
    };
    for (const Case &c : cases)
        EXPECT_EQ(header_length(c.text, c.n), c.length) << c.text;

    HeaderPtr h(header_new());
    h->protocol = xstrdup("http");
    h->host = xstrdup("a.example");
    h->port = 80;
    h->file = xstrdup(("/" + std::string(5000, 'x') + "EVIL").c_str());
    header_complete(h.get());
    EXPECT_EQ(field(h->url),
              "http://a.example:80/" + std::string(5000, 'x') + "EVIL"); // whole: it is the key
}

TEST(HeaderModel, ProxyAddedValues) {
    auto c = connection();
    HeaderPtr r = request("GET http://a.example/ HTTP/1.1\r\n\r\n");
    via_header_update(r.get(), c.get());
    EXPECT_EQ(field(r->via), std::string("192.0.2.1:8080 (Korvane ") + kv::VERSION + ")");
    via_header_update(r.get(), c.get());
    EXPECT_EQ(field(r->via), std::string("192.0.2.1:8080 (Korvane ") + kv::VERSION +
                                 "), 192.0.2.1:8080 (Korvane " + kv::VERSION + ")");
    for (int i = 0; i < 40; i++)
        via_header_update(r.get(), c.get());
    EXPECT_EQ(std::strlen(r->via), HEADER_ADDED_MAX);

    HeaderPtr s = response("HTTP/1.1 200 OK\r\nX-Cache: HIT from parent\r\n\r\n");
    xcache_header_update(s.get(), 1);
    EXPECT_EQ(field(s->x_cache), std::string("HIT from parent, MISS from Korvane ") + kv::VERSION);

    conditional_header(r.get(), 784111777);
    EXPECT_EQ(field(r->if_modified_since), "Sun, 06 Nov 1994 08:49:37 GMT");

    HeaderPtr challenge(auth_header(false, true, true, "corp"));
    c->keepalive_client = c->keepalive_server = 1;
    std::string sent = serialise(challenge.get(), c.get(), HEADER_TO_CLIENT);
    EXPECT_EQ(sent.substr(0, sent.find("Proxy-Connection")), "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                             "Proxy-Authenticate: Negotiate\r\n"
                                                             "Proxy-Authenticate: NTLM\r\n"
                                                             "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
                                                             "Content-Length: 0\r\n");
    HeaderPtr basic(auth_header(true, false, false, "r"));
    EXPECT_EQ(basic->status, 401);
    ASSERT_EQ(basic->headers.size(), 1u);
    EXPECT_EQ(basic->headers[0].name, "WWW-Authenticate");
    // Kerberos without an authentication service: Negotiate is offered, NTLM is not.
    HeaderPtr kerberos(auth_header(false, true, false, "r"));
    ASSERT_EQ(kerberos->headers.size(), 2u);
    EXPECT_EQ(kerberos->headers[0].value, "Negotiate");
    EXPECT_EQ(kerberos->headers[1].value, "Basic realm=\"r\"");
}

// Schemes are tokens compared without regard to case; the word must be the whole scheme.
TEST(HeaderModel, AuthSchemeIgnoresCaseAndNeedsTheWholeWord) {
    struct Case {
        const char *value, *scheme;
        bool is;
    } cases[] = {
        {"Basic dXNlcjpwdw==", "Basic", true},
        {"basic dXNlcjpwdw==", "Basic", true},
        {"BASIC dXNlcjpwdw==", "Basic", true},
        {"bAsIc\tdXNlcjpwdw==", "Basic", true},
        {"Basic realm=\"x\"", "Basic", true},
        {"ntlm TlRMTVNTUAAB", "NTLM", true},
        {"NTLM", "NTLM", true},
        {"negotiate YIIB", "Negotiate", true},
        {"Basic, NTLM", "Basic", true},
        {"Basically dXNl", "Basic", false},
        {"NTLMv2 abc", "NTLM", false},
        {"Bas dXNl", "Basic", false},
        {"", "Basic", false},
        {" Basic dXNl", "Basic", false},
        {"Digest realm=\"x\"", "Basic", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(auth_scheme_is(c.value, c.scheme), c.is) << c.value << " / " << c.scheme;
}

// ---- reading a block over a real socket ---------------------------------------------------------------

namespace {

// The client side on one end of a socket pair (the connection's client socket); the test is the
// client on the other end.
class HeaderSocket : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        client = SocketPair();
        c = connection();
        c->client_socket = new Socket(client.take());
    }
    void TearDown() override {
        if (writer.joinable())
            writer.join();
        delete c->client_socket;
        c->client_socket = nullptr;
        server.reset();
        upstream.reset();
    }
    // Writes the pieces one by one with a pause between them, then optionally closes.
    void send_later(std::vector<std::string> pieces, bool close_after = false) {
        int fd = close_after ? client.take_peer() : client.peer();
        writer = std::thread([fd, pieces, close_after] {
            for (const std::string &piece : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                send_all(fd, piece);
            }
            if (close_after)
                close(fd);
        });
    }
    std::string get(int timeout, int *outcome) {
        char *text = header_get(c.get(), &server, "origin.example", 0, timeout, outcome);
        std::string out = text ? text : "<null>";
        xfree(text);
        return out;
    }

    SocketPair client;
    std::optional<SocketPair> upstream; // the server end, for the tests that have one
    SocketPtr server;
    ConnectionPtr c;
    std::thread writer;
};

} // namespace

TEST_F(HeaderSocket, GetBlockSplitAcrossWrites) {
    send_later({"\r\n", "\r\nGET http://a.exa", "mple/ HTTP/1.1\r", "\nHost: a.example\r\nX-N", "ul: a",
                std::string("\0b", 2), "\r\n\r", "\nnext request bytes"});
    int outcome = -1;
    EXPECT_EQ(get(5, &outcome), "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nX-Nul: a b\r\n\r\n");
    EXPECT_EQ(outcome, HEADER_GET_DONE);
    writer.join();
    // What follows the block stays in the socket for the body reader.
    char rest[64] = {};
    EXPECT_EQ(c->client_socket->Read(rest, 18, 5), 18);
    EXPECT_STREQ(rest, "next request bytes");
}

TEST_F(HeaderSocket, GetOverLongBlockCutAtTheLimit) {
    std::string block = "GET http://a.example/ HTTP/1.1\r\n";
    while (block.size() < HEADER_TEXT_MAX + 5000)
        block += "X-Filler: " + std::string(40, 'f') + "\r\n";
    block += "\r\n";
    send_later({block});
    int outcome = -1;
    std::string text = get(5, &outcome);
    EXPECT_EQ(outcome, HEADER_GET_CUT) << shorten(text);
    EXPECT_LE(text.size(), HEADER_TEXT_MAX + 2);
    EXPECT_GT(text.size(), HEADER_TEXT_MAX - 60);
    // Only whole lines are kept, then the block is closed.
    EXPECT_EQ(text.substr(text.size() - 5), "f\r\n\r\n");
    EXPECT_TRUE(c->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(c->keepalive_server, 0);
    HeaderPtr h = request(text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->headers.back().value, std::string(40, 'f'));
}

TEST_F(HeaderSocket, GetOverLongLineAndBlankFloodAreCut) {
    struct Case {
        std::string text;
        const char *expected;
    } cases[] = {
        // Longer than the room left in the block: the partial line is dropped, not parsed.
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(HEADER_TEXT_MAX, 'l') + "\r\n\r\n",
         "GET / HTTP/1.1\r\n\r\n"},
        {std::string(200, '\n') + "GET / HTTP/1.1\r\n\r\n", "<null>"},
    };
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        send_later({k.text});
        int outcome = -1;
        EXPECT_EQ(shorten(get(5, &outcome)), k.expected);
        EXPECT_EQ(outcome, HEADER_GET_CUT);
        EXPECT_TRUE(c->flags & CONN_TRANSFER_FAILED);
    }
}

TEST_F(HeaderSocket, GetStartLineTooLongOrWithNul) {
    // Longer than the socket's line bound: nothing is parsed, and the driver answers 414.
    send_later({"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a.example\r\n\r\n"});
    int outcome = -1;
    EXPECT_EQ(get(5, &outcome), "<null>");
    EXPECT_EQ(outcome, HEADER_GET_LONG_START);
    EXPECT_EQ(c->keepalive_client, 0);

    // A NUL in the target must not split it into a shorter one that is then forwarded.
    TearDown();
    SetUp();
    send_later({std::string("GET /a\0b HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n", 33)});
    std::string text = get(5, &outcome);
    EXPECT_EQ(outcome, HEADER_GET_DONE);
    EXPECT_EQ(text, "GET /a\x7f"
                    "b HTTP/1.1\r\nX-Nul: a b\r\n\r\n");
    EXPECT_EQ(request_result(text), HEADER_BAD_REQUEST);
}

TEST_F(HeaderSocket, GetPeerClosingMidHeader) {
    send_later({"GET / HTTP/1.1\r\nHost: a.exa"}, true);
    int outcome = -1;
    EXPECT_EQ(get(5, &outcome), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(outcome, HEADER_GET_PARTIAL);
    EXPECT_TRUE(c->client_socket->error);
    EXPECT_EQ(c->keepalive_client, 0);
}

TEST_F(HeaderSocket, GetNothingArrives) {
    // Timeout 0 takes only what is already there.
    int outcome = -1;
    EXPECT_EQ(get(0, &outcome), "<null>");
    EXPECT_EQ(outcome, HEADER_GET_NOTHING);
    EXPECT_FALSE(c->client_socket->error);

    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(get(0, &outcome), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(outcome, HEADER_GET_DONE);

    client.close_peer();
    EXPECT_EQ(get(-1, &outcome), "<null>");
    EXPECT_EQ(outcome, HEADER_GET_NOTHING);
    EXPECT_EQ(c->keepalive_client, 0);
}

TEST_F(HeaderSocket, GetServerReadWhileTheClientHalfCloses) {
    // A client that shut its sending side after the request still gets its answer.
    upstream.emplace();
    server.reset(new Socket(upstream->take()));
    upstream->send("HTTP/1.1 200 OK\r\n");
    send_later({"pipelined "}, true);
    int server_end = upstream->peer();
    std::thread rest([server_end] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send_all(server_end, "Content-Length: 0\r\n\r\n");
    });
    int outcome = -1;
    char *text = header_get(c.get(), &server, "origin.example", 1, 5, &outcome);
    rest.join();
    EXPECT_STREQ(text, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    xfree(text);
    EXPECT_EQ(outcome, HEADER_GET_DONE);
    EXPECT_FALSE(c->client_socket->error);
    EXPECT_EQ(c->keepalive_client, 0) << "nothing more can come from it";
    // The client's bytes were kept for it.
    EXPECT_EQ(std::string(c->client_socket->in_data(), c->client_socket->in_length()), "pipelined ");
}

TEST_F(HeaderSocket, AHeaderSentALineAtATimeHasOneDeadline) {
    std::vector<std::string> lines(100, "X-Drip: 1\r\n");
    lines.insert(lines.begin(), "GET / HTTP/1.1\r\n");
    send_later(lines); // 20 ms apart: each line well within the wait of 1 s, the whole block not
    int outcome = -1;
    std::string got = get(1, &outcome);
    EXPECT_EQ(outcome, HEADER_GET_PARTIAL);
    std::size_t drips = 0;
    for (std::size_t at = got.find("X-Drip"); at != std::string::npos; at = got.find("X-Drip", at + 1))
        drips++;
    EXPECT_LT(drips, 100u) << "the wait ended with the block's deadline, not after its last line";
}

TEST_F(HeaderSocket, SendOverSocket) {
    HeaderPtr h = response("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(header_send(h.get(), c.get(), nullptr, 0, HEADER_TO_CLIENT), 0);
    char got[512] = {};
    ASSERT_GT(read(client.peer(), got, sizeof got - 1), 0);
    EXPECT_EQ(std::string(got).substr(0, 27), "HTTP/1.1 204 No Content\r\nPr");

    c->flags |= CONN_DETACHED;
    EXPECT_EQ(header_send(h.get(), c.get(), nullptr, 0, HEADER_TO_CLIENT), 0);
    EXPECT_EQ(recv(client.peer(), got, sizeof got, MSG_DONTWAIT), -1)
        << "nothing is sent to a detached client";

    c->flags = 0;
    HeaderPtr r = request("GET http://10.0.0.1/ HTTP/1.1\r\n\r\n");
    xfree(r->method);
    r->method = xstrdup("GET\r\n");
    EXPECT_EQ(header_send(r.get(), c.get(), c->client_socket, 1, HEADER_TO_ORIGIN), -1);
    EXPECT_TRUE(c->client_socket->error);
    EXPECT_TRUE(c->flags & CONN_TRANSFER_FAILED);
}

TEST_F(HeaderSocket, CredentialsNeverReachTheDebugLog) {
    LogCapture log;
    loglevel = LOG_DEBUG | LOG_HEADER;
    HeaderPtr r = request("GET http://example.com/ HTTP/1.1\r\nAuthorization: Basic b3JpZ2luOnNlY3JldA==\r\n"
                          "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n\r\n");
    ASSERT_NE(r, nullptr);
    HEADER_SEND_CONTEXT ctx;
    ctx.proxy_authorization = "Basic cGFyZW50OnNlY3JldA==";
    ASSERT_EQ(header_send(r.get(), c.get(), c->client_socket, 1, HEADER_TO_PROXY, &ctx), 0);
    char got[1024] = {};
    ASSERT_GT(read(client.peer(), got, sizeof got - 1), 0);
    EXPECT_NE(std::string(got).find("Proxy-Authorization: Basic cGFyZW50OnNlY3JldA==\r\n"), std::string::npos);
    std::string text = log.file_text();
    EXPECT_NE(text.find("Authorization: Basic *"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy-Authorization: Basic *"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text; // no credentials at all

    // An empty value from the caller: the parent gets none, not the client's.
    ctx.proxy_authorization = "";
    ASSERT_EQ(header_send(r.get(), c.get(), c->client_socket, 1, HEADER_TO_PROXY, &ctx), 0);
    std::memset(got, 0, sizeof got);
    ASSERT_GT(read(client.peer(), got, sizeof got - 1), 0);
    EXPECT_EQ(std::string(got).find("Proxy-Authorization"), std::string::npos) << got;
}
