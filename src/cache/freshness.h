// What may enter the cache, and how long a stored response stays fresh.
//
// Pure functions over parsed headers and times given by the caller (the cache's clock), so that
// every rule can be tested at any moment without waiting. Times are in the cache's base (utc_time():
// seconds since the epoch plus the process's gmtoffset); header dates are converted to it.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

struct HEADER;

// The directives of one message's Cache-Control lines (all of them, joined), read as RFC 9111
// section 5.2 says: names in any case, blanks around pieces ignored, quoted values skipped whole.
struct CacheControl {
    static constexpr long ABSENT = -1;
    static constexpr long ANY = LONG_MAX; // max-stale without a value

    bool no_store = false;
    bool no_cache = false;
    bool private_ = false;
    bool public_ = false;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
    bool only_if_cached = false;
    // Seconds; ABSENT when not given. A value that is no valid non-negative number counts as 0:
    // the response is stale at once.
    long max_age = ABSENT;
    long s_maxage = ABSENT;
    long max_stale = ABSENT;
    long min_fresh = ABSENT;
};

CacheControl cache_control_parse(const char *value);

// Parses an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime) as UTC. False for
// anything else ("0" included); the caller takes an invalid date as one in the past.
bool http_date_parse(const char *text, std::time_t *out);
// `when` (cache base) as an IMF-fixdate.
std::string http_date_format(std::time_t when);

// Whether a request may be answered from the cache or its response stored: an absolute-URI GET
// without credentials (Authorization, a user in the URL other than "anonymous"), Range, Cookie or
// Set-Cookie. For a response header: status 200. With `range_allowed`, a Range header does not
// count against a request (a complete stored object can answer it).
bool cacheable(const HEADER *h, bool range_allowed = false);

// Whether a response may be stored at all, beyond cacheable(): never one that is private, sets a
// cookie or varies on everything ("Vary: *"); "no-store" only when `serve_uncacheable` allows it.
bool storable(const HEADER *response, bool serve_uncacheable);

// A single byte range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") within a body of
// `size` bytes: RANGE_OK with [*first, *last], RANGE_UNSATISFIABLE when it lies beyond the body,
// RANGE_IGNORED for anything else (several ranges, other units, malformed): the whole body is sent.
enum { RANGE_IGNORED = 0, RANGE_OK = 1, RANGE_UNSATISFIABLE = 2 };
int range_parse(const char *value, std::uint64_t size, std::uint64_t *first, std::uint64_t *last);

// The freshness of a stored response, computed once from its header (and again when a 304
// refreshes it). Absolute times in the cache base; 0 means "none".
struct Freshness {
    std::time_t expires = 0;          // end of the lifetime the response gave (s-maxage, max-age, Expires)
    std::time_t heuristic_expiry = 0; // end of the lifetime guessed from Last-Modified
    std::time_t last_modified = 0;
    long initial_age = 0;             // age the response already had when it was stored
    bool expired_always = false;      // must-revalidate or no-cache: revalidated on every use
    bool violation = false;           // the response said no-cache or no-store
    bool no_stale = false;            // never served stale (must-revalidate, proxy-revalidate,
                                      // no-cache, s-maxage)
    bool no_floor = false;            // no-store, no-cache or private: a refresh rule's minimum
                                      // freshness does not apply
};

// `stored`: when the response was stored or last validated; `lastmod_factor`: percent of the time
// since Last-Modified taken as the heuristic lifetime; `gmtoffset`: added to header dates.
Freshness freshness_compute(const HEADER *response, std::time_t stored, unsigned lastmod_factor, long gmtoffset);

// The refresh rule's limits an object carries.
struct RefreshLimits {
    unsigned lastmod_min = 0;
    unsigned max_age = 0;
    unsigned default_age = 0;
    // Seconds after storing during which the object is fresh whatever its header says (unless it
    // said no-store, no-cache or private); 0: none.
    unsigned min_fresh = 0;
};

// Whether the object is stale at `now`: by its own lifetime, or by the limits of its refresh rule.
bool freshness_expired(const Freshness &f, const RefreshLimits &limits, std::time_t stored, std::time_t now);

// Whether a request's Cache-Control makes a stored response need revalidation, starting from
// `expired` (whether the object is stale by itself).
bool freshness_request_validate(const CacheControl &request, const Freshness &f, bool expired, std::time_t stored,
                                std::time_t now);

// Seconds the response has been around: what it had when stored plus the time since.
long freshness_age(const Freshness &f, std::time_t stored, std::time_t now);

// Every value of the named header in the message, joined by ", " in arrival order; empty when it
// has none. Knows the lines the parser keeps in typed fields.
std::string header_values(const HEADER *h, const char *name);

// The request's values of the header names a response lists in Vary, as one text ("name=value"
// lines); empty when the response has no Vary. `*any` is set for "Vary: *".
std::string vary_values(const HEADER *response, const HEADER *request, bool *any);
