// What a cache hit sends, decided from the request and the stored response alone: the request's
// side of the cache (cache_serve) gathers the facts, asks, and does the I/O the answer names.
#pragma once

#include <cstdint>
#include <string_view>

enum class HitAnswer {
    not_modified,  // 304: the client holds this very response (its If-None-Match or If-Modified-Since)
    ask_filters,   // the filters are to be asked whether they read the body (they were not yet)
    filtered,      // the body goes through the filters, held whole
    unsatisfiable, // 416: the range lies beyond the body
    range,         // 206 of the bytes [first, last]
    recode,        // the whole body, decoded or encoded for this client
    whole,         // the whole body, straight from the mapping
    follow,        // the whole body, following a writer still at work
};

// The filters' part in a hit.
enum class HitFilters {
    unasked,   // not asked yet
    read_body, // they read the body
    pass,      // they do not, or their copy outgrew the download buffer: it goes out as any hit
};

// The request's facts.
struct HitRequest {
    const char *range = nullptr;    // the Range header's value; null without one
    bool if_range = false;          // If-Range present: a range only of the version it names
    std::string_view if_none_match; // the client's own conditionals, as received
    std::string_view if_modified_since;
    HitFilters filters = HitFilters::unasked;
    bool recode = false; // the client takes another coding than the stored one
};

// The stored response as this client would get it (after the header filters), and the object's state.
struct HitObject {
    int flags = 0; // the object's flags (CACHE_WRITING: a writer is at work)
    int status = 0;
    std::uint64_t length = 0; // the body's length, as the header says it
    bool encoded = false;     // it has a Content-Encoding
    std::string_view etag;
    const char *last_modified = nullptr;
    bool at_hand = false; // the whole body is in the mapping (the hit's view holds it)
};

struct HitDecision {
    HitAnswer answer = HitAnswer::whole;
    std::uint64_t first = 0, last = 0; // the range's bytes, for HitAnswer::range
};

// In this order: a client that holds the response gets a 304; then the filters are asked, and read
// the body when they want it; then a single range of a complete, unencoded copy (unless If-Range
// asks for a whole other version); then a recoding; else the whole body.
HitDecision cache_hit_decide(const HitRequest &request, const HitObject &object);

// Whether the client's own conditional request is answered by the stored response: it already
// holds it. With If-None-Match (compared weakly, "*" matching any), If-Modified-Since does not count.
bool cache_hit_not_modified(std::string_view if_none_match, std::string_view if_modified_since,
                            std::string_view etag, const char *last_modified);
