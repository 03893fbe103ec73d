/*
 * Turns header text and the cache's clock into caching rules: it parses Cache-Control, the three
 * HTTP date forms and a single Range, and gates what may enter the cache. freshness_compute reads
 * a response header once into absolute times in the cache base. freshness_expired then judges that
 * result at a given moment, and its answer becomes the `expired` argument of
 * freshness_request_validate. header_values and vary_values read header text; vary_values builds
 * the request key for Vary.
 */
#include "cache/freshness.h"

#include "http/header.h"
#include "runtime/misc.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A delta-seconds value: digits only, saturating; anything else (negative, empty, letters) is 0,
// which leaves the response stale rather than fresh for a time nobody gave.
long delta_seconds(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2); // tolerated, as most caches do
    if (v.empty())
        return 0;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return 0;
        // Once n passes (LONG_MAX - 9) / 10, another digit could overflow, so n becomes LONG_MAX /
        // 2 and stays there for later digits. The result therefore never equals CacheControl::ANY,
        // so a huge max-stale is not read as one given without a value.
        n = n > (LONG_MAX - 9) / 10 ? LONG_MAX / 2 : n * 10 + (c - '0');
    }
    return n;
}

} // namespace

CacheControl cache_control_parse(const char *value) {
    CacheControl cc;
    if (!value)
        return cc;
    std::string_view rest = value;
    while (!rest.empty()) {
        // One directive: up to a comma outside a quoted string.
        std::size_t end = 0;
        bool quoted = false;
        for (; end < rest.size(); end++) {
            char c = rest[end];
            // Inside a quoted string a backslash skips the next character, so an escaped quote
            // does not end the string and an escaped comma does not end the directive.
            if (quoted && c == '\\' && end + 1 < rest.size())
                end++;
            else if (c == '"')
                quoted = !quoted;
            else if (c == ',' && !quoted)
                break;
        }
        std::string_view piece = trim(rest.substr(0, end));
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
        // The first '=' splits name from argument: "Max-Age = \"60\"" gives the name "Max-Age",
        // matched below in any case, and the argument "\"60\"", which delta_seconds reads as 60.
        std::size_t eq = piece.find('=');
        std::string_view name = trim(piece.substr(0, eq));
        std::string_view arg = eq == std::string_view::npos ? std::string_view() : trim(piece.substr(eq + 1));
        bool has_arg = eq != std::string_view::npos;
        // Unknown names are skipped. "max-age=60, max-age=60" gives 0, as does any third one. A
        // max-stale with '=' but no value reads as 0, not ANY. A repeated min-fresh keeps its last
        // value.
        if (same(name, "no-store"))
            cc.no_store = true;
        else if (same(name, "no-cache"))
            cc.no_cache = true; // with field names it still forbids use without revalidation
        else if (same(name, "private"))
            cc.private_ = true;
        else if (same(name, "public"))
            cc.public_ = true;
        else if (same(name, "must-revalidate"))
            cc.must_revalidate = true;
        else if (same(name, "proxy-revalidate"))
            cc.proxy_revalidate = true;
        else if (same(name, "only-if-cached"))
            cc.only_if_cached = true;
        else if (same(name, "max-age"))
            cc.max_age = cc.max_age == CacheControl::ABSENT ? delta_seconds(arg) : 0; // repeated: conflicting
        else if (same(name, "s-maxage"))
            cc.s_maxage = cc.s_maxage == CacheControl::ABSENT ? delta_seconds(arg) : 0;
        else if (same(name, "max-stale"))
            cc.max_stale = has_arg ? delta_seconds(arg) : CacheControl::ANY;
        else if (same(name, "min-fresh"))
            cc.min_fresh = delta_seconds(arg);
    }
    return cc;
}

// ---- dates ----------------------------------------------------------------------------------------

namespace {

// The month must be exactly three letters and match in case; the -1 for anything else is what
// valid_time rejects as a negative tm_mon.
int month_index(const char *m) {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; i++)
        if (std::strncmp(m, months[i], 3) == 0 && m[3] == '\0')
            return i;
    return -1;
}

