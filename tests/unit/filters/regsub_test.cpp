#include "filters/regsub.h"
#include "net/filebuf.h"
#include "runtime/settings.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::string text_of(const Filebuf &fb) { return std::string(fb.data() ? fb.data() : "", fb.len()); }

// Runs one rule over text; the result and the number of replacements.
std::pair<std::string, int> replace(const std::string &pattern, const char *replacement, const std::string &text,
                                    const std::map<std::string, std::string> &variables = {}) {
    regex_sub_t re = reg_sub_compile(pattern, REG_SUB_OPTIONS, "test");
    EXPECT_NE(re, nullptr) << pattern;
    Filebuf fb;
    fb.Add(text.data(), text.size());
    SubReplacement sub(replacement ? replacement : "");
    int n = reg_replace(&fb, *re, replacement ? &sub : nullptr, variables);
    return {text_of(fb), n};
}

} // namespace

TEST(RegSub, ReplacementLanguage) {
    // Pattern "(foo)(bar)" over "foobar": capture 1 "foo", capture 2 "bar".
    struct Case {
        const char *replacement;
        const char *expected;
    } cases[] = {
        {"$2$1", "barfoo"},
        {"$0!", "foobar!"},
        {"$12", "foo2"},         // one digit only
        {"$3x", "x"},            // a capture the match does not have gives nothing
        {"$$1", "$1"},           // "$$" is a plain dollar
        {"a$", "a$"},            // a trailing "$" stays
        {"a$b", "a"},            // "$" and another character give nothing
        {"\\$1", "$1"},          // a backslash makes the dollar plain
        {"\\\\\\n\\t\\r", "\\\n\t\r"},
        {"\\a\\e\\f", "\a\x1b\f"},
        {"\\q", "q"},
        {"end\\", "end"},        // a trailing backslash gives nothing
        {"@@", "@"},
        {"[@CLIENTID@]", "[42]"},
        {"[@NOSUCH@]", "[]"},
        {"$@CLIENTID@", "$42"},
    };
    std::map<std::string, std::string> variables{{"CLIENTID", "42"}};
    for (const Case &c : cases)
        EXPECT_EQ(replace("(foo)(bar)", c.replacement, "foobar", variables).first, c.expected) << c.replacement;
}

TEST(RegSub, VariableValuesStayLiteral) {
    // A value a client chose cannot add a line, pull in a capture or another variable.
    std::map<std::string, std::string> variables{{"CLIENT[x-evil]", "a\\r\\n$1@CLIENTID@\r\nInjected: yes"},
                                                 {"CLIENTID", "42"}};
    auto [out, n] = replace("(x)", "<@CLIENT[x-evil]@>", "x", variables);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out, "<a\\r\\n$1@CLIENTID@\r\nInjected: yes>");
    // The administrator's own escapes still work beside it.
    EXPECT_EQ(replace("x", "A\\r\\nB: @CLIENTID@", "x", variables).first, "A\r\nB: 42");
}

TEST(RegSub, ReplaceScans) {
    struct Case {
        const char *pattern;
        const char *replacement;
        std::string text;
        std::string expected;
        int count;
    } cases[] = {
        {"(foo)(bar)", "$2$1", "foobar foobar", "barfoo barfoo", 2},
        {"^x", "y", "xxx", "yyy", 3},            // each search is a new subject at the scan position
        {"a*", "X", "baaac", "XbXcX", 3},        // empty matches advance, none right after a match
        {"x", "y", "", "", 0},
        {"b", "B", std::string("abc\0b", 5), std::string("aBc\0b", 5), 1}, // search stops at NUL, tail kept
        {"nomatch", "y", "text", "text", 0},
        {"line$", "L", "one line\ntwo line\n", "one L\ntwo L\n", 2}, // multi-line
        {"A.B", "-", "a\nb", "-", 1},            // dot-all, caseless
        {"a b # comment", "-", "ab", "-", 1},    // extended
    };
    for (const Case &c : cases) {
        auto [out, n] = replace(c.pattern, c.replacement, c.text);
        EXPECT_EQ(out, c.expected) << c.pattern;
        EXPECT_EQ(n, c.count) << c.pattern;
    }
    // Look-behind cannot see what came before the scan position: after "a" was replaced, the
    // search for the "b" starts a new subject.
    EXPECT_EQ(replace("a|(?<=a)b", "X", "ab").first, "Xb");
    EXPECT_EQ(reg_sub_compile("", REG_SUB_OPTIONS, "test"), nullptr);
}

TEST(RegSub, NoReplacementRemovesMatches) {
    auto [out, n] = replace("<script[^>]*>.*?</script>", nullptr, "a<script>x\ny</script>b<SCRIPT src=1></script>c");
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(n, 2);
}

TEST(RegSub, HeaderZeroIsKept) {
    // Patterns are extended: a blank in them is written "\s" or "\ ".
    std::string header("GET / HTTP/1.1\r\nX-A: 1\r\n\r\n");
    header.push_back('\0');
    auto [out, n] = replace("X-A:\\s1", "X-A: 2", header);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(out.size(), header.size());
    EXPECT_EQ(out.back(), '\0');
}

TEST(RegSub, LimitHitEndsTheEntryAndKeepsTheRest) {
    daemonize = 1;
    LogCapture log{100};
    // "b" is replaced until the runaway part; what follows it stays as it was.
    std::string text = "b b " + std::string(4000, 'a') + "! b";
    auto [out, n] = replace("b|(a+)+$", "B", text);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(out, "B B " + std::string(4000, 'a') + "! b");
    EXPECT_NE(log.text().find("in test stopped at its limit"), std::string::npos) << log.text();
}

TEST(RegSub, ReplacingCannotGrowATextWithoutBound) {
    daemonize = 1;
    LogCapture log{100};
    std::string text(20000, 'x');
    auto [out, n] = replace("x", std::string(100, 'y').c_str(), text);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 20000);
    EXPECT_LE(out.size(), 2 * text.size() + (1 << 20) + 100 + text.size()); // the limit, one more, the rest
    EXPECT_EQ(out.substr(out.size() - (20000 - n)), std::string(20000 - n, 'x')) << "the rest stays as it was";
    EXPECT_NE(log.text().find("stopped: the text grew past"), std::string::npos) << log.text();
}

TEST(RegSub, ExecGivesCaptures) {
    regex_sub_t re = reg_sub_compile("(\\w+)@(\\w+)", REG_SUB_OPTIONS, "test");
    regmatch_sub_t m;
    ASSERT_TRUE(reg_sub_exec(*re, "mail: me@host.", &m));
    EXPECT_EQ(m.start, 6u);
    EXPECT_EQ(m.end, 13u);
    ASSERT_EQ(m.captures.size(), 3u);
    EXPECT_EQ(m.captures[1], "me");
    EXPECT_EQ(reg_sub_parse(m, "$2 at $1", {}), "host at me");
    EXPECT_FALSE(reg_sub_exec(*re, std::string_view("\0me@host", 8), &m)); // ends at the zero byte
}
