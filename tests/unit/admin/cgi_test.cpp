/*
 * Tests how CGIMap parses name=value text: how "&" and "=" split pieces, percent and plus
 * decoding, the bounds on text length and name count, and the masking of secret values in the
 * logged arguments. pairs_of reads back only the names a case lists. It fails when the map holds
 * more, so stray names cannot go unnoticed.
 */
#include "admin/cgi.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> pairs_of(const std::string &text, const std::vector<std::string> &names) {
    CGIMap cgi(text);
    std::map<std::string, std::string> out;
    for (const auto &name : names)
        if (cgi.has(name))
            out[name] = cgi.get(name);
    EXPECT_EQ(cgi.size(), out.size()) << text << ": names stored that the case does not list";
    return out;
}

} // namespace

TEST(CGIMap, Parsing) {
    using Pairs = std::map<std::string, std::string>;
    // The cases fix the splitting rules. A piece without "=" becomes part of the next piece's
    // name, the last "=" of a piece separates name from value, and a repeated name keeps its last
    // value.
    struct Case {
        std::string text;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"user=alice&password=secret", {{"user", "alice"}, {"password", "secret"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=b=c", {{"a=b", "c"}}},
        {"a&b=c", {{"a&b", "c"}}},
        {"a&&b=c&d", {{"a&&b", "c"}}}, // a final piece without "=" is dropped
        {"x=&=y", {{"x", ""}, {"", "y"}}},
        {"n%61me=v%2Bal+ue%26&%3D=%", {{"name", "v+al ue&"}, {"=", "%"}}},
    };
    // Decoding happens after splitting, so encoded "&" and "=" stay data. "+" becomes a space, and
    // a lone "%" stays as written.
    for (const auto &c : cases) {
        std::vector<std::string> names;
        for (const auto &[name, value] : c.pairs)
            names.push_back(name);
        EXPECT_EQ(pairs_of(c.text, names), c.pairs) << c.text;
    }
}

// A missing name reads as empty text, just like a name present with an empty value; only has()
// tells the two apart.
TEST(CGIMap, AbsentNamesReadEmpty) {
    CGIMap cgi("a=1");
    EXPECT_FALSE(cgi.has("b"));
    EXPECT_EQ(cgi.get("b"), "");
    EXPECT_EQ(CGIMap().size(), 0u);
}

TEST(CGIMap, ClientTextIsBounded) {
    std::string big(CGI_TEXT_MAX, 'v'), encoded;
    for (std::size_t i = 0; i < CGI_TEXT_MAX; i++)
        encoded += "%76";
    // A value of exactly CGI_TEXT_MAX bytes is kept. A value or a name one byte longer drops its
    // whole pair. The encoded value decodes to one byte per "%76", which makes exactly
    // CGI_TEXT_MAX bytes.
    CGIMap cgi("keep=" + big + "&long=" + big + "v&" + big + "x=1&vv=" + encoded);
    EXPECT_EQ(cgi.get("keep").size(), CGI_TEXT_MAX);
    EXPECT_FALSE(cgi.has("long"));
    EXPECT_FALSE(cgi.has(big + "x"));
    EXPECT_EQ(cgi.get("vv").size(), CGI_TEXT_MAX) << "the bound applies after decoding";
    EXPECT_EQ(cgi.size(), 2u);

    std::string many;
    // From 1200 pairs only the first CGI_NAMES_MAX are stored; n999 is kept and n1000 dropped, so
    // the cap is 1000 names.
    for (int i = 0; i < 1200; i++)
        many += "n" + std::to_string(i) + "=v&";
    CGIMap capped(many);
    EXPECT_EQ(capped.size(), CGI_NAMES_MAX);
    EXPECT_TRUE(capped.has("n999"));
    EXPECT_FALSE(capped.has("n1000"));
}

TEST(CGIMap, LoggedArgumentsHidePasswords) {
    settings_reset();
    // Debug and request logging are switched on so the parsed arguments reach the captured log.
    loglevel = LOG_DEBUG | LOG_REQUEST;
    LogCapture capture;
    struct Case {
        const char *text;
        const char *logged;
    } cases[] = {
        {"username=admin&password=s3cret&page=2", "username=admin&password=***&page=2"},
        {"PassWord=s3cret", "PassWord=***"},
        {"new_pass=s3cret&confirm_passphrase=s3cret", "new_pass=***&confirm_passphrase=***"},
        {"pa%73sword=s3cret", "pa%73sword=***"},          // the name as it decodes
        {"password=s3=cret", "password=***"},             // every "=" of the value
        {"pass&x=s3cret", "pass&x=***"},                  // a name that spans pieces
        {"user=s3cret&password", "user=s3cret&password"}, // no value to hide
        {"active=k&scode=s3cret&SCODE1=s3cret", "active=***&scode=***&SCODE1=***"},
        {"scode2=x&myscode=y", "scode2=x&myscode=y"},
    };
    // Any name containing "pass" in any case is masked, judged on the decoded name but logged as
    // written. "active", "scode" and "SCODE1" are masked too, while "scode2" and "myscode" are
    // shown. The whole value after the name is masked, and each case reads a freshly cleared
    // capture.
    for (const Case &c : cases) {
        capture.clear();
        CGIMap cgi(c.text);
        std::string log = capture.file_text();
        EXPECT_NE(log.find(std::string("cgi arguments: ") + c.logged + "\n"), std::string::npos) << log;
    }
}
