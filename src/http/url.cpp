/*
 * Turns URL text into a URL record (lowercased scheme and host, optional user and password, a port
 * from the text or the scheme, a canonical path) and back into text with an explicit port; it also
 * provides form encoding and decoding, path canonicalisation and decoding, and breadcrumb links
 * for a path. Each char * result is a fresh block from alloc_text, which ends the process through
 * fatal_assertion instead of returning null, so callers never test it. Callers release such text
 * with xfree and a whole record with url_free. url_parse hands the authority to parse_credentials
 * and parse_host_port, and the latter gives the file part to path_fix.
 */
#include "http/url.h"

#include "runtime/assert.h"
#include "runtime/mem.h"
#include "runtime/misc.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

// The URL helpers belong to the text-helper module in assertion lines.
static constexpr const char kModule[] = "src/misc";

// Callers use the results without testing for null.
static char *alloc_text(std::size_t bytes, const char *function) {
    char *block = static_cast<char *>(xmalloc(bytes));
    if (!block)
        fatal_assertion(kModule, __LINE__, function, bytes);
    return block;
}

// Copies exactly n bytes into a block one byte larger, so callers can pass a length cut out of a
// longer string.
static char *copy_text(const char *text, std::size_t n, const char *function) {
    char *copy = alloc_text(n + 1, function);
    std::memcpy(copy, text, n);
    return copy;
}

// Gives the value of one hex digit in either case, or -1 for any other byte; callers treat -1 as a
// refused escape.
static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// ---- path normalisation ---------------------------------------------------------------------------

static bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

bool url_path_canonical(std::string_view path, std::string *out) {
    static const char digits[] = "0123456789ABCDEF";
    for (char ch : path)
        if (is_control(static_cast<unsigned char>(ch)))
            return false;
    // Control bytes are refused anywhere, even inside the fragment that is dropped here; nothing
    // from the first "#" on reaches the result.
    path = path.substr(0, path.find('#'));
    out->clear();
    out->reserve(path.size());
    for (std::size_t i = 0; i < path.size(); i++) {
        auto c = static_cast<unsigned char>(path[i]);
        // Raw bytes beyond ASCII and spaces become uppercase escapes: "/a b" gives "/a%20b", and
        // byte 0xE9 gives "%E9".
        if (c >= 0x80 || c == ' ') {
            *out += '%';
            *out += digits[c >> 4];
            *out += digits[c & 15];
            continue;
        }
        // An existing escape is rewritten only when both digits are hex and the first is 8 or
        // more, so "%e9" becomes "%E9" as the raw byte would, while "%41" or "%2f" stay as written
        // and are never decoded.
        int high = c == '%' && i + 2 < path.size() ? hex_value(static_cast<unsigned char>(path[i + 1])) : -1;
        int low = high >= 8 ? hex_value(static_cast<unsigned char>(path[i + 2])) : -1;
        if (low >= 0) {
            // An escape of a byte beyond ASCII: the spelling the raw byte gets above.
            *out += '%';
            *out += digits[high];
            *out += digits[low];
            i += 2;
            continue;
        }
        *out += static_cast<char>(c);
    }
    return true;
}

std::string url_pattern_canonical(std::string_view pattern) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(pattern.size());
    // Only bytes beyond ASCII are escaped here; spaces and existing escapes in a pattern stay as
    // written, and nothing is refused.
    for (char ch : pattern) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

static char *path_fix(const char *path, const char *function) {
    std::string fixed;
    if (!url_path_canonical(path ? path : "", &fixed))
        return nullptr;
    return copy_text(fixed.data(), fixed.size(), function);
}

char *url_path_fix(const char *path) {
    return path_fix(path, "url_path_fix");
}

// ---- url_parse ------------------------------------------------------------------------------------

void url_free(URL *url) {
    if (!url)
        return;
    xfree(url->user);
    xfree(url->password);
    xfree(url->protocol);
    xfree(url->host);
    xfree(url->file);
    xfree(url);
}

