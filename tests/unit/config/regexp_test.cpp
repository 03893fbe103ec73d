/*
 * Tests the regular-expression wrapper in both its C-style form (reg_compile, reg_exec, reg_free)
 * and its Regex object form (compile, matches, search, group_count). The cases cover caseless
 * search semantics, subjects holding NUL and non-UTF-8 bytes, capture offsets and start offsets,
 * compile errors logged with the label given to compile, and a backtracking limit that fails the
 * match and logs a line. They also cover a deep match that still succeeds, and one compiled
 * pattern used from four threads at once. The RegexpLog fixture captures log lines so that the
 * tests can count them exactly.
 */
#include "config/regexp.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects the log lines the code under test writes.
class RegexpLog : public testing::Test {
protected:
    void SetUp() override {
        daemonize = 1; // keep standard output quiet
    }

    // Holds the lines logged while the fixture lives. The tests below assert exact line counts, so
    // any extra log line fails them.
    LogCapture log{100};
};

} // namespace

// With REGEXP_ICASE, letter case is ignored and a match anywhere in the text counts:
// "example\\.com" is found inside a full URL.
TEST(RegexpMatch, ConditionsAreCaselessSearches) {
    struct Case {
        const char *pattern;
        const char *text;
        bool match;
    } cases[] = {
        {"example\\.com", "http://WWW.Example.COM/x", true},
        {"^http://", "HTTP://host/", true},
        {"\\.exe$", "/files/setup.EXE", true},
        {"\\.exe$", "/files/setup.exe.txt", false},
        {"^/a$", "/b\n/a", false}, // no multi-line mode: "^" is the start of the text only
        {"a.b", "a\nb", false},    // "." stops at the LF newline
        {"[[:digit:]]{3}", "ab12c345", true},
        {"", "anything", true},
    };
    for (const Case &c : cases) {
        // The third argument labels the pattern's origin in any log line; a null result would mean
        // the pattern failed to compile.
        const Regex *re = reg_compile(c.pattern, REGEXP_ICASE, "test");
        ASSERT_NE(re, nullptr) << c.pattern;
        // reg_exec returns 0 on a match and REGEXP_NOMATCH otherwise.
        EXPECT_EQ(reg_exec(re, c.text), c.match ? 0 : REGEXP_NOMATCH) << c.pattern << " ~ " << c.text;
        reg_free(re);
    }
    // Flags 0 keeps case, so "Example" does not match "an example".
    auto exact = Regex::compile("Example", 0, "test");
    EXPECT_TRUE(exact->matches("an Example"));
    EXPECT_FALSE(exact->matches("an example"));
}

TEST(RegexpMatch, SubjectsAreBytesNotCStrings) {
    auto re = Regex::compile("b.c", REGEXP_ICASE, "test");
    // The explicit length 5 keeps the NUL at index 1. A C string would end after "a" and lose
    // "b\x01c", which "b.c" matches because "." takes any byte but LF.
    EXPECT_TRUE(re->matches(std::string_view("a\0b\x01"
                                             "c",
                                             5)));
    // Bytes 0xff and 0xe9 are not valid UTF-8, yet the caseless "b.c" still matches "B\xe9C".
    EXPECT_TRUE(re->matches(std::string_view("\xff"
                                             "B\xe9"
                                             "C",
                                             4))); // no UTF check
    EXPECT_FALSE(re->matches(std::string_view()));
    // A null subject and a null pattern each give REGEXP_NOMATCH, which is the answer to check
    // for.
    EXPECT_EQ(reg_exec(re.get(), nullptr), REGEXP_NOMATCH);
    EXPECT_EQ(reg_exec(nullptr, "abc"), REGEXP_NOMATCH); // an absent condition
}

TEST(RegexpMatch, SearchReportsCaptureOffsets) {
    auto re = Regex::compile("(\\w+)@(\\w+)(x)?", REGEXP_ICASE, "test");
    ASSERT_NE(re, nullptr);
    // Three groups, so search fills group_count() + 1 = 4 spans: index 0 for the whole match and
    // then one per group.
    EXPECT_EQ(re->group_count(), 3u);
    std::vector<RegexSpan> groups;
    std::string text = "mail bob@home and eve@work";
    ASSERT_TRUE(re->search(text, 0, &groups));
    ASSERT_EQ(groups.size(), 4u);
    // Spans are begin and end-exclusive offsets into the subject. "bob@home" runs from 5 to 13
    // after "mail ".
    EXPECT_EQ(text.substr(groups[0].begin, groups[0].end - groups[0].begin), "bob@home");
    EXPECT_EQ(text.substr(groups[2].begin, groups[2].end - groups[2].begin), "home");
    EXPECT_EQ(groups[3].begin, -1); // the optional group took no part
    EXPECT_EQ(groups[3].end, -1);

    // Restarting at the last match's end (13) skips "bob@home" and finds "eve@work".
    ASSERT_TRUE(re->search(text, static_cast<std::size_t>(groups[0].end), &groups));
    EXPECT_EQ(text.substr(groups[1].begin, groups[1].end - groups[1].begin), "eve");
    // From size - 2 only "rk" is left, which holds no "@". A start past the end returns false
    // rather than failing.
    EXPECT_FALSE(re->search(text, text.size() - 2, &groups));
    EXPECT_FALSE(re->search(text, text.size() + 1, &groups));

    // A start offset keeps the text before it visible to lookbehind.
    auto behind = Regex::compile("(?<=a)b", 0, "test");
    // The search starts at 1 but still sees the "a" before it, so the match begins at offset 1.
    ASSERT_TRUE(behind->search("ab", 1, &groups));
    EXPECT_EQ(groups[0].begin, 1);
}

