/*
 * Checks the cache's HTTP freshness rules: Cache-Control parsing, HTTP date parsing and
 * formatting, lifetime and expiry under a refresh rule's limits, request directives that force
 * revalidation, and which requests and responses may be cached, stored or varied. Helpers build
 * parsed headers from raw text and own them through a unique_ptr that frees them with
 * http_header_free. Most tests compute a Freshness once for a copy stored at T0, then ask
 * freshness_expired or freshness_request_validate about chosen moments, usually checking a
 * boundary from both sides.
 */
#include "cache/freshness.h"

#include "http/header.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

using HeaderPtr = std::unique_ptr<HEADER, void (*)(HEADER *)>;

HeaderPtr response(const std::string &lines, const char *status = "200 OK") {
    // Each caller line must end in CRLF; the final CRLF ends the header block, and Content-Length
    // 0 gives the message a body length without a body.
    std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n" + lines + "\r\n";
    // Parsing can fail and yield null, so table tests assert the pointer before use.
    return HeaderPtr(http_header_parse_response(text.c_str()), http_header_free);
}

HeaderPtr request(const std::string &first, const std::string &lines = "") {
    // A Host line is always added, so callers pass only the request line and any extra headers.
    std::string text = first + "\r\nHost: example.test\r\n" + lines + "\r\n";
    HEADER *h = http_header_parse_request(text.c_str());
    // header_complete is only reached when parsing succeeded, so a null result is passed on
    // unchanged to the caller.
    if (h)
        header_complete(h);
    return HeaderPtr(h, http_header_free);
}

const std::time_t T0 = 1'800'000'000; // when the response was stored
// The fourth limit, min_fresh, is left at zero here; the tests show that under this rule a max-age
// of 100000 still expires at T0 + 86401.
const RefreshLimits kRule{0, 86400, 86400};

std::string date(std::time_t t) { return http_date_format(t); }

} // namespace

TEST(FreshnessTest, CacheControlIsReadAsAListOfDirectives) {
    // In the long fields -1 marks an absent directive, while 0 is what a bad value yields.
    struct Case {
        const char *value;
        bool no_store, no_cache, private_, must_revalidate;
        long max_age, s_maxage, max_stale;
    } cases[] = {
        {"max-age=60", false, false, false, false, 60, -1, -1},
        {"MAX-AGE=60, Must-Revalidate", false, false, false, true, 60, -1, -1},
        // Blanks around pieces, as several lines joined.
        {"no-store, max-age=5", true, false, false, false, 5, -1, -1},
        {"  no-cache  ,  s-maxage=7  ", false, true, false, false, -1, 7, -1},
        // A quoted argument may hold commas; the directive after it still counts.
        {"private=\"Set-Cookie, X-A\", max-age=3", false, false, true, false, 3, -1, -1},
        // Values that are no valid delta-seconds leave the response stale, never fresh for long.
        {"max-age=-1", false, false, false, false, 0, -1, -1},
        {"max-age=abc", false, false, false, false, 0, -1, -1},
        {"max-age", false, false, false, false, 0, -1, -1},
        {"max-age=60, max-age=3600", false, false, false, false, 0, -1, -1},
        {"max-age=\"30\"", false, false, false, false, 30, -1, -1},
        {"max-stale", false, false, false, false, -1, -1, CacheControl::ANY},
        {"max-age=99999999999999999999999", false, false, false, false, LONG_MAX / 2, -1, -1},
        {"nonsense, other=1", false, false, false, false, -1, -1, -1},
    };
    for (const Case &c : cases) {
        // Two notable expectations: a repeated max-age gives 0 even when both values are valid,
        // and a value too large for a long is clamped to LONG_MAX / 2 instead of failing.
        CacheControl cc = cache_control_parse(c.value);
        EXPECT_EQ(cc.no_store, c.no_store) << c.value;
        EXPECT_EQ(cc.no_cache, c.no_cache) << c.value;
        EXPECT_EQ(cc.private_, c.private_) << c.value;
        EXPECT_EQ(cc.must_revalidate, c.must_revalidate) << c.value;
        EXPECT_EQ(cc.max_age, c.max_age) << c.value;
        EXPECT_EQ(cc.s_maxage, c.s_maxage) << c.value;
        EXPECT_EQ(cc.max_stale, c.max_stale) << c.value;
    }
}