// "user:password" in [begin, end): both parts 1..URL_CREDENTIAL_MAX bytes, kept as they are (not
// decoded). The password may hold ":". Returns false when the text has another shape.
static bool parse_credentials(const char *begin, const char *end, URL *url) {
    // The first ":" splits the pair, so a user never holds ":" while the password may.
    auto colon = static_cast<const char *>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
    if (!colon)
        return false;
    std::size_t user_len = static_cast<std::size_t>(colon - begin);
    std::size_t password_len = static_cast<std::size_t>(end - colon - 1);
    if (user_len == 0 || user_len > URL_CREDENTIAL_MAX || password_len == 0 ||
        password_len > URL_CREDENTIAL_MAX)
        return false;
    url->user = copy_text(begin, user_len, "url_parse");
    url->password = copy_text(colon + 1, password_len, "url_parse");
    return true;
}

// The port digits in [begin, end); false unless they are 1..65535.
static bool parse_port(const char *begin, const char *end, int *port) {
    // Allowing at most five digits keeps the sum from overflowing; leading zeros pass, so "080" is
    // port 80, while "0" and "65536" are refused.
    if (begin == end || end - begin > 5)
        return false;
    int value = 0;
    for (const char *p = begin; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

// Host, port and file from "host[:port][/path]", where [begin, end) is the part before the first
// "/" (end points at that "/" or at the terminator).
static bool parse_host_port(const char *begin, const char *end, URL *url) {
    auto colon = static_cast<const char *>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
    if (colon) {
        if (!parse_port(colon + 1, end, &url->port))
            return false;
    } else {
        // Without a ":" the scheme picks the port: 80 for http, 21 for ftp, 0 for any other.
        url->port = protocol_port(url->protocol);
    }
    const char *host_end = colon ? colon : end;
    // A host is refused, never mended: a name with a byte taken out is another site.
    for (const char *p = begin; p < host_end; p++)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) >= 0x7f)
            return false;
    url->host = copy_text(begin, static_cast<std::size_t>(host_end - begin), "url_parse");
    string_tolower(url->host);
    // The file is the text from the first "/" on, canonicalised, or "/" when there is none; a
    // control byte in it leaves file null and fails the parse.
    url->file = *end == '/' ? path_fix(end, "url_parse") : copy_text("/", 1, "url_parse");
    return url->file != nullptr;
}

URL *url_parse(const char *text) {
    const char *colon = text ? std::strchr(text, ':') : nullptr;
    // The two characters after the scheme's ":" are skipped unread, but they must exist.
    if (!colon || !colon[1] || !colon[2])
        return nullptr;
    URL *url = static_cast<URL *>(xmalloc(sizeof(URL)));
    if (!url)
        fatal_assertion(kModule, __LINE__, "url_parse", sizeof(URL));
    url->protocol = string_tolower(copy_text(text, static_cast<std::size_t>(colon - text), "url_parse"));

    const char *authority = colon + 3;
    const char *end = authority + std::strcspn(authority, "/");
    auto at =
        static_cast<const char *>(std::memchr(authority, '@', static_cast<std::size_t>(end - authority)));
    // An "@" before the first "/" marks credentials; a pair that parse_credentials refuses fails
    // the whole parse.
    if (at) {
        if (!parse_credentials(authority, at, url)) {
            url_free(url);
            return nullptr;
        }
        authority = at + 1;
    }
    if (!parse_host_port(authority, end, url)) {
        url_free(url);
        return nullptr;
    }
    return url;
}

// ---- url_create, encoding -------------------------------------------------------------------------

char *url_create(const URL *url) {
    std::string text = std::string(url->protocol ? url->protocol : "") + "://" +
                       (url->host ? url->host : "") + ":" + std::to_string(url->port) +
                       (url->file ? url->file : "");
    return copy_text(text.data(), text.size(), "url_create");
}

// Letters, digits, "+,-./" and every byte beyond ASCII pass unescaped.
static bool kept_by_encode(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           std::strchr("+,-./", c) != nullptr;
}

