/*
 * Checks cache_hit_decide against a table of cases. Each case builds a HitRequest (range,
 * If-Range, If-None-Match, If-Modified-Since, filter state, recode wish) and a HitObject that
 * describes the stored copy, then compares the answer by name. For range answers it also compares
 * the first and last byte offsets. The cases cover 304 conditions, range clipping and refusal,
 * encoded copies, and copies still being written or not in the view.
 */
#include "cache/hit.h"

#include "cache/cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives each answer its name, so EXPECT_STREQ prints a readable value when a case fails. "?" is
// returned for any value outside the listed cases.
const char *name(HitAnswer a) {
    switch (a) {
    case HitAnswer::not_modified: return "not_modified";
    case HitAnswer::ask_filters: return "ask_filters";
    case HitAnswer::filtered: return "filtered";
    case HitAnswer::unsatisfiable: return "unsatisfiable";
    case HitAnswer::range: return "range";
    case HitAnswer::recode: return "recode";
    case HitAnswer::whole: return "whole";
    case HitAnswer::follow: return "follow";
    }
    return "?";
}

// Three dates one day apart, with kEarlier < kModified < kLater. kModified serves as the stored
// Last-Modified, and the others are If-Modified-Since values before it and after it.
constexpr const char *kModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char *kLater = "Mon, 07 Nov 1994 08:49:37 GMT";
constexpr const char *kEarlier = "Sat, 05 Nov 1994 08:49:37 GMT";

} // namespace

TEST(HitTest, WhatAHitSends) {
    // Short names for the three filter states. In the table, `reads` rules out a range
    // ("filtered"), `unasked` turns a modified copy into "ask_filters", and `pass` lets a range or
    // a 304 through.
    constexpr HitFilters unasked = HitFilters::unasked, reads = HitFilters::read_body, pass = HitFilters::pass;
    struct Case {
        // Labels the case in failure output.
        const char *what;
        // The request.
        const char *range;
        // True stands for a request carrying If-Range. With it set, the "bytes=2-5" case gets the
        // whole body instead of a range.
        bool if_range;
        const char *if_none_match, *if_modified_since;
        HitFilters filters;
        bool recode;
        // The stored response.
        int flags, status;
        // Body size in bytes. With 10, "bytes=5-100" is cut to 5..9 (length - 1), and
        // "bytes=20-30", which starts past byte 9, is unsatisfiable.
        std::uint64_t length;
        bool encoded;
        const char *etag, *last_modified;
        // Whether the copy is in the view. Every case with false expects "follow", whether the
        // copy is still being written or complete.
        bool at_hand;
        // The answer.
        const char *answer;
        // Inclusive byte offsets of the expected range, for example 2 and 5 for "bytes=2-5". They
        // are read only when the answer is range, so the zeros in other rows are never compared.
        std::uint64_t first, last;
    } cases[] = {
        {"a weak tag matches the stored strong one", nullptr, false, "W/\"a\"", "", unasked, false,
         0, 200, 10, false, "\"a\"", nullptr, true, "not_modified", 0, 0},
        {"any tag of a list, blanks around it", nullptr, false, "\"x\", \"a\" ", "", unasked, false,
         0, 200, 10, false, "\"a\"", nullptr, true, "not_modified", 0, 0},
        {"\"*\" matches whatever the tag", nullptr, false, "*", "", unasked, false,
         0, 200, 10, false, "", nullptr, true, "not_modified", 0, 0},
        {"with If-None-Match, a matching If-Modified-Since does not count", nullptr, false, "\"b\"", kLater, pass,
         false, 0, 200, 10, false, "\"a\"", kModified, true, "whole", 0, 0},
        {"not modified since a later date", nullptr, false, "", kLater, unasked, false,
         0, 200, 10, false, "", kModified, true, "not_modified", 0, 0},
        {"not modified since the very date", nullptr, false, "", kModified, unasked, false,
         0, 200, 10, false, "", kModified, true, "not_modified", 0, 0},
        {"modified since an earlier date: the filters are asked first", nullptr, false, "", kEarlier, unasked,
         false, 0, 200, 10, false, "", kModified, true, "ask_filters", 0, 0},
        {"no 304 for a copy still being written", nullptr, false, "*", "", pass, false,
         CACHE_WRITING, 200, 10, false, "\"a\"", nullptr, false, "follow", 0, 0},
        {"no 304 for another status than 200", nullptr, false, "*", "", pass, false,
         0, 404, 10, false, "\"a\"", nullptr, true, "whole", 0, 0},
        {"the filters read the body: no range then", "bytes=0-1", false, "", "", reads, false,
         0, 200, 10, false, "", nullptr, true, "filtered", 0, 0},
        {"a range of a complete copy", "bytes=2-5", false, "", "", pass, false,
         0, 200, 10, false, "", nullptr, true, "range", 2, 5},
        {"a range past the end is cut to it", "bytes=5-100", false, "", "", pass, false,
         0, 200, 10, false, "", nullptr, true, "range", 5, 9},
        {"a range beyond the body", "bytes=20-30", false, "", "", pass, false,
         0, 200, 10, false, "", nullptr, true, "unsatisfiable", 0, 0},
        {"a range wins over a recoding", "bytes=0-0", false, "", "", pass, true,
         0, 200, 10, false, "", nullptr, true, "range", 0, 0},
        {"If-Range: the whole body", "bytes=2-5", true, "", "", pass, false,
         0, 200, 10, false, "", nullptr, true, "whole", 0, 0},
        {"an encoded copy: the whole body, recoded when the client wants it", "bytes=2-5", false, "", "", pass, true,
         0, 200, 10, true, "", nullptr, true, "recode", 0, 0},
        {"a copy still being written: the writer is followed", "bytes=2-5", false, "", "", pass, false,
         CACHE_WRITING, 200, 10, false, "", nullptr, false, "follow", 0, 0},
        {"a complete copy not in the view is sent as it stands", nullptr, false, "", "", pass, false,
         0, 200, 10, false, "", nullptr, false, "follow", 0, 0},
        {"several ranges: the whole body", "bytes=0-1,4-5", false, "", "", pass, false,
         0, 200, 10, false, "", nullptr, true, "whole", 0, 0},
    };
    for (const Case &c : cases) {
        HitRequest request;
        request.range = c.range;
        request.if_range = c.if_range;
        request.if_none_match = c.if_none_match;
        request.if_modified_since = c.if_modified_since;
        request.filters = c.filters;
        request.recode = c.recode;
        // Aggregate initialisation, so the order must follow HitObject's members: flags, status,
        // length, encoded, etag, last_modified, at_hand.
        HitObject object{c.flags, c.status, c.length, c.encoded, c.etag, c.last_modified, c.at_hand};
        HitDecision d = cache_hit_decide(request, object);
        // Compares names rather than enum values, and `what` tells which row failed.
        EXPECT_STREQ(name(d.answer), c.answer) << c.what;
        // Offsets mean something only for a range answer, so the other answers skip this check.
        if (d.answer == HitAnswer::range) {
            EXPECT_EQ(d.first, c.first) << c.what;
            EXPECT_EQ(d.last, c.last) << c.what;
        }
    }
}
