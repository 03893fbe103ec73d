/*
 * Null-tolerant C string helpers, string arrays, HTML escaping, time and size formatting, and a
 * comma-list splitter. The allocating helpers go through xmalloc or xrealloc and stop with
 * fatal_assertion rather than return null, so their callers never test the results. The char **
 * array built by string_break ends with a null entry and is released with array_free. Results
 * handed out as char * belong to the caller, who frees them with xfree.
 */
#include "runtime/misc.h"

#include "runtime/mem.h"

#include "runtime/assert.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

static constexpr const char kModule[] = "src/misc";

// The helpers hand their results straight to callers that do not test for null.
static void *alloc_or_stop(std::size_t size, const char *function) {
    // fatal_assertion receives the requested size, so the report shows how much could not be
    // allocated.
    void *block = xmalloc(size);
    if (!block)
        fatal_assertion(kModule, __LINE__, function, size);
    return block;
}

// n is the size of dst: at most n - 1 bytes are copied and the result is always terminated, while
// n == 0 leaves dst untouched. Example: n = 4 and "hello" give "hel".
char *s_strncpy(char *dst, const char *src, std::size_t n) {
    if (n == 0)
        return dst;
    std::size_t len = s_strnlen(src, n - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

char *s_strncat(char *dst, const char *src, std::size_t n) {
    // n is the whole size of dst, and nothing is appended when dst already holds n - 1 or more
    // bytes. Example: n = 8, dst "abc" and src "defgh" give have = 3, so s_strncpy gets 5 bytes of
    // room and writes "defg", giving "abcdefg".
    std::size_t have = s_strnlen(dst, n);
    if (have + 1 >= n)
        return dst;
    s_strncpy(dst + have, src, n - have);
    return dst;
}

// A null pointer counts as length 0.
std::size_t s_strnlen(const char *s, std::size_t n) { return s ? strnlen(s, n) : 0; }

const char *s_strcasestr(const char *text, const char *part) {
    if (!text || !part)
        return nullptr;
    return strcasestr(text, part);
}

char *string_tolower(char *s) {
    for (char *p = s; p && *p; p++)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return s;
}

// Only A to Z are changed, whatever the C locale; string_tolower goes through std::tolower
// instead.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char &ch : out)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

char **string_break(const char *text, char c) {
    if (!text)
        return nullptr;
    // The first pass counts the pieces so that the array is allocated once. Runs of the separator
    // are skipped, so no piece is ever empty. Example: "a,,b," with ',' counts 2 and gives {"a",
    // "b", null}.
    int pieces = 0;
    for (const char *p = text; *p;) {
        while (*p == c)
            p++;
        if (!*p)
            break;
        pieces++;
        while (*p && *p != c)
            p++;
    }
    // pieces + 2 slots leave room for the null terminator and one spare; the zero-filled block
    // already holds nulls.
    char **array = static_cast<char **>(alloc_or_stop(sizeof(char *) * (pieces + 2), "string_break"));
    if (pieces == 0) {
        // Text with no pieces, either empty or made only of separators, gives a one-element array
        // holding "", whose terminator comes from the zero fill.
        array[0] = xstrdup("");
        return array;
    }
    int n = 0;
    for (const char *p = text; *p;) {
        while (*p == c)
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && *p != c)
            p++;
        array[n++] = xstrndup(start, static_cast<std::size_t>(p - start));
    }
    array[n] = nullptr;
    return array;
}

char *string_append(char *s, const char *t) {
    std::size_t have = s ? std::strlen(s) : 0;
    std::size_t add = t ? std::strlen(t) : 0;
    // With s null, xrealloc allocates afresh; otherwise the block may move, so callers must use
    // the returned pointer and drop s.
    char *grown = static_cast<char *>(xrealloc(s, have + add + 1));
    if (!grown)
        fatal_assertion(kModule, __LINE__, "string_append", have + add + 1);
    if (!s)
        grown[0] = '\0';
    if (add)
        std::memcpy(grown + have, t, add);
    grown[have + add] = '\0';
    return grown;
}

int array_length(char *const *a) {
    int n = 0;
    while (a && a[n])
        n++;
    return n;
}

void array_free(char **a) {
    if (!a)
        return;
    for (char **p = a; *p; p++)
        xfree(*p);
    xfree(a);
}

char *array_merge(char *const *a, char c) {
    // Starts at 1 for the terminator and adds each item plus one separator byte, which is one byte
    // more than needed. An empty or null array gives "".
    std::size_t total = 1;
    for (int i = 0; a && a[i]; i++)
        total += std::strlen(a[i]) + 1;
    char *out = static_cast<char *>(alloc_or_stop(total, "array_merge"));
    char *w = out;
    for (int i = 0; a && a[i]; i++) {
        if (i > 0)
            *w++ = c;
        std::size_t len = std::strlen(a[i]);
        std::memcpy(w, a[i], len);
        w += len;
    }
    *w = '\0';
    return out;
}

long timeval_diff_ms(const struct timeval *a, const struct timeval *b) {
    // Computed in long long so that seconds times a million cannot overflow a 32-bit long; the
    // result is b minus a, truncated toward zero. Example: a = 1 s 900000 us and b = 2 s 100000 us
    // give 200000 us, so 200 ms.
    long long us = (static_cast<long long>(b->tv_sec) - a->tv_sec) * 1000000LL + (b->tv_usec - a->tv_usec);
    return static_cast<long>(us / 1000);
}

char *timeval_to_string(const struct timeval *tv) {
    // tv is an elapsed time: hours do not wrap at 24 and the last field is hundredths of a second.
    // Example: 3725 s and 450000 us give "01:02:05.45". The caller frees the result with xfree.
    long secs = tv->tv_sec;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2ld:%.2ld:%.2ld.%.2ld", secs / 3600, (secs / 60) % 60, secs % 60,
                  static_cast<long>(tv->tv_usec / 10000));
    return xstrdup(buf);
}