// Each failed compile returns null and logs one line. That line carries the pattern, the
// compiler's message, the error offset (9, the length of "(unclosed") and the caller's label.
TEST_F(RegexpLog, BadPatternLogsWhereItComesFromAndYieldsNone) {
    EXPECT_EQ(reg_compile("(unclosed", REGEXP_ICASE, "section url-filtering, entry 3"), nullptr);
    EXPECT_EQ(Regex::compile("a{2,1}", REGEXP_ICASE, "section mime-filtering, entry 7"), nullptr);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string &first = lines[0];
    for (const char *part : {"error: ", "failed to compile regular expression: ", "(unclosed",
                             "missing closing parenthesis", "offset 9", "section url-filtering, entry 3"})
        EXPECT_NE(first.find(part), std::string::npos) << part << " in " << first;
    EXPECT_NE(lines[1].find("section mime-filtering, entry 7"), std::string::npos) << lines[1];
}

TEST_F(RegexpLog, RunawayBacktrackingStopsAtTheLimit) {
    // Nested quantifiers on 40 "a"s followed by "b" backtrack exponentially, so the match limit
    // ends each call with false. That gives one log line per call, and lines[1] comes from search.
    auto re = Regex::compile("(a+)+$", REGEXP_ICASE, "test");
    ASSERT_NE(re, nullptr);
    std::string subject(40, 'a');
    subject += 'b';
    EXPECT_FALSE(re->matches(subject));
    std::vector<RegexSpan> groups;
    EXPECT_FALSE(re->search(subject, 0, &groups));

    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("error: "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("(a+)+$"), std::string::npos) << lines[1];

    // The thread's matching still works after the limit dropped its match data.
    EXPECT_TRUE(re->matches("aaaa"));
    // The first "a" of "xaa" is at offset 1, so group 1 starts there.
    EXPECT_TRUE(re->search("xaa", 0, &groups));
    EXPECT_EQ(groups[1].begin, 1);
}

TEST_F(RegexpLog, DeepButLegitimateMatchSucceeds) {
    // Thousands of group iterations outgrow the JIT stack; the interpreter finishes the match.
    auto re = Regex::compile("^(?:ab|cd)*$", REGEXP_ICASE, "test");
    std::string subject;
    // 5000 pairs make 10000 bytes. Mixing "CD" with "ab" also tests that case is ignored across
    // the long match.
    for (int i = 0; i < 5000; i++)
        subject += i % 2 ? "ab" : "CD";
    EXPECT_TRUE(re->matches(subject));
    EXPECT_FALSE(re->matches(subject + "x"));
    // Finishing the match this way logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

// Four threads share one compiled Regex. Each thread keeps its own groups vector, and failures are
// counted in an atomic so that no check races.
TEST(RegexpMatch, OneCompiledPatternSharedByManyThreads) {
    auto re = Regex::compile("^/(img|css)/([a-z]+)\\.(png|css)$", REGEXP_ICASE, "test");
    ASSERT_NE(re, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            std::vector<RegexSpan> groups;
            for (int i = 0; i < 2000; i++) {
                // Name lengths cycle from 1 to 20 and are offset per thread, so threads run
                // different subjects at the same moment.
                std::string name(static_cast<std::size_t>(1 + (i + t) % 20), 'q');
                std::string hit = "/img/" + name + ".PNG";
                std::string miss = "/img/" + name + ".gif";
                // A hit must match, and its group 2 (the name) must be exactly as long as the
                // name. A miss, ending in ".gif", must not match.
                bool ok = re->search(hit, 0, &groups) &&
                          groups[2].end - groups[2].begin == std::ptrdiff_t(name.size()) &&
                          !re->matches(miss);
                if (!ok)
                    wrong++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
