#include "filters/keyword.h"
#include "filters/literals.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

Keyword entry(const char *keyword, int score, const char *mime = "") {
    Keyword k;
    k.enabled = true;
    k.keyword = keyword;
    k.mime = mime;
    k.score = score;
    if (*keyword)
        k.keyword_pattern = Regex::compile(keyword, REGEXP_ICASE, "test");
    if (*mime)
        k.mime_pattern = Regex::compile(mime, REGEXP_ICASE, "test");
    return k;
}

// Rules as update() builds them: the prefilter over the entries' literals.
KeywordRules rules_of(std::vector<Keyword> entries) {
    KeywordRules rules;
    rules.enabled = true;
    rules.threshold = 10;
    for (Keyword &k : entries) {
        Strings literals = pattern_literals(k.keyword);
        k.prefiltered = k.keyword_pattern && !literals.empty();
        for (const std::string &l : literals)
            rules.literals.add(l, static_cast<std::uint32_t>(rules.entries.size()));
        rules.entries.push_back(std::move(k));
    }
    rules.literals.build();
    return rules;
}

const StringList kNoProfiles;

int score(const KeywordRules &rules, std::string_view body, const char *type = "text/html; charset=utf-8",
          bool has_body = true) {
    return keyword_score(rules, {&kNoProfiles, &kNoProfiles, type, false}, body, has_body);
}

} // namespace

TEST(Keyword, Totals) {
    KeywordRules rules = rules_of({entry("\\bonline\\s+casino\\b", 5), entry("poker", 7), entry("casino", 100, "^image/"),
                                   entry("", 1, "^application/json")});
    std::string page = "<p>ONLINE   Casino</p>" + std::string(1000, 'x') + "poker poker poker";
    EXPECT_EQ(score(rules, page), 12);                     // each entry once, whatever the count
    EXPECT_EQ(score(rules, "nothing here"), 0);
    EXPECT_EQ(score(rules, page, "image/png"), 112);       // the entries for any type and the image one
    EXPECT_EQ(score(rules, "", "application/json"), 1);    // no keyword: scores by type alone
    EXPECT_EQ(score(rules, page, "text/html", false), 0);  // patterns not tested add nothing
    std::string zero = std::string("casino") + '\0' + "poker";
    EXPECT_EQ(score(rules, std::string_view(zero).substr(0, zero.find('\0'))), 0); // searched up to the zero

    KeywordRules negative = rules_of({entry("poker", 5), entry("chess", -5)});
    EXPECT_EQ(score(negative, "poker and chess"), 0);
    negative.enabled = false;
    EXPECT_EQ(score(negative, "poker"), 0);
}

TEST(Keyword, PatternLiterals) {
    struct Case {
        const char *pattern;
        Strings literals; // empty: the pattern always runs
    } cases[] = {
        {"casino", {"casino"}},
        {"Online Poker", {"online poker"}},
        {"\\bonline\\s+casino\\b", {"online"}}, // one required run suffices
        {"(viagra|cialis)", {"cialis", "viagra"}},
        {"\\b(free|cheap)\\s+bets?\\b", {"cheap", "free"}},
        {"colou?r", {"colo"}},
        {"casino{0,1}", {"casin"}},
        {"[ck]asino", {"asino"}},
        {"c.sino", {"sino"}},
        {"a{2}bcd", {"bcd"}},
        {"\\.exe\\b", {".exe"}},
        {"x+yz", {}},         // runs end at a repeated byte: "x" and "yz" are too short
        {"casino|xy", {}},    // one branch requires nothing long enough
        {"(casino)?", {}},
        {"(?i)casino", {}},   // inline options are not followed
        {"(?<=a)casino", {}}, // nor look-arounds
        {"ca\\x73ino", {}},  // nor escapes that make bytes
        {"ab", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pattern_literals(c.pattern), c.literals) << c.pattern;

    // Extended patterns (redirect and rewrite rules): blanks and "#" comments are no part of them.
    Case extended[] = {
        {"^https?://old \\. test/  # the old site\n", {"://old.test/"}},
        {"a\\ b c", {"a bc"}},
        {"x +yz", {}}, // a quantifier after a blank is not followed
    };
    for (const Case &c : extended)
        EXPECT_EQ(pattern_literals(c.pattern, 3, true), c.literals) << c.pattern;
}

// Whatever the prefilter keeps out must be what the pattern would not match.
TEST(Keyword, PrefilterNeverHidesAMatch) {
    daemonize = 1;
    const char *patterns[] = {"casino", "\\bonline\\s+casino\\b", "(viagra|cialis)", "colou?r", "x+yz", "[ck]asino",
                              "c.sino", "(ab|cd)ef+", "(?:free|cheap)\\s+bets?", "\\.exe\\b", "a{2}bcd"};
    std::mt19937 random(7);
    const std::string alphabet = "abcdefsinoCASINOxyzlurVIAGRAtp .\n";
    for (const char *pattern : patterns) {
        KeywordRules rules = rules_of({entry(pattern, 1)});
        auto direct = Regex::compile(pattern, REGEXP_ICASE, "test");
        for (int round = 0; round < 3000; round++) {
            std::string text;
            for (int i = 0, n = static_cast<int>(random() % 40); i < n; i++)
                text += alphabet[random() % alphabet.size()];
            if (round % 3 == 0)
                text.insert(random() % (text.size() + 1), round % 2 ? "Online  CASINO" : "colour abcdeff VIAGRA");
            ASSERT_EQ(score(rules, text), direct->matches(text) ? 1 : 0) << pattern << " over " << text;
        }
    }
}

TEST(Keyword, LiteralSetFindsOverlappingWords) {
    LiteralSet set;
    set.add("she", 0);
    set.add("hers", 1);
    set.add("usher", 2);
    set.add("his", 3);
    set.add("he", 3); // too short to be looked for
    set.build();
    std::vector<std::uint8_t> found(4, 0);
    set.search("uSHErs", &found);
    EXPECT_EQ(found, (std::vector<std::uint8_t>{1, 1, 1, 0}));
}
