/*
 * Keeps the parsed HEADER record and the rules around it: owned-text helpers, creation, deep copy
 * and release, the absolute URL used as cache key, scanning and checking raw header text, reuse
 * and body tests on parsed records, and the values and challenge records the proxy adds itself.
 * The kTextFields table of member pointers drives both http_header_free and http_header_dup, so
 * those two stay in step. Text members are replaced through header_set, which frees the old copy
 * before storing the new one.
 */
#include "http/header.h"

#include "http/header_internal.h"
#include "runtime/assert.h"
#include "runtime/mem.h"
#include "runtime/settings.h"
#include "session/record.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

static constexpr const char kModule[] = "src/header";

// Every owned text member, for copying and freeing in one place.
static constexpr char *HEADER::*kTextFields[] = {
    &HEADER::raw,
    &HEADER::url,
    &HEADER::user,
    &HEADER::password,
    &HEADER::method,
    &HEADER::protocol,
    &HEADER::host,
    &HEADER::file,
    &HEADER::referer,
    &HEADER::user_agent,
    &HEADER::location,
    &HEADER::content_type,
    &HEADER::content_encoding,
    &HEADER::accept_encoding,
    &HEADER::authorization,
    &HEADER::range,
    &HEADER::proxy_authenticate,
    &HEADER::proxy_authorization,
    &HEADER::host_header,
    &HEADER::cache_control,
    &HEADER::expires,
    &HEADER::if_modified_since,
    &HEADER::last_modified,
    &HEADER::x_forwarded_for,
    &HEADER::via,
    &HEADER::encapsulated,
    &HEADER::www_authenticate,
    &HEADER::mime_type,
    &HEADER::warning,
    &HEADER::age,
    &HEADER::x_cache,
};

// ---- shared helpers -------------------------------------------------------------------------------

char *header_text(const char *text, std::size_t n) {
    // Allocates one byte beyond n and copies the n bytes of text; an allocation failure is fatal
    // rather than returned.
    char *copy = static_cast<char *>(xmalloc(n + 1));
    if (!copy)
        fatal_assertion(kModule, __LINE__, "header_text", n + 1);
    if (n)
        std::memcpy(copy, text, n);
    return copy;
}

// A null text leaves the field null after freeing what it held, so header_set(&field, nullptr)
// clears a header.
void header_set(char **field, const char *text) {
    xfree(*field);
    *field = text ? header_text(text, std::strlen(text)) : nullptr;
}

// ---- the record -----------------------------------------------------------------------------------

HEADER *header_new() {
    return new HEADER;
}

void http_header_free(HEADER *h) {
    if (!h)
        return;
    // Only members listed in kTextFields are freed here and copied by http_header_dup; a char*
    // member left out of the table would leak on free and come back null in every copy.
    for (char *HEADER::*field : kTextFields)
        xfree(h->*field);
    delete h;
}

HEADER *http_header_dup(const HEADER *h) {
    if (!h)
        return nullptr;
    HEADER *copy = header_new();
    for (char *HEADER::*field : kTextFields)
        header_set(&(copy->*field), h->*field);
    copy->type = h->type;
    copy->version = h->version;
    copy->port = h->port;
    copy->status = h->status;
    copy->content_length = h->content_length;
    copy->chunked = h->chunked;
    copy->keep_alive = h->keep_alive;
    copy->proxy_keep_alive = h->proxy_keep_alive;
    // Vector assignment copies each HTTP_HEADER with its strings, so the copy's lists can change
    // without touching the original.
    copy->headers = h->headers;
    copy->filtered_headers = h->filtered_headers;
    copy->flags = h->flags;
    return copy;
}

void header_complete(HEADER *h) {
    // Whole, however long: the URL is the cache key, and two URLs must never share one.
    std::string url = std::string(h->protocol ? h->protocol : "") + "://" + (h->host ? h->host : "") + ":" +
                      std::to_string(h->port) + (h->file ? h->file : "");
    xfree(h->url);
    h->url = header_text(url);
}

std::size_t header_length(const char *text, std::size_t n) {
    std::size_t pos = 0;
    while (pos < n && text[pos]) {
        std::size_t start = pos;
        while (pos < n && text[pos] && text[pos] != '\n')
            pos++;
        if (pos == n || !text[pos])
            break;
        pos++; // the line feed
        // Bytes of the line before its LF: 0 for "\n" and 1 for "\r\n" mark the empty line. For
        // "GET / HTTP/1.1\r\n\r\n" the second line starts at 16, its LF is at 17, and 18 is
        // returned.
        std::size_t content = pos - start - 1;
        if (content == 0 || (content == 1 && text[start] == '\r'))
            return pos;
    }
    // Reached on a NUL, after n bytes without an empty line, or on a last line with no LF; the
    // count then covers the bytes scanned.
    return pos;
}

bool header_reusable(const HEADER *h) {
    if (!h || (h->flags & HEADER_NO_REUSE) || h->version == HEADER_HTTP09 || h->keep_alive == 0)
        return false;
    // An HTTP/1.1 response with keep_alive -1 (no Connection header) passes this test, while
    // HTTP/1.0 needs an explicit keep-alive (1).
    if (h->version == HEADER_HTTP10 && h->keep_alive != 1)
        return false;
    bool bodiless = (h->status >= 100 && h->status < 200) || h->status == 204 || h->status == 304;
    // Without a length the body ends when the server closes: nothing can follow it.
    return bodiless || h->chunked || (h->flags & HEADER_LENGTH_KNOWN);
}

