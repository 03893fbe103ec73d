/*
 * Decides how a cache hit is answered from plain facts, without I/O. cache_hit_decide tries a 304
 * first, then the filters, then a single range, then a recoding, and last the whole body.
 * cache_hit_not_modified does the conditional test, comparing entity tags weakly.
 */
#include "cache/hit.h"

#include "cache/cache.h"
#include "cache/freshness.h"

#include <ctime>
#include <string>

namespace {

// An entity tag without its weakness mark: If-None-Match compares weakly.
std::string_view opaque_tag(std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t'))
        tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t'))
        tag.remove_suffix(1);
    // Blanks go first; "W/" is removed only when something follows it.
    if (tag.size() > 2 && tag.substr(0, 2) == "W/")
        tag.remove_prefix(2);
    return tag;
}

} // namespace

bool cache_hit_not_modified(std::string_view if_none_match, std::string_view if_modified_since,
                            std::string_view etag, const char *last_modified) {
    if (!if_none_match.empty()) {
        std::string_view list = if_none_match;
        while (!list.empty()) {
            std::size_t comma = list.find(',');
            std::string_view tag = opaque_tag(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            // "W/\"x\"" matches "\"x\"", and "*" matches even an object without an ETag.
            if (tag == "*" || (!etag.empty() && tag == opaque_tag(etag)))
                return true;
        }
        // When If-None-Match is present and no tag matches, If-Modified-Since is never consulted.
        return false;
    }
    std::time_t since = 0, modified = 0;
    // Both dates must parse; a change at or before the client's date means the client already
    // holds this version.
    return !if_modified_since.empty() && last_modified &&
           http_date_parse(std::string(if_modified_since).c_str(), &since) &&
           http_date_parse(last_modified, &modified) && modified <= since;
}

HitDecision cache_hit_decide(const HitRequest &request, const HitObject &object) {
    HitDecision d;
    // While a writer is at work, the object gets neither a 304 nor a range.
    bool writing = object.flags & CACHE_WRITING;
    if (object.status == 200 && !writing &&
        cache_hit_not_modified(request.if_none_match, request.if_modified_since, object.etag,
                               object.last_modified)) {
        d.answer = HitAnswer::not_modified;
        return d;
    }
    if (request.filters != HitFilters::pass) {
        d.answer = request.filters == HitFilters::unasked ? HitAnswer::ask_filters : HitAnswer::filtered;
        return d;
    }
    int range = RANGE_IGNORED;
    // Any If-Range, or a Content-Encoding, sends the whole body instead of a range.
    if (request.range && !writing && !request.if_range && !object.encoded)
        range = range_parse(request.range, object.length, &d.first, &d.last);
    if (range == RANGE_UNSATISFIABLE)
        d.answer = HitAnswer::unsatisfiable;
    else if (range == RANGE_OK)
        d.answer = HitAnswer::range;
    else if (request.recode)
        d.answer = HitAnswer::recode;
    else
        d.answer = object.at_hand ? HitAnswer::whole : HitAnswer::follow;
    return d;
}
