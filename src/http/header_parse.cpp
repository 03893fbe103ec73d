#include "http/header.h"

#include "http/header_internal.h"
#include "http/url.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/misc.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_set>

namespace {

constexpr std::size_t kVersionMax = 9;      // characters of the request line's version kept
constexpr std::size_t kRequestProbe = 2049; // a request needs 10 characters within these
constexpr std::size_t kResponseProbe = 256; // a response needs 10 characters within these
constexpr std::size_t kStatusLineMax = 255;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The line starting at *p without its line feed and a carriage return before it; *p moves past
// the line feed (or to the terminator).
std::string_view next_line(const char **p) {
    const char *start = *p;
    const char *end = std::strchr(start, '\n');
    *p = end ? end + 1 : start + std::strlen(start);
    std::string_view line(start, static_cast<std::size_t>((end ? end : *p) - start));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

void set_field(char **field, std::string_view value) {
    xfree(*field);
    *field = header_text(value);
}

// Decimal digits only, at least one, within 64 bits.
bool parse_length(std::string_view text, std::uint64_t *value) {
    if (text.empty())
        return false;
    std::uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        auto digit = static_cast<std::uint64_t>(ch - '0');
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

bool parse_port(std::string_view text, unsigned *port) {
    std::uint64_t n = 0;
    if (text.size() > 5 || !parse_length(text, &n) || n < 1 || n > 65535)
        return false;
    *port = static_cast<unsigned>(n);
    return true;
}

// "host[:port]" of a Host header: the host checked, the port 1..65535 or absent (0).
bool split_host_port(std::string_view value, std::string *host, unsigned *port) {
    std::size_t colon = value.find(':');
    *host = std::string(value.substr(0, colon));
    *port = 0;
    if (colon != std::string_view::npos && colon + 1 < value.size() &&
        !parse_port(value.substr(colon + 1), port))
        return false;
    return header_host_valid(host->c_str());
}

// Framing facts gathered while the lines are read, judged once all of them are seen.
struct Framing {
    bool request = false;
    bool length_invalid = false; // a Content-Length that cannot be trusted (responses)
    bool length_seen = false;
    int te_lines = 0;
    bool te_other = false; // a Transfer-Encoding value other than "chunked"
    int host_lines = 0;
    std::string connection_names; // what Connection lines name, joined by commas
    int code = HEADER_OK;
    const char *reason = nullptr;
};

void refuse(Framing &fr, int code, const char *reason) {
    if (fr.code == HEADER_OK) {
        fr.code = code;
        fr.reason = reason;
    }
}

// Connection-style value: a "close" token wins over "keep-alive", and a close once seen stays.
void note_connection(int *field, std::string_view value) {
    bool close = false, keep = false;
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view token = trim(value.substr(0, comma));
        close = close || header_name_is(token, "close");
        keep = keep || header_name_is(token, "keep-alive");
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    if (close)
        *field = 0;
    else if (keep && *field != 0)
        *field = 1;
}

void content_length_line(HEADER *h, Framing &fr, std::string_view value) {
    std::uint64_t n = 0;
    fr.length_seen = true;
    if (!parse_length(value, &n)) {
        if (fr.request)
            refuse(fr, HEADER_BAD_REQUEST, "Content-Length is not a number");
        fr.length_invalid = true;
        return;
    }
    if ((h->flags & HEADER_LENGTH_KNOWN) && n != h->content_length) {
        if (fr.request)
            refuse(fr, HEADER_BAD_REQUEST, "differing Content-Length values");
        fr.length_invalid = true;
        return;
    }
    h->content_length = n;
    h->flags |= HEADER_LENGTH_KNOWN;
}

// Returns whether the line is written from the list.
bool transfer_encoding_line(HEADER *h, Framing &fr, std::string_view value) {
    fr.te_lines++;
    if (header_name_is(value, "chunked")) {
        h->chunked = true;
        return false;
    }
    fr.te_other = true;
    return true;
}

void host_line(HEADER *h, Framing &fr, std::string_view value) {
    std::string host;
    unsigned port;
    if (fr.request && ++fr.host_lines > 1)
        refuse(fr, HEADER_BAD_REQUEST, "repeated Host header");
    else if (fr.request && !split_host_port(value, &host, &port))
        refuse(fr, HEADER_BAD_REQUEST, "invalid Host header");
    set_field(&h->host_header, value);
}

// Headers kept in a typed field; a repeated one replaces the earlier value.
struct TypedHeader {
    std::string_view name;
    char *HEADER::*field;
    unsigned flags;
};
constexpr TypedHeader kTyped[] = {
    {"Content-Encoding", &HEADER::content_encoding, 0},
    {"Accept-Encoding", &HEADER::accept_encoding, 0},
    {"Location", &HEADER::location, 0},
    {"Referer", &HEADER::referer, 0},
    {"User-Agent", &HEADER::user_agent, 0},
    {"Cache-Control", &HEADER::cache_control, 0},
    {"Expires", &HEADER::expires, 0},
    {"If-Modified-Since", &HEADER::if_modified_since, 0},
    {"Last-Modified", &HEADER::last_modified, 0},
    {"Range", &HEADER::range, 0},
    {"Via", &HEADER::via, 0},
    {"Encapsulated", &HEADER::encapsulated, 0},
    {"X-Forwarded-For", &HEADER::x_forwarded_for, 0},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate, 0},
    {"Proxy-Authorization", &HEADER::proxy_authorization, 0},
    {"Authorization", &HEADER::authorization, HEADER_CREDENTIALS},
};

// Applies one header line to h; returns whether the line is written from the list.
bool apply_line(HEADER *h, Framing &fr, std::string_view name, std::string_view value) {
    if (starts_with_nocase(name, "Set-Cookie") || starts_with_nocase(name, "Cookie")) {
        h->flags |= HEADER_CREDENTIALS | HEADER_COOKIES;
        return true;
    }
    if (header_name_is(name, "Content-Length")) {
        content_length_line(h, fr, value);
        return false;
    }
    if (header_name_is(name, "Transfer-Encoding"))
        return transfer_encoding_line(h, fr, value);
    if (header_name_is(name, "Host")) {
        host_line(h, fr, value);
        return false;
    }
    if (header_name_is(name, "Content-Type")) {
        set_field(&h->content_type, value);
        set_field(&h->mime_type, value.substr(0, value.find(';')));
        return false;
    }
    // Cache-Control and Content-Encoding may come on several lines; each means one list (every
    // coding of a body that came on two lines must come off before the filters read it).
    char *HEADER::*list = header_name_is(name, "Cache-Control")      ? &HEADER::cache_control
                          : header_name_is(name, "Content-Encoding") ? &HEADER::content_encoding
                                                                     : nullptr;
    if (list && h->*list) {
        set_field(&(h->*list), std::string(h->*list).append(", ").append(value));
        return false;
    }
    // Expires holds one date: a second line makes it invalid, which a cache takes as already
    // expired. Both values are kept side by side, and no date reads out of them.
    if (h->expires && header_name_is(name, "Expires")) {
        set_field(&h->expires, std::string(h->expires).append(", ").append(value));
        return false;
    }
    for (const TypedHeader &typed : kTyped)
        if (header_name_is(name, typed.name)) {
            set_field(&(h->*typed.field), value);
            h->flags |= typed.flags;
            return false;
        }
    if (header_name_is(name, "WWW-Authenticate")) {
        std::string joined = h->www_authenticate ? std::string(h->www_authenticate) + HEADER_WWW_JOIN : "";
        set_field(&h->www_authenticate, joined.append(value));
        h->flags |= HEADER_CREDENTIALS;
        return false;
    }
    if (header_name_is(name, "X-Cache")) {
        if (h->x_cache)
            return true;
        set_field(&h->x_cache, value);
        return false;
    }
    if (header_name_is(name, "TE") || header_name_is(name, "Trailers") || header_name_is(name, "Upgrade"))
        return false; // hop-by-hop: kept for the filters, never passed on
    if (header_name_is(name, "Keep-Alive")) {
        if (h->keep_alive != 0)
            h->keep_alive = 1;
        return false;
    }
    if (header_name_is(name, "Connection") || header_name_is(name, "Proxy-Connection")) {
        note_connection(name.size() == 10 ? &h->keep_alive : &h->proxy_keep_alive, value);
        if (name.size() == 10)
            fr.connection_names.append(value).append(",");
        return false;
    }
    if (header_name_is(name, "Age")) {
        if (!h->age) // a list or repeated lines: the first value counts
            set_field(&h->age, value);
        return false;
    }
    return true;
}

// Fields named in Connection belong to that one hop: they are neither kept nor passed on.
// One pass over the lines whatever the number of names: a block of many names and many lines
// must not cost their product.
void drop_connection_fields(HEADER *h, std::string_view names) {
    std::unordered_set<std::string> named;
    while (!names.empty()) {
        std::size_t comma = names.find(',');
        std::string_view token = trim(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        if (token.empty() || header_name_is(token, "close") || header_name_is(token, "keep-alive"))
            continue;
        std::string lower(token);
        for (char &ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        named.insert(std::move(lower));
    }
    if (named.empty())
        return;
    std::string lower;
    std::erase_if(h->headers, [&](const HTTP_HEADER &line) {
        lower.assign(line.name);
        for (char &ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return named.count(lower) > 0;
    });
}

// One logical line (folds already joined): split at the first colon and applied.
void take_line(HEADER *h, Framing &fr, std::string &line) {
    // A bare CR or a NUL inside a line would end it for some other parser: it becomes a blank.
    for (char &ch : line)
        if (ch == '\r' || ch == '\0')
            ch = ' ';
    std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    std::string_view name(line.data(), colon);
    if (!name.empty() && is_blank(name.back())) {
        if (fr.request) {
            refuse(fr, HEADER_BAD_REQUEST, "white space between a header name and its colon");
            return;
        }
        name = trim(name); // a proxy removes it from responses before passing them on
    }
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (name.empty() || value.empty())
        return;
    bool verbatim = apply_line(h, fr, name, value);
    if (fr.code == HEADER_OK)
        h->headers.push_back({verbatim, std::string(name), std::string(value)});
}

void drop_content_length(HEADER *h) {
    h->flags &= ~HEADER_LENGTH_KNOWN;
    h->content_length = 0;
    std::erase_if(h->headers,
                  [](const HTTP_HEADER &line) { return header_name_is(line.name, "Content-Length"); });
}

void judge_framing(HEADER *h, Framing &fr) {
    if (fr.request) {
        if (fr.te_lines && fr.length_seen)
            refuse(fr, HEADER_BAD_REQUEST, "Content-Length with Transfer-Encoding");
        else if (fr.te_other || fr.te_lines > 1)
            refuse(fr, HEADER_NOT_IMPLEMENTED, "Transfer-Encoding other than chunked");
        return;
    }
    if (fr.te_lines) {
        // The transfer coding decides where the body ends; a length beside it is ignored, and a
        // server that sends both is not trusted with a second request.
        if (fr.length_seen) {
            drop_content_length(h);
            h->flags |= HEADER_NO_REUSE;
        }
    } else if (fr.length_invalid) {
        refuse(fr, HEADER_BAD_RESPONSE, "Content-Length cannot be trusted");
    }
}

// ---- request line -------------------------------------------------------------------------------

struct RequestLine {
    std::string method, target, version;
    int parts = 0;
};

RequestLine split_request_line(const char *text) {
    RequestLine rl;
    std::string_view line(text, std::strcspn(text, "\n"));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && blank(line[pos]))
            pos++;
        std::size_t end = pos;
        while (end < line.size() && !blank(line[end]))
            end++;
        if (end == pos)
            break;
        std::string_view part = line.substr(pos, end - pos);
        if (++rl.parts == 1)
            rl.method = part.substr(0, HEADER_METHOD_MAX);
        else if (rl.parts == 2)
            rl.target = part; // whole: a longer one than we carry is refused, never cut
        else if (rl.parts == 3)
            rl.version = part.substr(0, kVersionMax);
        pos = end;
    }
    return rl;
}

// "user:password" before the at sign: both must be there (user at most URL_CREDENTIAL_MAX
// characters, password cut to it); they are URL-decoded.
void take_credentials(HEADER *h, std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > URL_CREDENTIAL_MAX ||
        colon + 1 == text.size())
        return;
    std::string_view password = text.substr(colon + 1, URL_CREDENTIAL_MAX);
    h->user = url_decode(text.data(), static_cast<unsigned>(colon));
    h->password = url_decode(password.data(), static_cast<unsigned>(password.size()));
    h->flags |= HEADER_CREDENTIALS;
}

// Credentials, host and port from the authority of a proxy-form or CONNECT target (`rest` points
// at it inside a NUL-terminated string), and the file after it.
const char *parse_authority(HEADER *h, const char *rest, unsigned default_port) {
    const char *slash = std::strchr(rest, '/');
    std::string_view authority(rest, slash ? static_cast<std::size_t>(slash - rest) : std::strlen(rest));
    h->file = slash ? url_path_fix(slash) : header_text("/", 1);
    if (!h->file)
        return "control byte in the path";
    std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        take_credentials(h, authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon + 1 == authority.size()) {
        h->port = default_port;
        h->flags |= HEADER_DEFAULT_PORT;
    } else if (!parse_port(authority.substr(colon + 1), &h->port)) {
        return "invalid port";
    }
    std::string_view host = authority.substr(0, colon);
    std::size_t decoded = 0;
    h->host = string_tolower(url_decode(host.data(), static_cast<unsigned>(host.size()), &decoded));
    // A decoded NUL would hide the rest of the host from every later check.
    if (decoded != std::strlen(h->host) || !header_host_valid(h->host))
        return "invalid host";
    return nullptr;
}

// The canonical path may be longer than the target as received (each byte beyond ASCII takes three):
// it is bounded as well, for it is what goes on to the origin.
int finish_target(HEADER *h, const char **why) {
    if (!h->file) {
        *why = "control byte in the path";
        return HEADER_BAD_REQUEST;
    }
    if (std::strlen(h->file) > HEADER_TARGET_MAX) {
        *why = "target too long once canonical";
        return HEADER_URI_TOO_LONG;
    }
    return HEADER_OK;
}

// Fills type, protocol, host, port and file from the request line. Returns HEADER_OK or a failure
// code with *why set.
int parse_target(HEADER *h, const RequestLine &rl, const char **why) {
    const char *target = rl.target.c_str();
    if (rl.target.size() > HEADER_TARGET_MAX) {
        *why = "target too long";
        return HEADER_URI_TOO_LONG;
    }
    for (char ch : rl.target)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            *why = "control byte in the target";
            return HEADER_BAD_REQUEST;
        }
    if (header_name_is(rl.method, "CONNECT")) {
        h->type = HEADER_TYPE_CONNECT;
        h->protocol = header_text("connect", 7);
        *why = parse_authority(h, target, 443);
        return *why ? HEADER_BAD_REQUEST : HEADER_OK;
    }
    if (target[0] == '/') {
        h->type = HEADER_TYPE_ORIGIN;
        h->protocol = header_text("http", 4);
        h->file = url_path_fix(target);
        h->port = 80;
        return finish_target(h, why);
    }
    h->type = HEADER_TYPE_PROXY;
    // Only an absolute URL ("scheme://authority"): "*", a bare word or "host:port" would otherwise
    // be read as a scheme with a host made of whatever follows it.
    const char *colon = std::strchr(target, ':');
    if (!colon || colon == target || std::strncmp(colon + 1, "//", 2) != 0) {
        *why = "no scheme";
        return HEADER_MALFORMED;
    }
    h->protocol = string_tolower(header_text(target, static_cast<std::size_t>(colon - target)));
    *why = parse_authority(h, colon + 3, static_cast<unsigned>(protocol_port(h->protocol)));
    return *why ? HEADER_BAD_REQUEST : finish_target(h, why);
}

HEADER *fail(HEADER *h, int code, int *result) {
    http_header_free(h);
    if (result)
        *result = code;
    return nullptr;
}

// Status line "word/digit.digit status": 1 when it is one (version and status set), 0 when it is
// not (HTTP/0.9), -1 when it is one whose status is missing or not three digits from 100 to 599
// (*fault says which).
int parse_status_line(HEADER *h, std::string_view line, const char **fault) {
    std::size_t slash = line.find('/');
    if (slash == 0 || slash > 10 || slash == std::string_view::npos || line.size() < slash + 4 ||
        line.substr(0, slash).find_first_of(" \t") != std::string_view::npos)
        return 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(line[slash + 1]) || line[slash + 2] != '.' || !digit(line[slash + 3]))
        return 0;
    std::size_t word_end = line.find_first_of(" \t");
    std::string_view rest =
        word_end == std::string_view::npos ? std::string_view() : trim(line.substr(word_end));
    if (rest.empty()) {
        *fault = "no status code";
        return -1;
    }
    h->version = header_name_is(line.substr(0, word_end), "HTTP/1.1") ? HEADER_HTTP11 : HEADER_HTTP10;
    // Anything else would reach the client as a status of our own, or pass for an interim answer.
    bool three = rest.size() >= 3 && digit(rest[0]) && digit(rest[1]) && digit(rest[2]) &&
                 (rest.size() == 3 || is_blank(rest[3]));
    int status = three ? (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0') : 0;
    if (status < 100 || status > 599) {
        *fault = "status code not three digits from 100 to 599";
        return -1;
    }
    h->status = status;
    return 1;
}

// The start of a server's answer as a log line may show it: control bytes, bytes beyond ASCII and
// the backslash written as "\xNN", at most kStatusLineMax bytes of it, up to its first line feed.
std::string escaped_start(const char *text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    if (!text)
        return out;
    for (std::size_t i = 0; i < kStatusLineMax && text[i] && text[i] != '\n'; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

// ---- public -------------------------------------------------------------------------------------

bool header_host_valid(const char *host) {
    if (!host || !*host)
        return false;
    // URL command labels ("xx--bypass[fk].") in front of the host also hold "[", "]" and "+"; the
    // driver takes them off before the host is used.
    while (strncasecmp(host, "xx--", 4) == 0) {
        const char *dot = std::strchr(host, '.');
        if (!dot)
            break;
        for (const char *p = host; p < dot; p++)
            if (!(std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("-_+[]", *p)))
                return false;
        host = dot + 1;
    }
    if (!*host)
        return false;
    for (const char *p = host; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

int http_header_list_parse(HEADER *h, const char *text) {
    if (!h || !text)
        return HEADER_OK;
    Framing fr;
    fr.request = h->type != HEADER_TYPE_RESPONSE;
    h->headers.reserve(h->headers.size() + 16); // a usual block in one allocation
    const char *p = text;
    next_line(&p);    // the start line
    std::string line; // the logical line being gathered
    while (*p && fr.code == HEADER_OK) {
        std::string_view physical = next_line(&p);
        if (physical.empty())
            break;
        if (is_blank(physical.front())) {
            if (fr.request) {
                refuse(fr, HEADER_BAD_REQUEST, "obsolete line folding");
                break;
            }
            // In a response a fold continues the previous value, joined by one blank.
            if (!line.empty() && line.size() < HEADER_LINE_MAX)
                line.append(" ").append(trim(physical).substr(0, HEADER_LINE_MAX - line.size()));
            continue;
        }
        if (!line.empty())
            take_line(h, fr, line);
        line.assign(physical.substr(0, HEADER_LINE_MAX));
    }
    if (fr.code == HEADER_OK && !line.empty())
        take_line(h, fr, line);
    if (fr.code == HEADER_OK)
        judge_framing(h, fr);
    if (fr.code == HEADER_OK && !fr.connection_names.empty())
        drop_connection_fields(h, fr.connection_names);
    if (fr.code != HEADER_OK)
        putlog(LOG_ERROR | (fr.request ? LOG_SECURITY : LOG_HEADER), "malformatted %s header: %s",
               fr.request ? "request" : "server response", fr.reason);
    return fr.code;
}

HEADER *http_header_parse_request(const char *text, int *result) {
    if (result)
        *result = HEADER_OK;
    RequestLine rl;
    if (text && s_strnlen(text, kRequestProbe) >= 10)
        rl = split_request_line(text);
    // A method that is no token (a control byte in it) is no request any server would read alike.
    if (rl.method.empty() || rl.target.empty() || !header_token(rl.method)) {
        putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
        return fail(nullptr, HEADER_MALFORMED, result);
    }
    HEADER *h = header_new();
    h->version = rl.parts == 3 && header_name_is(rl.version, "HTTP/1.1") ? HEADER_HTTP11 : HEADER_HTTP10;
    const char *why = nullptr;
    int code = parse_target(h, rl, &why);
    if (code != HEADER_OK) {
        putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header: %s", why);
        return fail(h, code, result);
    }
    h->method = header_text(rl.method);
    header_complete(h);
    if ((code = http_header_list_parse(h, text)) != HEADER_OK)
        return fail(h, code, result);
    if (h->authorization)
        h->keep_alive = 1; // connection-based authentication needs the connection kept
    h->raw = header_text(text, header_length(text, std::strlen(text)));
    return h;
}

int header_response_status(const char *text) {
    if (!text)
        return 0;
    std::string_view all(text);
    std::string_view line = all.substr(0, all.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    HEADER h;
    const char *fault = nullptr;
    return parse_status_line(&h, line, &fault) == 1 ? h.status : 0;
}

HEADER *http_header_parse_response(const char *text, int *result) {
    if (result)
        *result = HEADER_OK;
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    int matched = -1;
    const char *fault = "shorter than 10 bytes";
    if (text && s_strnlen(text, kResponseProbe) > 9) {
        const char *p = text;
        std::string_view line = next_line(&p);
        if (static_cast<std::size_t>(p - text) <= kStatusLineMax)
            matched = parse_status_line(h, line, &fault);
        else
            fault = "first line longer than 255 bytes";
    }
    if (matched < 0) {
        putlog(LOG_ERROR | LOG_HEADER, "malformatted server response: %s: %s", fault,
               escaped_start(text).c_str());
        return fail(h, HEADER_MALFORMED, result);
    }
    if (matched == 0) {
        // No status line: the whole text is body, answered as a plain 200.
        h->version = HEADER_HTTP09;
        h->status = 200;
        putlog(LOG_DEBUG | LOG_REQUEST, "HTTP/0.9 header");
        h->raw = header_text("HTTP/1.1 200 OK\r\n\r\n", 19);
        return h;
    }
    int code = http_header_list_parse(h, text);
    if (code != HEADER_OK)
        return fail(h, code, result);
    if (h->status == 401 || h->status == 407)
        h->flags |= HEADER_CREDENTIALS;
    h->raw = header_text(text, header_length(text, std::strlen(text)));
    return h;
}

int header_take_host(HEADER *h) {
    std::string host;
    unsigned port = 0;
    if (!h->host_header || !split_host_port(h->host_header, &host, &port))
        return HEADER_BAD_REQUEST;
    set_field(&h->host, host);
    string_tolower(h->host);
    h->flags &= ~HEADER_DEFAULT_PORT;
    if (port == 0) {
        int fallback = protocol_port(h->protocol);
        port = fallback ? static_cast<unsigned>(fallback) : 80;
        h->flags |= HEADER_DEFAULT_PORT;
    }
    h->port = port;
    return HEADER_OK;
}
