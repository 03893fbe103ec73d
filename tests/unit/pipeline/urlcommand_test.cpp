/*
 * Tests the host-name commands: labels such as "xx--name" or "xx--name[options]" at the front of a
 * host. url_command_parse takes them off, url_command_find looks them up, url_command_create
 * rebuilds them and url_command_extract pulls them out of every request form, including from a
 * Referer. bypass_check turns them into bypass bits and url_command_add puts them back into links.
 * Each table case gives an input with its expected commands and leftover text, and the input is
 * printed on failure.
 */
#include "pipeline/urlcommand.h"

#include "http/header.h"
#include "pipeline/connection.h"
#include "client_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "name" or "name[options]" of each command, joined by blanks.
std::string names(const UrlCommands &list) {
    std::string out;
    for (const url_command_t &command : list) {
        if (!out.empty())
            out += ' ';
        out += command.name;
        // Options are shown whenever they are set, so empty options still appear as "[]".
        if (command.options)
            out += "[" + *command.options + "]";
    }
    return out;
}

// A connection whose request is parsed from `text`.
struct Request {
    explicit Request(const std::string &text) {
        int result = 0;
        // The parse status in result is not checked; only a null request fails the test.
        c.request = http_header_parse_request(text.c_str(), &result);
        EXPECT_NE(c.request, nullptr) << text;
        c.client_ip = "127.0.0.1";
    }
    // Resets the request part of the connection when each Request leaves scope, once per table
    // case.
    ~Request() { connection_reset_request(&c); }
    CONNECTION_T c;
};

} // namespace