// Whether `text` has the exact shape of `pattern` (then only blanks): 'D' a digit, 'A' a letter,
// '*' one letter or more, '_' a digit or a space, anything else itself. The scanner alone would take
// "8:49:37" or a one-digit day, which the date formats do not allow: such a date is invalid, and an
// invalid Expires means already stale.
bool shaped(const char *text, const char *pattern) {
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    // A text shorter than the pattern fails at its terminating zero, which matches no pattern
    // character, so the walk stops there. Characters after the pattern are left for the caller to
    // check.
    for (const char *p = pattern; *p; p++, t++) {
        bool ok = false;
        switch (*p) {
        case 'D': ok = std::isdigit(*t); break;
        case 'A': ok = std::isalpha(*t); break;
        case '_': ok = std::isdigit(*t) || *t == ' '; break;
        // '*' takes the first letter and moves t to the last letter of the run; the loop's own
        // step then passes it, so "Sunday," matches "*,".
        case '*':
            ok = std::isalpha(*t);
            while (ok && std::isalpha(t[1]))
                t++;
            break;
        default: ok = *t == static_cast<unsigned char>(*p);
        }
        if (!ok)
            return false;
    }
    return true;
}

// tm_mon needs no upper bound, since month_index yields only 0 to 11 or -1. tm_sec may be 60 for a
// leap second, and tm_year 70 is the epoch's year. No day is checked against the length of its
// month.
bool valid_time(const struct tm &t) {
    return t.tm_mon >= 0 && t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_hour >= 0 && t.tm_hour <= 23 &&
           t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 60 && t.tm_year >= 70;
}

} // namespace