TEST(FreshnessTest, HttpDatesInAllThreeFormsAndNothingElse) {
    std::time_t t = 0;
    for (const char *text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        // All three forms must give the same second, 784111777, so the obsolete forms, two-digit
        // year included, are read as that same moment.
        ASSERT_TRUE(http_date_parse(text, &t)) << text;
        EXPECT_EQ(t, 784111777) << text;
    }
    for (const char *text : {"0", "", "-1", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 32 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "tomorrow",
                             // digits the formats fix: a one-digit hour or day, a short year
                             "Sun, 06 Nov 1994 8:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 94 08:49:37 GMT", "Sunday, 06-Nov-94 8:49:37 GMT",
                             "Sun Nov  6 8:49:37 1994"})
        EXPECT_FALSE(http_date_parse(text, &t)) << text;
    // Formatting gives back only the first of the three forms.
    EXPECT_EQ(http_date_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(FreshnessTest, LifetimeFromTheResponse) {
    struct Case {
        std::string lines;
        std::time_t fresh_until; // first second at which it is stale
    } cases[] = {
        {"Cache-Control: max-age=3600\r\n", T0 + 3600},
        // s-maxage beats max-age, which beats Expires.
        {"Cache-Control: max-age=3600, s-maxage=60\r\n", T0 + 60},
        {"Cache-Control: max-age=60\r\nExpires: " + date(T0 + 7200) + "\r\n", T0 + 60},
        // Expires counts from Date, so a clock apart from ours changes nothing.
        {"Date: " + date(T0 - 1000) + "\r\nExpires: " + date(T0) + "\r\n", T0},
        // The age a response already had is taken off its lifetime.
        {"Age: 600\r\nCache-Control: max-age=3600\r\n", T0 + 3000},
        {"Date: " + date(T0 - 100) + "\r\nCache-Control: max-age=3600\r\n", T0 + 3500},
        // Last-Modified ten days before, factor 10: one day, within the rule's default age.
        {"Date: " + date(T0) + "\r\nLast-Modified: " + date(T0 - 10 * 86400) + "\r\n", T0 + 86400},
    };
    for (const Case &c : cases) {
        HeaderPtr h = response(c.lines);
        ASSERT_TRUE(h) << c.lines;
        // The copy counts as stored at T0; the same arguments 10 and 0 are passed in every test
        // here.
        Freshness f = freshness_compute(h.get(), T0, 10, 0);
        // Checking one second before and at fresh_until fixes the boundary exactly: for "Age: 600"
        // with max-age 3600 the copy is fresh at T0 + 2999 and stale at T0 + 3000.
        EXPECT_FALSE(freshness_expired(f, kRule, T0, c.fresh_until - 1)) << c.lines;
        EXPECT_TRUE(freshness_expired(f, kRule, T0, c.fresh_until)) << c.lines;
    }
}

TEST(FreshnessTest, ResponsesThatAreStaleAtOnce) {
    // Two Expires lines make the response stale at once, even though they carry the same date.
    std::string twice = "Expires: " + date(T0 + 3600) + "\r\nExpires: " + date(T0 + 3600) + "\r\n";
    for (const std::string &lines : std::vector<std::string>{"Cache-Control: max-age=0\r\n", "Cache-Control: must-revalidate, max-age=600\r\n",
                              "Cache-Control: no-cache, max-age=600\r\n", "Expires: 0\r\n",
                              "Expires: yesterday\r\n", "Cache-Control: max-age=-5\r\n", "",
                              "Expires: " + date(T0 + 3600).replace(17, 1, "") + "\r\n", twice}) {
        HeaderPtr h = response(lines);
        Freshness f = freshness_compute(h.get(), T0, 10, 0);
        EXPECT_TRUE(freshness_expired(f, kRule, T0, T0)) << lines;
    }
    // The refresh rule's limits hold whatever the response says.
    HeaderPtr h = response("Cache-Control: max-age=100000\r\n");
    Freshness f = freshness_compute(h.get(), T0, 10, 0);
    // Here max-age 100000 is cut to the rule's 86400: fresh at T0 + 86400 and stale one second
    // later.
    EXPECT_FALSE(freshness_expired(f, kRule, T0, T0 + 86400));
    EXPECT_TRUE(freshness_expired(f, kRule, T0, T0 + 86401));
    HeaderPtr recent = response("Cache-Control: max-age=600\r\nLast-Modified: " + date(T0 - 10) + "\r\n");
    Freshness young = freshness_compute(recent.get(), T0, 10, 0);
    // With the rule's first limit at 60, a response last modified 10 seconds before storing is
    // already expired at T0 + 5 despite its max-age of 600; with 0 it is not.
    EXPECT_TRUE(freshness_expired(young, RefreshLimits{60, 86400, 86400}, T0, T0 + 5));
    EXPECT_FALSE(freshness_expired(young, RefreshLimits{0, 86400, 86400}, T0, T0 + 5));
}

// A refresh rule's minimum freshness keeps a copy fresh from storing on, whatever its header says,
// except when the response forbade shared or unchecked use.
TEST(FreshnessTest, MinimumFreshnessOfTheRefreshRule) {
    struct Case {
        std::string lines;
        RefreshLimits limits;
        std::time_t now;
        bool expired;
    } cases[] = {
        // Neither validators nor expiry: stale at once without a floor, fresh for the floor with one.
        {"", kRule, T0, true},
        {"", {0, 86400, 86400, 3600}, T0 + 3600, false},
        {"", {0, 86400, 86400, 3600}, T0 + 3601, true},
        // The floor holds whatever the header or the rule's other limits say.
        {"Cache-Control: max-age=0\r\n", {0, 86400, 86400, 3600}, T0 + 60, false},
        {"Cache-Control: must-revalidate\r\n", {0, 86400, 86400, 3600}, T0 + 60, false},
        {"Expires: 0\r\n", {0, 86400, 86400, 3600}, T0 + 60, false},
        {"Last-Modified: " + date(T0 - 10) + "\r\n", {600, 0, 0, 3600}, T0 + 60, false},
        // A longer lifetime of the response's own is kept, within the rule's limits.
        {"Cache-Control: max-age=7200\r\n", {0, 86400, 86400, 3600}, T0 + 7199, false},
        {"Cache-Control: max-age=7200\r\n", {0, 86400, 86400, 3600}, T0 + 7200, true},
        {"Cache-Control: max-age=100000\r\n", {0, 86400, 86400, 60}, T0 + 86401, true},
        // What the response forbade stays forbidden.
        {"Cache-Control: no-cache\r\n", {0, 86400, 86400, 3600}, T0 + 60, true},
        {"Cache-Control: no-store\r\n", {0, 86400, 86400, 3600}, T0 + 60, true},
        {"Cache-Control: private, max-age=0\r\n", {0, 86400, 86400, 3600}, T0 + 60, true},
    };
    for (const Case &c : cases) {
        HeaderPtr h = response(c.lines);
        ASSERT_TRUE(h) << c.lines;
        Freshness f = freshness_compute(h.get(), T0, 10, 0);
        // The floor is applied even against max-age=0, must-revalidate and Expires: 0, but not
        // against no-cache, no-store or private; a max-age of 100000 under floor 60 still stops at
        // the rule's 86400.
        EXPECT_EQ(freshness_expired(f, c.limits, T0, c.now), c.expired)
            << c.lines << " min_fresh " << c.limits.min_fresh << " at +" << c.now - T0;
    }
}

TEST(FreshnessTest, WhatARequestAsksOfAStoredResponse) {
    HeaderPtr plain = response("Cache-Control: max-age=600\r\n");
    HeaderPtr strict = response("Cache-Control: max-age=600, must-revalidate\r\n");
    // Both copies are stored at T0 with max-age 600, so they expire at T0 + 600; only the second
    // carries must-revalidate.
    Freshness f = freshness_compute(plain.get(), T0, 10, 0);
    Freshness no_stale = freshness_compute(strict.get(), T0, 10, 0);
    struct Case {
        const char *request;
        const Freshness *f;
        std::time_t now;
        bool validate;
    } cases[] = {
        {"", &f, T0 + 10, false},
        {"no-cache", &f, T0 + 10, true},
        {"max-age=5", &f, T0 + 10, true},
        {"max-age=50", &f, T0 + 10, false},
        {"min-fresh=600", &f, T0 + 10, true},
        // Expired 300 seconds ago: a max-stale of 600 takes it, one of 100 does not.
        {"", &f, T0 + 900, true},
        {"max-stale=600", &f, T0 + 900, false},
        {"max-stale=100", &f, T0 + 900, true},
        {"max-stale", &f, T0 + 900, false},
        // A response that forbade stale use is never served stale.
        {"max-stale", &no_stale, T0 + 900, true},
    };
    for (const Case &c : cases) {
        // Expiry is worked out first and passed in, so freshness_request_validate judges the
        // request's directives against a known stale or fresh state.
        bool expired = freshness_expired(*c.f, kRule, T0, c.now);
        // At T0 + 10 the copy is 10 seconds old with 590 left, so max-age=5 and min-fresh=600
        // force validation while max-age=50 does not; at T0 + 900 it is 300 seconds stale, within
        // max-stale=600 but past max-stale=100.
        EXPECT_EQ(freshness_request_validate(cache_control_parse(c.request), *c.f, expired, T0, c.now), c.validate)
            << c.request << " at +" << c.now - T0;
    }
}

TEST(FreshnessTest, WhatMayBeCachedAndStored) {
    EXPECT_TRUE(cacheable(request("GET http://example.test/ HTTP/1.1").get()));
    // The lowercase method and the credentials in this URL still leave it cacheable, while the
    // user:pw credentials below make a request uncacheable.
    EXPECT_TRUE(cacheable(request("get http://anonymous:me@example.test/ HTTP/1.1").get()));
    // Each case breaks one condition: a method other than GET, a URL that is not absolute,
    // credentials in the URL, Authorization, Range, or Cookie.
    for (auto [first, lines] : std::initializer_list<std::pair<const char *, const char *>>{
             {"POST http://example.test/ HTTP/1.1", ""},
             {"GET / HTTP/1.1", ""},
             {"GET http://user:pw@example.test/ HTTP/1.1", ""},
             {"GET http://example.test/ HTTP/1.1", "Authorization: Basic dTpw\r\n"},
             {"GET http://example.test/ HTTP/1.1", "Range: bytes=0-1\r\n"},
             {"GET http://example.test/ HTTP/1.1", "Cookie: a=1\r\n"}})
        EXPECT_FALSE(cacheable(request(first, lines).get())) << first << " " << lines;

    EXPECT_TRUE(storable(response("Cache-Control: max-age=60\r\n").get(), false));
    // A 404 with no lifetime headers is refused, whereas the 200 above with max-age=60 is
    // accepted.
    EXPECT_FALSE(storable(response("", "404 Not Found").get(), false));
    EXPECT_FALSE(storable(response("Cache-Control: private\r\n").get(), true));
    EXPECT_FALSE(storable(response("Set-Cookie: a=1\r\n").get(), true));
    EXPECT_FALSE(storable(response("Vary: Accept, *\r\n").get(), true));
    EXPECT_FALSE(storable(response("Cache-Control: no-store\r\n").get(), false));
    // Any Transfer-Encoding other than chunked makes the response unstorable; chunked alone is
    // accepted on the next line.
    EXPECT_FALSE(storable(response("Cache-Control: max-age=60\r\nTransfer-Encoding: gzip\r\n").get(), false));
    EXPECT_TRUE(storable(response("Cache-Control: max-age=60\r\nTransfer-Encoding: chunked\r\n").get(), false));
    EXPECT_TRUE(storable(response("Cache-Control: no-store\r\n").get(), true));
}

TEST(FreshnessTest, VaryKeepsTheRequestValuesOfTheNamedHeaders) {
    HeaderPtr r = response("Vary: Accept-Encoding, X-Lang\r\n");
    HeaderPtr en = request("GET http://example.test/ HTTP/1.1", "Accept-Encoding: gzip\r\nX-Lang: en\r\n");
    HeaderPtr fr = request("GET http://example.test/ HTTP/1.1", "Accept-Encoding: gzip\r\nX-Lang: fr\r\n");
    HeaderPtr none = request("GET http://example.test/ HTTP/1.1");
    bool any = false;
    // Names come out lowercased, each as name=value on its own line in Vary order, and any stays
    // false because the Vary holds no "*".
    std::string a = vary_values(r.get(), en.get(), &any);
    EXPECT_FALSE(any);
    EXPECT_EQ(a, "accept-encoding=gzip\nx-lang=en\n");
    EXPECT_NE(a, vary_values(r.get(), fr.get(), &any));
    HeaderPtr spaced = request("GET http://example.test/ HTTP/1.1", "Accept-Encoding:  gzip \r\nX-Lang: en\r\n");
    // Blanks around a request value are trimmed, so the extra spaces give the same string.
    EXPECT_EQ(a, vary_values(r.get(), spaced.get(), &any));
    // A request without the named headers gives a different string from one that has them.
    EXPECT_NE(a, vary_values(r.get(), none.get(), &any));
    // A response without Vary gives an empty string whatever the request carries.
    EXPECT_EQ(vary_values(response("").get(), en.get(), &any), "");
}
