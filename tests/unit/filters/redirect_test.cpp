/*
 * Tests redirect rules and the URL clean-up behind them. redirect_find walks the entries in order
 * and acts on the first enabled rule whose compiled pattern matches the subject and whose applyto
 * covers requests or responses; it builds the new URL from the replacement, its captures and @VAR@
 * variables. The urlcoding flags choose whether the captured path is encoded, decoded, or matched
 * in decoded form. redirect_url_safe rewrites a built URL into a form that can be sent, and
 * redirect_url_usable then accepts or rejects that form.
 */
#include "filters/redirect.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fills the fields a loaded rule has: the text of pattern and replacement beside their compiled
// forms, with the same regex options the other filter tests use.
Redirect rule(const char *pattern, const char *replacement, int applyto = REDIRECT_BOTH, int urlcoding = 0) {
    Redirect r;
    r.enabled = true;
    r.pattern = pattern;
    r.replacement = replacement;
    r.applyto = applyto;
    r.urlcoding = urlcoding;
    r.search = reg_sub_compile(pattern, REG_SUB_OPTIONS, "test");
    r.sub = std::make_shared<const SubReplacement>(replacement);
    return r;
}

// An empty list, passed for both StringList arguments of redirect_find.
const StringList kNone;

std::string find(const RedirectRules &rules, const char *subject, bool response = false) {
    // CLIENTID=7 is the only variable, feeding "@CLIENTID@" in replacements; "(none)" marks that
    // no rule acted.
    auto found = redirect_find(rules, kNone, kNone, response, subject, {{"CLIENTID", "7"}});
    return found ? found->url : "(none)";
}

} // namespace

TEST(Redirect, FirstMatchingRuleActs) {
    RedirectRules rules;
    rules.enabled = true;
    rules.entries = {rule("^http://old\\.test/(.*)", "http://new.test/$1", REDIRECT_REQUESTS),
                     rule("^http://old\\.test/", "http://second.test/"),
                     rule("^http://loc\\.test/(.*)", "http://moved.test/$1?by=@CLIENTID@", REDIRECT_RESPONSES)};
    EXPECT_EQ(find(rules, "http://old.test/a/b"), "http://new.test/a/b");
    EXPECT_EQ(find(rules, "http://old.test/a", true), "http://second.test/"); // the first is for requests
    EXPECT_EQ(find(rules, "http://loc.test/x", true), "http://moved.test/x?by=7");
    // The loc.test rule applies to responses only, and nothing else matches this request.
    EXPECT_EQ(find(rules, "http://loc.test/x"), "(none)");
    EXPECT_EQ(find(rules, "http://elsewhere.test/"), "(none)");
}

// Encoding turns a blank into "+" and "&" into %26; decoding turns %2F into "/" and %41 into "A";
// with both flags set encoding wins, so "%41" becomes "%2541". REDIRECT_MATCH_DECODED lets a
// pattern see "%73ecret" as "secret", which without the flag misses.
TEST(Redirect, PathRecodingAndDecodedSubjects) {
    struct Case {
        const char *pattern;
        const char *replacement;
        int urlcoding;
        const char *subject;
        const char *expected;
    } cases[] = {
        {"^http://a\\.test/(.*)", "http://b.test/$1", REDIRECT_ENCODE_PATH, "http://a.test/x y&z", "http://b.test/x+y%26z"},
        {"^http://a\\.test/(.*)", "http://b.test/$1", REDIRECT_DECODE_PATH, "http://a.test/x%2Fy%41", "http://b.test/x/yA"},
        {"^http://a\\.test/(.*)", "http://b.test/$1", REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH, "http://a.test/%41&",
         "http://b.test/%2541%26"}, // encoding wins
        {"/secret\\.html$", "/public.html", REDIRECT_MATCH_DECODED, "http://a.test/%73ecret.html", "/public.html"},
        {"/secret\\.html$", "/public.html", 0, "http://a.test/%73ecret.html", "(none)"},
        // What decoding brings in is encoded again before it can be sent.
        {"^http://a\\.test/(.*)", "/$1", REDIRECT_DECODE_PATH, "http://a.test/x%0d%0aSet-Cookie:%20a=b",
         "/x%0D%0ASet-Cookie:%20a=b"},
    };
    for (const Case &c : cases) {
        RedirectRules rules;
        rules.enabled = true;
        rules.entries = {rule(c.pattern, c.replacement, REDIRECT_BOTH, c.urlcoding)};
        EXPECT_EQ(find(rules, c.subject), c.expected) << c.subject;
    }
}

// The safe form escapes a backslash, CR, LF, blanks and bytes beyond ASCII, and turns a leading
// "//" into "/". Usable rejects user info, a port of 0, one above 65535 or one that isn't numeric,
// an empty host, a scheme other than http, and the empty string.
TEST(Redirect, NewUrlsAreSafe) {
    struct Case {
        const char *url;
        const char *safe;
        bool usable;
    } cases[] = {
        {"http://b.test/x", "http://b.test/x", true},
        {"http://b.test:8080/x", "http://b.test:8080/x", true},
        {"/local/path", "/local/path", true},
        {"//evil.example/", "/evil.example/", true}, // a captured "//" cannot lead off-site
        {"/\\evil.example", "/%5Cevil.example", true},
        {"/a\r\nSet-Cookie: x", "/a%0D%0ASet-Cookie:%20x", true},
        {"/caf\xc3\xa9", "/caf%C3%A9", true}, // the spelling a request path gets
        {"http://user@evil.example/", "http://user@evil.example/", false},
        {"http://b.test:0/", "http://b.test:0/", false},
        {"http://b.test:65536/", "http://b.test:65536/", false},
        {"http://b.test:80x/", "http://b.test:80x/", false},
        {"http:///x", "http:///x", false},
        {"javascript:alert(1)", "javascript:alert(1)", false},
        {"other.test/path", "other.test/path", true}, // a host and path, for requests sent there
        {"", "", false},
    };
    for (const Case &c : cases) {
        std::string safe = redirect_url_safe(c.url);
        EXPECT_EQ(safe, c.safe) << c.url;
        // Usability is judged on the safe form, not on the URL as built.
        EXPECT_EQ(redirect_url_usable(safe), c.usable) << c.url;
    }
}
