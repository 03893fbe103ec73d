// Text, string-array and time helpers shared by every module.
//
// A string array is a heap array of owned strings ended by a null pointer, allocated with
// xmalloc; a null array counts as empty.
#pragma once

#include <cstddef>
#include <ctime>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <vector>

// Copies at most n-1 bytes of src and always terminates dst (n > 0). Returns dst.
char *s_strncpy(char *dst, const char *src, std::size_t n);
// Appends src so that dst holds at most n-1 bytes in all, always terminated. Returns dst.
char *s_strncat(char *dst, const char *src, std::size_t n);
// Length of s, at most n; 0 for null.
std::size_t s_strnlen(const char *s, std::size_t n);
// First occurrence of part in text, ignoring letter case; null when absent.
const char *s_strcasestr(const char *text, const char *part);
// Lowers s in place; returns s.
char *string_tolower(char *s);
// A copy of text with the ASCII capitals lowered (other bytes as they are, whatever the locale).
std::string ascii_lower(std::string_view text);

// Splits text at c; runs of c count as one separator and separators at either end give
// no element. A text with no element gives one empty string; null gives null.
char **string_break(const char *text, char c);
// The items of a comma-separated header list, blanks and tabs trimmed, empty ones left out; views
// into `list`.
std::vector<std::string_view> string_list_items(std::string_view list);
// Grows the owned string s (null allowed) by a copy of t; returns the possibly moved string.
char *string_append(char *s, const char *t);

int array_length(char *const *a);
void array_free(char **a);
// Owned string of the elements joined by c (empty text for an empty array).
char *array_merge(char *const *a, char c);

// Whole milliseconds from a to b.
long timeval_diff_ms(const struct timeval *a, const struct timeval *b);
// Owned text "HH:MM:SS.hh" of tv taken as a duration (hundredths truncated).
char *timeval_to_string(const struct timeval *tv);

// The local time of `now` (seconds), converted once per second per thread: localtime_r takes a
// process-wide lock on every call. Valid until the thread's next call.
const struct tm &local_time_cached(std::time_t now);

// Comparisons that ignore ASCII letter case (host names, paths, header names).
bool equals_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view prefix);

// Appends text with &, <, >, " and ' written as HTML entities: for anything from outside (hosts,
// URLs, headers, user names) that goes into a page.
void html_append(std::string &out, std::string_view text);
// The same as a new string.
std::string string_to_html(std::string_view text);
// A byte count for people, one decimal in powers of 1024: "%.1f GB" above 0x3FFFFFFF bytes,
// "%.1f MB" above 0xFFFFF, "%.1f B" below 1024, else "%.1f KB".
std::string filesize(std::uint64_t bytes);
// The same for a value shown in a table: line feeds become "<br>", and with `linelength` above 0 a
// "<br>" follows every `linelength` bytes without a blank, so a long URL cannot widen the page.
std::string string_to_html_lines(std::string_view text, int linelength);

// What string_to_html(text, flags, linelength) does besides the entities.
enum HtmlFlags : int {
    HTML_LINES = 1,     // line feeds become "<br>"; alone, also words broken every `linelength` bytes
    HTML_NBSP = 2,      // blanks become "&nbsp;"
    HTML_BACKSLASH = 4, // each of ';.?/\[]{}()+*|$ gets a backslash before it (for script strings)
};
// Text made safe for a page with HtmlFlags. With HTML_BACKSLASH a listed byte is escaped by the
// backslash instead of an entity ("'" among them); every other byte of &<>"' still becomes an entity.
std::string string_to_html(std::string_view text, int flags, int linelength = 0);
// 1 when none of the first `n` bytes of `text` before a NUL is printable other than a blank, else 0.
int isempty(const char *text, std::size_t n);
// -1 for null or empty text, else the leading decimal value as atoi reads it (0 for "abc").
int xatoi(const char *text);