bool equals_nocase(std::string_view a, std::string_view b) {
    // The length check comes first, so strncasecmp never reads past either view, and neither view
    // needs a terminator.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Escapes the five characters that are special in HTML text and in quoted attributes; every other
// byte is copied as it is.
void html_append(std::string &out, std::string_view text) {
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch; break;
        }
    }
}

std::string string_to_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    html_append(out, text);
    return out;
}

std::string string_to_html_lines(std::string_view text, int linelength) {
    return string_to_html(text, HTML_LINES, linelength);
}

std::string string_to_html(std::string_view text, int flags, int linelength) {
    static constexpr std::string_view kBackslashed = "';.?/\\[]{}()+*|$";
    // Words are broken only for plain table text: with blanks as &nbsp; there are no words left.
    const bool break_words = flags == HTML_LINES && linelength > 0;
    std::string out;
    out.reserve(text.size());
    int run = 0; // bytes since the last blank, the blank itself counting as the first
    // Example with HTML_LINES and linelength 3: "abcdef" gets a <br> after "abc" and another after
    // "def". "ab cd" becomes "ab cd<br>", because the blank counts as the first byte of " cd".
    for (char ch : text) {
        if ((flags & HTML_LINES) && ch == '\n') {
            out += "<br>";
            run = 0;
            continue;
        }
        if (ch == ' ')
            run = 0;
        // Backslashed characters skip HTML escaping, so with HTML_BACKSLASH a quote becomes \'
        // rather than &#39;.
        if ((flags & HTML_BACKSLASH) && kBackslashed.find(ch) != std::string_view::npos) {
            out += '\\';
            out += ch;
        } else if ((flags & HTML_NBSP) && ch == ' ') {
            out += "&nbsp;";
        } else {
            html_append(out, std::string_view(&ch, 1));
        }
        if (break_words && ++run == linelength) {
            out += "<br>";
            run = 0;
        }
    }
    return out;
}

int isempty(const char *text, std::size_t n) {
    // Returns 1 when the first n bytes, up to any terminator, hold no printable non-blank
    // character; null text or n == 0 also give 1.
    for (std::size_t i = 0; text && i < n && text[i] != '\0'; i++)
        if (std::isgraph(static_cast<unsigned char>(text[i])))
            return 0;
    return 1;
}

int xatoi(const char *text) {
    // Null or empty text gives -1; otherwise strtol reads the leading digits, so "12ab" gives 12
    // and "abc" gives 0.
    if (!text || !*text)
        return -1;
    // atoi's overflow is undefined: read as long and clamp.
    long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

const struct tm &local_time_cached(std::time_t now) {
    // The cache is per thread, so no lock is needed, and localtime_r runs only when the second
    // changes. The returned reference stays valid, but the same thread's next call with another
    // second overwrites it.
    thread_local std::time_t cached_second = -1;
    thread_local struct tm cached {};
    if (now != cached_second) {
        localtime_r(&now, &cached);
        cached_second = now;
    }
    return cached;
}

std::string filesize(std::uint64_t bytes) {
    char text[64];
    double value = static_cast<double>(bytes);
    // Each threshold sits one byte below its unit, so 1073741824 bytes is the first GB and 1048576
    // the first MB. Example: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
    if (bytes > 0x3FFFFFFF)
        std::snprintf(text, sizeof text, "%.1f GB", value / 1073741824.0);
    else if (bytes > 0xFFFFF)
        std::snprintf(text, sizeof text, "%.1f MB", value / 1048576.0);
    else if (bytes < 1024)
        std::snprintf(text, sizeof text, "%.1f B", value);
    else
        std::snprintf(text, sizeof text, "%.1f KB", value / 1024.0);
    return text;
}

std::vector<std::string_view> string_list_items(std::string_view rest) {
    // The items are views into the caller's text and stay valid only while that text lives. Each
    // comma ends an item, blanks and tabs are trimmed, and empty items are dropped. Example: " a,
    // ,b\t" gives {"a", "b"}.
    std::vector<std::string_view> items;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}