bool http_date_parse(const char *text, std::time_t *out) {
    if (!text)
        return false;
    struct tm t{};
    char wday[16] = "", mon[4] = "", tail[4] = "";
    // consumed, set by %n, marks where the matched date ends; the comma expressions below reset it
    // before each later form is tried.
    int consumed = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (shaped(text, "AAA, DD AAA DDDD DD:DD:DD GMT") &&
        std::sscanf(text, "%15[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &t.tm_mday, mon, &t.tm_year, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, tail, &consumed) == 8 &&
        std::strcmp(tail, "GMT") == 0 && std::strlen(wday) == 3) {
        t.tm_year -= 1900;
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    } else if (consumed = 0, shaped(text, "*, DD-AAA-DD DD:DD:DD GMT") &&
                                 std::sscanf(text, "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &t.tm_mday, mon,
                                         &t.tm_year, &t.tm_hour, &t.tm_min, &t.tm_sec, tail, &consumed) == 8 &&
                                 std::strcmp(tail, "GMT") == 0 && std::strlen(wday) > 3) {
        // Two-digit years more than 50 years ahead are in the past century (RFC 9110 5.6.7).
        time_t now = time(nullptr);
        struct tm current{};
        gmtime_r(&now, &current);
        // The two-digit year goes into the current century, then back one century if it lands more
        // than 50 years ahead: with the current tm_year at 125, "94" becomes 194, which is over
        // 175, so it becomes 94.
        t.tm_year += 100 * (current.tm_year / 100);
        if (t.tm_year > current.tm_year + 50)
            t.tm_year -= 100;
    // asctime: "Sun Nov  6 08:49:37 1994"
    } else if (consumed = 0, shaped(text, "AAA AAA _D DD:DD:DD DDDD") &&
                                 std::sscanf(text, "%3s %3s %2d %2d:%2d:%2d %4d%n", wday, mon, &t.tm_mday, &t.tm_hour,
                                         &t.tm_min, &t.tm_sec, &t.tm_year, &consumed) == 7) {
        t.tm_year -= 1900;
    } else {
        return false;
    }
    // Only blanks may follow the matched text, because shaped checks just the pattern's own
    // length.
    for (const char *p = text + consumed; *p; p++)
        if (!blank(*p))
            return false;
    t.tm_mon = month_index(mon);
    if (!valid_time(t))
        return false;
    // timegm reads t as UTC. A result at or before the epoch is refused, so a parsed date is never
    // 0, the value callers read as none.
    std::time_t when = timegm(&t);
    if (when <= 0)
        return false;
    *out = when;
    return true;
}

std::string http_date_format(std::time_t when) {
    struct tm t{};
    gmtime_r(&when, &t);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    return text;
}

// ---- what may be cached ---------------------------------------------------------------------------

bool cacheable(const HEADER *h, bool range_allowed) {
    if (!h)
        return false;
    if (h->type == HEADER_TYPE_RESPONSE)
        return h->status == 200;
    if (h->type != HEADER_TYPE_PROXY || !h->method || strcasecmp(h->method, "GET") != 0)
        return false;
    if (h->authorization || (h->range && !range_allowed) || (h->flags & HEADER_COOKIES))
        return false;
    return !h->user || strcasecmp(h->user, "anonymous") == 0;
}

bool storable(const HEADER *response, bool serve_uncacheable) {
    // For a response, cacheable decides on status alone, so the cookie flag is tested again here.
    // An HTTP/0.9 response is never stored.
    if (!cacheable(response) || response->version == HEADER_HTTP09 || (response->flags & HEADER_COOKIES))
        return false;
    // A transfer coding other than chunked stays on the body: served from the cache with a length
    // it would make a message with two readings.
    for (const HTTP_HEADER &line : response->headers)
        if (line.verbatim && strcasecmp(line.name.c_str(), "Transfer-Encoding") == 0)
            return false;
    CacheControl cc = cache_control_parse(response->cache_control);
    if (cc.private_ || (cc.no_store && !serve_uncacheable))
        return false;
    bool any = false;
    // With a null request, vary_values only looks for "*" and fills in no values.
    vary_values(response, nullptr, &any);
    return !any;
}

int range_parse(const char *value, std::uint64_t size, std::uint64_t *first, std::uint64_t *last) {
    if (!value)
        return RANGE_IGNORED;
    std::string_view v = trim(value);
    if (v.size() < 7 || strncasecmp(v.data(), "bytes=", 6) != 0)
        return RANGE_IGNORED;
    v = trim(v.substr(6));
    std::size_t dash = v.find('-');
    // A comma means several ranges, which are not served one by one: the whole body goes out.
    if (dash == std::string_view::npos || v.find(',') != std::string_view::npos)
        return RANGE_IGNORED;
    auto number = [](std::string_view digits, std::uint64_t *out) {
        // Up to 18 digits stay below 10^18, so n cannot overflow 64 bits.
        if (digits.empty() || digits.size() > 18)
            return false;
        std::uint64_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        *out = n;
        return true;
    };
    std::string_view from = trim(v.substr(0, dash)), to = trim(v.substr(dash + 1));
    std::uint64_t a = 0, b = 0;
    // A suffix range: "bytes=-500" of a 1000-byte body gives bytes 500 to 999, and "bytes=-5000"
    // gives the whole body from 0. "-0", or an empty body, is unsatisfiable.
    if (from.empty()) { // the last b bytes
        if (!number(to, &b))
            return RANGE_IGNORED;
        if (b == 0 || size == 0)
            return RANGE_UNSATISFIABLE;
        *first = b >= size ? 0 : size - b;
        *last = size - 1;
        return RANGE_OK;
    }
    if (!number(from, &a) || (!to.empty() && (!number(to, &b) || b < a)))
        return RANGE_IGNORED;
    // "bytes=1000-" of a 1000-byte body starts past its end, and any range of an empty body also
    // ends here. An end past the body is cut to its last byte: "bytes=500-5000" of 1000 bytes
    // gives 500 to 999.
    if (a >= size)
        return RANGE_UNSATISFIABLE;
    *first = a;
    *last = to.empty() || b >= size ? size - 1 : b;
    return RANGE_OK;
}

// ---- freshness ------------------------------------------------------------------------------------

Freshness freshness_compute(const HEADER *h, std::time_t stored, unsigned lastmod_factor, long gmtoffset) {
    Freshness f;
    CacheControl cc = cache_control_parse(h->cache_control);
    std::time_t date = 0;
    // Without a Date, header_values gives an empty text that fails to parse. The time of storing
    // then takes Date's place, so the apparent age is 0.
    bool dated = http_date_parse(header_values(h, "Date").c_str(), &date);
    date = dated ? date + gmtoffset : stored;
    // The age it had on arrival: what upstream caches say it had, or what its Date shows.
    // Its leading digits: "7200.0" or "7200;x" still say the response is two hours old.
    long age_value = 0;
    // A null Age leaves age_value at 0; an overflowing one stops growing at LONG_MAX / 2.
    for (const char *p = h->age; p && *p >= '0' && *p <= '9'; p++)
        age_value = age_value > (LONG_MAX - 9) / 10 ? LONG_MAX / 2 : age_value * 10 + (*p - '0');
    long apparent = stored > date ? static_cast<long>(stored - date) : 0;
    // The larger age wins: stored 100 seconds after its Date with an Age of 30 gives 100. born is
    // then when the response was made, in the cache base, and each lifetime below counts from it.
    f.initial_age = std::max(age_value, apparent);
    std::time_t born = stored - f.initial_age;

    if (h->last_modified) {
        std::time_t lm = 0;
        // An unreadable Last-Modified becomes 1. That value is set, yet it fails every
        // last_modified > 1 test, so it starts no heuristic and triggers no lastmod_min.
        f.last_modified = http_date_parse(h->last_modified, &lm) ? lm + gmtoffset : 1;
    }
    // s-maxage wins over max-age, and the lifetime is capped at INT32_MAX seconds. max-age=3600
    // with an initial age of 100 expires 3500 seconds after storing; max-age=0 expires at born.
    long lifetime = -1;
    if (cc.s_maxage != CacheControl::ABSENT)
        lifetime = cc.s_maxage;
    else if (cc.max_age != CacheControl::ABSENT)
        lifetime = cc.max_age;
    if (lifetime >= 0) {
        f.expires = born + std::min<long>(lifetime, INT32_MAX);
    } else if (h->expires) {
        // Expires counts only as its distance from Date: Date D with Expires D+600 and no age
        // expires 600 seconds after storing. An Expires at or before Date, or an unreadable one,
        // becomes 1, which every later now reaches.
        std::time_t when = 0;
        // Measured from the origin's Date, so that a clock apart from ours changes nothing; an
        // invalid date is in the past.
        f.expires = http_date_parse(h->expires, &when) && when + gmtoffset > date ? born + (when + gmtoffset - date) : 1;
    }
    // A lifetime is guessed only when none was given and Last-Modified lies before Date. For
    // example, 864000 seconds since the change with lastmod_factor 10 gives 86400, counted from
    // born and capped at INT32_MAX.
    if (!f.expires && f.last_modified > 1 && f.last_modified < date) {
        std::uint64_t factor = static_cast<std::uint64_t>(date - f.last_modified) * lastmod_factor / 100;
        f.heuristic_expiry = born + static_cast<std::time_t>(std::min<std::uint64_t>(factor, INT32_MAX));
    }
    f.violation = cc.no_cache || cc.no_store;
    f.expired_always = cc.must_revalidate || cc.no_cache || cc.no_store;
    f.no_floor = cc.no_store || cc.no_cache || cc.private_;
    f.no_stale = cc.must_revalidate || cc.proxy_revalidate || cc.no_cache || cc.s_maxage != CacheControl::ABSENT;
    return f;
}

// The first check that decides wins. The min_fresh floor comes first, so it outranks
// must-revalidate, which sets expired_always but not no_floor.
bool freshness_expired(const Freshness &f, const RefreshLimits &limits, std::time_t stored, std::time_t now) {
    // Files whose names never change content (packages) often come without validators or expiry:
    // the rule's floor keeps them in use, where the header alone would make them stale at once.
    if (limits.min_fresh && !f.no_floor && now <= stored + static_cast<std::time_t>(limits.min_fresh))
        return false;
    if (f.expired_always || (!f.expires && !f.heuristic_expiry))
        return true;
    // The rule's max_age caps any lifetime; with 0, the object is stale from a second after
    // storing.
    if (now > stored + static_cast<std::time_t>(limits.max_age))
        return true;
    if (f.expires && now >= f.expires)
        return true;
    if (!f.expires && now >= f.heuristic_expiry)
        return true;
    // Until lastmod_min seconds have passed since the last change, the object counts as stale.
    if (f.last_modified > 1 && now < f.last_modified + static_cast<std::time_t>(limits.lastmod_min))
        return true;
    // default_age bounds only guessed lifetimes; a given lifetime is never cut by it.
    return !f.expires && now > stored + static_cast<std::time_t>(limits.default_age);
}

long freshness_age(const Freshness &f, std::time_t stored, std::time_t now) {
    return f.initial_age + (now > stored ? static_cast<long>(now - stored) : 0);
}

bool freshness_request_validate(const CacheControl &cc, const Freshness &f, bool expired, std::time_t stored,
                                std::time_t now) {
    // validate starts as the object's own staleness, and only max-stale below can clear it. An
    // object stale for 30 seconds (end = now - 30) with max-stale=60 is served without validation.
    bool validate = expired;
    // end is 0 when there is no lifetime of either kind; the min-fresh and max-stale checks are
    // then skipped.
    std::time_t end = f.expires ? f.expires : f.heuristic_expiry;
    // The request's own no-cache or no-store forces revalidation even of a fresh object, and so
    // can max-age and min-fresh below.
    if (cc.no_cache || cc.no_store)
        return true;
    if (cc.max_age != CacheControl::ABSENT && freshness_age(f, stored, now) > cc.max_age)
        return true;
    // min-fresh asks for that many seconds of freshness still ahead: an end 30 seconds away with
    // min-fresh=60 needs validation.
    if (cc.min_fresh != CacheControl::ABSENT && end && end < now + cc.min_fresh)
        return true;
    // A client may take a stale copy, unless the response itself forbade any stale use.
    if (validate && cc.max_stale != CacheControl::ABSENT && !f.no_stale && end &&
        (cc.max_stale == CacheControl::ANY || cc.max_stale >= now - end))
        validate = false;
    return validate;
}

// ---- header values --------------------------------------------------------------------------------

std::string header_values(const HEADER *h, const char *name) {
    struct Typed {
        const char *name;
        char *HEADER::*field;
    };
    // Names that the parser keeps in typed fields are answered from that field alone, never from
    // the generic lines; an empty field gives "".
    static const Typed typed[] = {
        {"Accept-Encoding", &HEADER::accept_encoding}, {"User-Agent", &HEADER::user_agent},
        {"Referer", &HEADER::referer},                 {"Cache-Control", &HEADER::cache_control},
        {"Content-Encoding", &HEADER::content_encoding}, {"Content-Type", &HEADER::content_type},
        {"Authorization", &HEADER::authorization},     {"Host", &HEADER::host_header},
        {"Expires", &HEADER::expires},                 {"Last-Modified", &HEADER::last_modified},
        {"Location", &HEADER::location},               {"Age", &HEADER::age},
        {"If-Modified-Since", &HEADER::if_modified_since}, {"Range", &HEADER::range},
    };
    for (const Typed &t : typed)
        if (strcasecmp(t.name, name) == 0)
            return h->*t.field ? h->*t.field : "";
    std::string out;
    // Other names collect each matching generic line in any case: two "X-A" lines, "1" and "2",
    // give "1, 2".
    for (const HTTP_HEADER &line : h->headers)
        if (strcasecmp(line.name.c_str(), name) == 0) {
            if (!out.empty())
                out += ", ";
            out += line.value;
        }
    return out;
}

// Each name that Vary lists becomes one lower-cased "name=value\n" line, in Vary's order. Members
// of the request's value are trimmed and joined by bare commas: Vary "Accept-Encoding" with "gzip
// , br" gives "accept-encoding=gzip,br\n". A "*" drops what was built so far.
std::string vary_values(const HEADER *response, const HEADER *request, bool *any) {
    *any = false;
    std::string vary = header_values(response, "Vary");
    std::string out;
    std::string_view rest = vary;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view name = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (name.empty())
            continue;
        if (name == "*") {
            *any = true;
            return "";
        }
        std::string lower(name);
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += lower;
        out += '=';
        if (request) {
            // Blanks around list members change nothing in what the client asks for.
            std::string value = header_values(request, lower.c_str());
            std::string_view members = value;
            // The first pass always runs, so an absent request header and an empty one both yield
            // "name=" with nothing after it.
            for (bool first = true; !members.empty() || first; first = false) {
                std::size_t comma = members.find(',');
                if (!first)
                    out += ',';
                out += trim(members.substr(0, comma));
                members = comma == std::string_view::npos ? std::string_view() : members.substr(comma + 1);
            }
        }
        out += '\n';
    }
    return out;
}