bool header_token(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char ch : name)
        if (!(std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch)) || ch == 0)
            return false;
    return true;
}

bool header_block_valid(std::string_view text) {
    bool first = true;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos)
            return false; // a line without its end
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Run after the single trailing CR is stripped, so a bare CR inside a line is refused; the
        // explicit length 2 keeps the NUL in the set.
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
            return false;
        // An empty first line (no start line) is refused, and so is an empty line with text after
        // it.
        if (line.empty())
            return !first && text.empty(); // the end of the block, and nothing may follow it
        // The start line is checked only for CR and NUL, not for its shape.
        if (first) {
            first = false;
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !header_token(line.substr(0, colon)))
            return false; // no name, or a folded line (it starts with a blank)
    }
    // The text ran out after a LF without reaching the empty line.
    return false;
}

bool header_expects_continue(const HEADER *r) {
    // Only the received list is searched, not filtered_headers; the value matches anywhere and
    // without regard to case, so "foo, 100-Continue" counts.
    for (const HTTP_HEADER &line : r->headers)
        if (strcasecmp(line.name.c_str(), "Expect") == 0 && strcasestr(line.value.c_str(), "100-continue"))
            return true;
    return false;
}

bool header_has_body(const HEADER *r) {
    // content_length is read only when HEADER_LENGTH_KNOWN is set, so a length with no flag gives
    // no body unless chunked.
    return r->chunked || ((r->flags & HEADER_LENGTH_KNOWN) && r->content_length > 0);
}

bool header_method_idempotent(const char *method) {
    static const char *const idempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    if (!method)
        return false;
    for (const char *m : idempotent)
        if (strcmp(method, m) == 0) // methods are case-sensitive
            return true;
    return false;
}

// ---- values the proxy adds ------------------------------------------------------------------------

void via_header_update(HEADER *request, const CONNECTION_T *c) {
    // snprintf stops at HEADER_ADDED_MAX characters, so when the previous chain is long the entry
    // added here is cut short or lost.
    char via[HEADER_ADDED_MAX + 1];
    if (request->via)
        std::snprintf(via, sizeof via, "%s, %s:%d (Korvane %s)", request->via, c->interface_ip.c_str(),
                      c->listen_port, kv::VERSION);
    else
        std::snprintf(via, sizeof via, "%s:%d (Korvane %s)", c->interface_ip.c_str(), c->listen_port,
                      kv::VERSION);
    header_set(&request->via, via);
}

void xcache_header_update(HEADER *response, int miss) {
    char value[HEADER_ADDED_MAX + 1];
    // Earlier X-Cache values stay in front of this proxy's note, as with Via above.
    const char *note = miss ? "MISS" : "HIT";
    if (response->x_cache)
        std::snprintf(value, sizeof value, "%s, %s from Korvane %s", response->x_cache, note, kv::VERSION);
    else
        std::snprintf(value, sizeof value, "%s from Korvane %s", note, kv::VERSION);
    header_set(&response->x_cache, value);
}

void conditional_header(HEADER *h, std::time_t stored) {
    // Written by hand: HTTP dates use English names whatever the process locale says.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    // A time gmtime_r cannot convert leaves if_modified_since as it was. Stored 0 gives "Thu, 01
    // Jan 1970 00:00:00 GMT".
    if (!gmtime_r(&stored, &tm))
        return;
    char date[64];
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    header_set(&h->if_modified_since, date);
}

HEADER *auth_challenge_header(bool www) {
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->version = HEADER_HTTP11;
    // With HEADER_LENGTH_KNOWN set and length 0, the record counts as framed for header_reusable
    // and as bodiless for header_has_body.
    h->status = www ? 401 : 407;
    h->flags = HEADER_LENGTH_KNOWN;
    h->content_length = 0;
    return h;
}

bool auth_scheme_is(std::string_view value, std::string_view scheme) {
    // The size test comes first so strncasecmp never reads past value: "NTL" against "NTLM" fails
    // there, while "Basic,realm" matches "Basic" and "Basic2" does not.
    if (value.size() < scheme.size() || strncasecmp(value.data(), scheme.data(), scheme.size()) != 0)
        return false;
    if (value.size() == scheme.size())
        return true;
    char next = value[scheme.size()];
    return next == ' ' || next == '\t' || next == ',';
}

HEADER *auth_header(bool www, bool negotiate, bool ntlm, const char *realm) {
    HEADER *h = auth_challenge_header(www);
    const char *name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    // The lines are verbatim, so the serialiser writes them from the list, in the order Negotiate,
    // NTLM, Basic; a null realm gives realm="".
    if (negotiate)
        h->headers.push_back({true, name, "Negotiate"});
    if (ntlm)
        h->headers.push_back({true, name, "NTLM"});
    h->headers.push_back({true, name, std::string("Basic realm=\"") + (realm ? realm : "") + "\""});
    return h;
}

// The lengths must match before the case-insensitive compare, so "Cookie2" or "Cookies" is not
// taken for Cookie.
bool header_value_secret(std::string_view name) {
    for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
        if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), name.size()) == 0)
            return true;
    return false;
}