char *url_encode(const char *text, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::size_t len = s_strnlen(text, n);
    // Each input byte takes at most three output bytes, as in "%2f".
    char *out = alloc_text(3 * len + 1, "url_encode");
    char *p = out;
    for (std::size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        // A space becomes "+" and any byte outside the kept set becomes a lowercase escape: "a b&"
        // gives "a+b%26".
        if (c == ' ') {
            *p++ = '+';
        } else if (kept_by_encode(c)) {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = '%';
            *p++ = digits[c >> 4];
            *p++ = digits[c & 15];
        }
    }
    return out;
}

char *url_decode(const char *text, unsigned n, std::size_t *length) {
    std::size_t len = s_strnlen(text, n);
    char *out = alloc_text(len + 1, "url_decode");
    std::size_t o = 0;
    for (std::size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '+') {
            out[o++] = ' ';
        } else if (c == '%' && i + 1 < len) {
            // Up to two characters are taken whatever they are; the number ends at a non-hex one.
            std::size_t take = len - i - 1 < 2 ? len - i - 1 : 2;
            // The two bytes after "%" are consumed even when they are not hex, and the value comes
            // from the hex digits before the first byte that is not: "%4g" gives byte 4 and "%zz"
            // gives byte 0, while a "%" at the very end stays literal.
            int value = 0;
            for (std::size_t k = 1; k <= take; k++) {
                int digit = hex_value(static_cast<unsigned char>(text[i + k]));
                if (digit < 0)
                    break;
                value = value * 16 + digit;
            }
            out[o++] = static_cast<char>(value);
            i += take;
        } else {
            out[o++] = c;
        }
    }
    out[o] = '\0';
    // The decoded text may hold NUL bytes (from "%00"), so its length comes back separately:
    // "a%2Bb+c" decodes to "a+b c" with length 5.
    if (length)
        *length = o;
    return out;
}

std::string url_path_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
        int high = -1, low = -1;
        // Only a "%" followed by two hex digits is decoded, to one byte; "+" and any broken escape
        // are kept as written, so "%41%zz" gives "A%zz".
        if (text[i] == '%' && i + 2 < text.size()) {
            high = hex_value(static_cast<unsigned char>(text[i + 1]));
            low = hex_value(static_cast<unsigned char>(text[i + 2]));
        }
        if (high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- small tests ----------------------------------------------------------------------------------

int protocol_port(const char *scheme) {
    if (!scheme)
        return 0;
    // Schemes are compared without regard to case.
    if (strcasecmp(scheme, "http") == 0)
        return 80;
    if (strcasecmp(scheme, "ftp") == 0)
        return 21;
    return 0;
}

// ---- breadcrumbs ----------------------------------------------------------------------------------

char *path_to_url(const char *path) {
    // The running prefix and each link are cut at these sizes, so a very long path yields
    // shortened links instead of growing without bound.
    static constexpr std::size_t kRunningMax = 1023; // bytes of the running path
    static constexpr std::size_t kLinkMax = 511;     // bytes of one link
    std::string html;
    std::string running = "/";
    // Empty segments from repeated or trailing "/" are skipped: "/a/b" gives a root link, then <a
    // href="/a/">a/</a> and <a href="/a/b/">b/</a>.
    for (const char *p = path ? path : ""; *p;) {
        std::size_t part = std::strcspn(p, "/");
        if (part > 0) {
            if (html.empty())
                html = "<a href=\"/\">/</a>";
            running.append(p, std::min(part, kRunningMax - running.size()));
            if (running.size() < kRunningMax)
                running += '/';
            std::string link = "<a href=\"" + running + "\">" + std::string(p, part) + "/</a>";
            html.append(link, 0, kLinkMax);
        }
        p += part;
        if (*p == '/')
            p++;
    }
    // A null, empty or slash-only path has no segment and yields null, not an empty string.
    if (html.empty())
        return nullptr;
    return copy_text(html.data(), html.size(), "path_to_url");
}