// Commands come off the host only while they lead it: parsing stops at the first label that is not
// a valid command, and a label holding CR, LF or '<' never is one, so header text cannot ride in
// on a name. Case is kept as typed, an unclosed bracket drops the options but still consumes the
// label, and a host with no dot stays whole.
TEST(UrlCommand, ParseTakesCommandsOffTheFront) {
    struct Case {
        const char *text;
        const char *commands;
        const char *rest;
    } cases[] = {
        {"xx--fresh.xx--bypass[fk].example.com", "fresh bypass[fk]", "example.com"},
        {"XX--FRESH.Xx--Bypass[FK].example.com", "FRESH Bypass[FK]", "example.com"},
        {"xx--fresh", "", "xx--fresh"},                        // no dot: a plain host name
        {"xx--template[].h", "template[]", "h"},               // empty options
        {"xx--a[b.host", "a", "host"},                         // no "]": no options
        {"xx--a\r\nSet-Cookie:x.host", "", "xx--a\r\nSet-Cookie:x.host"}, // never a command
        {"xx--fresh.xx--b<c.host", "fresh", "xx--b<c.host"},
        {"example.xx--fresh.com", "", "example.xx--fresh.com"},
        {"xx--.host", "", "xx--.host"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(names(url_command_parse(&text)), c.commands) << c.text;
        // The rest is the text after the last command's dot, or the untouched input when no
        // command was taken.
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(UrlCommand, FindCreateAndLog) {
    std::string text = "xx--fresh.xx--bypass[fk].example.com";
    UrlCommands list = url_command_parse(&text);
    // Lookup ignores case, so "BYPASS" finds the command parsed as "bypass".
    ASSERT_NE(url_command_find(list, "BYPASS"), nullptr);
    EXPECT_EQ(*url_command_find(list, "bypass")->options, "fk");
    EXPECT_EQ(url_command_find(list, "filter"), nullptr);
    EXPECT_EQ(url_command_find({}, "fresh"), nullptr);
    // Creation writes each command back with its "xx--" prefix, options and trailing dot, ready to
    // go in front of a host.
    EXPECT_EQ(url_command_create(list), "xx--fresh.xx--bypass[fk].");
    url_command_log(list);
}

// An absolute URL has its url rebuilt with an explicit port, ":80" when none was given, and
// CONNECT has only its host cleaned. An origin-form path whose first segment carries commands
// loses that segment; without a further "/" the path is kept as it is.
TEST(UrlCommand, ExtractCleansEveryRequestForm) {
    struct Case {
        const char *request;
        const char *commands;
        const char *host;      // the request's host afterwards (null: none)
        const char *file;
        const char *url;       // null: not checked
    } cases[] = {
        {"GET http://xx--fresh.xx--filter.example.com:8080/a HTTP/1.1\r\n\r\n", "fresh filter", "example.com", "/a",
         "http://example.com:8080/a"},
        {"GET http://example.com/a HTTP/1.1\r\n\r\n", "", "example.com", "/a", "http://example.com:80/a"},
        {"CONNECT xx--fresh.example.com:443 HTTP/1.1\r\n\r\n", "fresh", "example.com", nullptr, nullptr},
        {"GET /xx--fresh.example.com/b/c HTTP/1.1\r\n\r\n", "fresh", nullptr, "/b/c", nullptr},
        {"GET /xx--fresh.example.com HTTP/1.1\r\n\r\n", "", nullptr, "/xx--fresh.example.com", nullptr},
    };
    for (const Case &c : cases) {
        Request r(c.request);
        ASSERT_NE(r.c.request, nullptr);
        // Every form here returns 1; the Referer test below shows 0 coming with an answer already
        // written.
        EXPECT_EQ(url_command_extract(&r.c), 1) << c.request;
        EXPECT_EQ(names(r.c.url_commands), c.commands) << c.request;
        EXPECT_STREQ(r.c.request->host, c.host) << c.request;
        if (c.file) {
            EXPECT_STREQ(r.c.request->file, c.file) << c.request;
        }
        if (c.url) {
            EXPECT_STREQ(r.c.request->url, c.url) << c.request;
        }
    }

    // With a Host header the commands leave host_header, while the rest keeps its case and port,
    // here "Example.com:81".
    Request origin("GET /x HTTP/1.1\r\nHost: xx--filter.Example.com:81\r\n\r\n");
    EXPECT_EQ(url_command_extract(&origin.c), 1);
    EXPECT_EQ(names(origin.c.url_commands), "filter");
    EXPECT_STREQ(origin.c.request->host_header, "Example.com:81");
}

TEST(UrlCommand, RefererCommandsAreCarriedOn) {
    // A GET whose only commands are in its Referer is redirected to the URL carrying them.
    Request get("GET http://example.com/next HTTP/1.1\r\nReferer: http://xx--filter.example.com/first\r\n\r\n");
    Client client(&get.c);
    // The 0 result comes with the 302 already written to the client.
    EXPECT_EQ(url_command_extract(&get.c), 0);
    std::string answer = client.received();
    EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << answer;
    // The Location puts the Referer's commands before this request's host and spells out port 80.
    EXPECT_NE(answer.find("\r\nLocation: http://xx--filter.example.com:80/next\r\n"), std::string::npos) << answer;
    EXPECT_EQ(get.c.keepalive_client, 0);

    Request transparent("GET /next HTTP/1.1\r\nHost: example.com:8080\r\nReferer: http://xx--fresh.example.com/\r\n\r\n");
    Client client2(&transparent.c);
    EXPECT_EQ(url_command_extract(&transparent.c), 0);
    // With no absolute URL, the Host header's host and port 8080 build the Location.
    EXPECT_NE(client2.received().find("\r\nLocation: http://xx--fresh.example.com:8080/next\r\n"), std::string::npos);

    // A POST adopts them without a redirect; the Referer loses them.
    Request post("POST http://example.com/form HTTP/1.1\r\nContent-Length: 0\r\n"
                 "Referer: http://xx--bypass[fk].example.com/page\r\n\r\n");
    EXPECT_EQ(url_command_extract(&post.c), 1);
    EXPECT_EQ(names(post.c.url_commands), "bypass[fk]");
    EXPECT_STREQ(post.c.request->referer, "http://example.com/page");

    // A request with commands of its own keeps them and drops the Referer's.
    Request own("GET http://xx--fresh.example.com/ HTTP/1.1\r\nReferer: http://xx--filter.example.com/\r\n\r\n");
    EXPECT_EQ(url_command_extract(&own.c), 1);
    EXPECT_EQ(names(own.c.url_commands), "fresh");

    // A Referer whose decoded command would split the Location header holds no command.
    Request evil("GET http://example.com/ HTTP/1.1\r\nReferer: http://xx--a%0d%0aSet-Cookie:%20x.example.com/\r\n\r\n");
    // The %0d%0a in the Referer decodes to CR LF, which no command may hold, so extraction goes on
    // with no commands and returns 1.
    EXPECT_EQ(url_command_extract(&evil.c), 1);
    EXPECT_TRUE(evil.c.url_commands.empty());
}

// With both ACCESS_BYPASS and ACCESS_COMMANDS, letters set bits: "[fk]" gives BYPASS_URLFILTER and
// BYPASS_KEYWORD, and "-f" clears a bit already in bypass. "%2b" decodes to "+", so "a-m+d" drops
// BYPASS_MIME and adds BYPASS_ANTIVIRUS and BYPASS_DNSBL. Unknown letters and "[]" give 0, and a
// bare "bypass" gives -1.
TEST(UrlCommand, BypassLetters) {
    constexpr int BOTH = ACCESS_BYPASS | ACCESS_COMMANDS;
    struct Case {
        int access_flags;
        const char *host;
        int before;
        int after;
    } cases[] = {
        {BOTH, "xx--bypass[fk].h", 0, BYPASS_URLFILTER | BYPASS_KEYWORD},
        {BOTH, "xx--bypass[-f].h", BYPASS_URLFILTER | BYPASS_MIME, BYPASS_MIME},
        {BOTH, "xx--bypass[a-m%2bd].h", BYPASS_MIME, BYPASS_ANTIVIRUS | BYPASS_DNSBL},
        {BOTH, "xx--bypass[xyz].h", 0, 0},
        {BOTH, "xx--bypass[].h", 0, 0},
        {BOTH, "xx--bypass.h", 0, -1},
        {ACCESS_COMMANDS, "xx--bypass.h", 0, 0}, // the access rule does not allow bypassing
        {ACCESS_BYPASS, "xx--bypass.h", BYPASS_MIME, BYPASS_MIME}, // nor commands: the rule's own bits stay
    };
    for (const Case &c : cases) {
        Request r(std::string("GET http://") + c.host + "/ HTTP/1.1\r\n\r\n");
        // Commands are parsed before the flags are set, so the same list is judged under each
        // access rule.
        url_command_extract(&r.c);
        r.c.access_flags = c.access_flags;
        r.c.bypass = c.before;
        // With ACCESS_COMMANDS alone the result here is 0; with ACCESS_BYPASS alone the starting
        // BYPASS_MIME comes back unchanged.
        EXPECT_EQ(bypass_check(&r.c), c.after) << c.host;
    }
}

TEST(UrlCommand, AddCarriesCommandsIntoLinks) {
    Request r("GET http://xx--filter.example.com:8080/dir/page.html HTTP/1.1\r\n\r\n");
    url_command_extract(&r.c);
    // A link to another host gets the commands in front of that host and is written with "http"
    // and no port, even from "https".
    EXPECT_EQ(url_command_add(&r.c, "https://other.test/x"), "http://xx--filter.other.test/x");
    EXPECT_EQ(url_command_add(&r.c, "/top"), "http://xx--filter.example.com:8080/top");
    // A relative link is resolved against the page's directory "/dir/" and keeps the page's host
    // and port.
    EXPECT_EQ(url_command_add(&r.c, "next.html"), "http://xx--filter.example.com:8080/dir/next.html");
    // The result is cut to 4096 characters however long the link.
    EXPECT_EQ(url_command_add(&r.c, std::string(5000, 'a')).size(), 4096u);
}
