/*
 * Checks the string, array, time, error-text and HTML helpers against tables of inputs and
 * expected outputs, and prints each case's input when it fails. Arrays from string_break are read
 * through to_vector and then released with array_free. Strings that the helpers return are
 * released with xfree, so each test frees everything it is handed.
 */
#include "runtime/compat.h"
#include "runtime/mem.h"
#include "runtime/misc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

// Copies a null-terminated char* array into strings so that whole arrays can be compared with
// EXPECT_EQ. A null array gives an empty vector.
static std::vector<std::string> to_vector(char **array) {
    std::vector<std::string> out;
    for (int i = 0; array && array[i]; i++)
        out.emplace_back(array[i]);
    return out;
}

// A run of separators counts as one break, and separators at either end add no empty piece, so
// "alpha::beta:" gives two pieces. Text with no piece in it, whether empty or only separators,
// still yields one empty string rather than an empty array.
TEST(MiscTest, StringBreakSplitsAtRunsAndDropsEdges) {
    struct Case {
        const char *text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"alpha::beta:", {"alpha", "beta"}},
        {"", {""}},
        {":::", {""}},
        {"one", {"one"}},
        {":a:b", {"a", "b"}},
    };
    for (const Case &c : cases) {
        char **array = string_break(c.text, ':');
        EXPECT_EQ(to_vector(array), c.pieces) << c.text;
        array_free(array);
    }
    // Only a null input gives a null array.
    EXPECT_EQ(string_break(nullptr, ':'), nullptr);
}

// Items are split at commas and trimmed of blanks and tabs, and empty items are dropped, so an
// empty or blank list gives no items at all.
TEST(MiscTest, ListItemsAreTrimmedAndEmptyOnesDropped) {
    struct Case {
        const char *list;
        std::vector<std::string_view> items;
    } cases[] = {
        {"gzip, br", {"gzip", "br"}},
        {" \tgzip\t ,, ,zstd,", {"gzip", "zstd"}},
        {"", {}},
        {" , ", {}},
        {"Accept-Language", {"Accept-Language"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(string_list_items(c.list), c.items) << c.list;
}

// An array holding one empty string merges to an empty string. "a b  c" splits into three pieces
// because the double blank is one run. Merging puts one separator between pieces and none at the
// ends, and array_length takes null as zero.
TEST(MiscTest, ArrayMergeAndLength) {
    char **empty = string_break("", ',');
    char *merged = array_merge(empty, ',');
    EXPECT_STREQ(merged, "");
    xfree(merged);
    array_free(empty);

    char **three = string_break("a b  c", ' ');
    EXPECT_EQ(array_length(three), 3);
    merged = array_merge(three, ',');
    EXPECT_STREQ(merged, "a,b,c");
    xfree(merged);
    array_free(three);
    EXPECT_EQ(array_length(nullptr), 0);
}

// Each size argument is the whole buffer. s_strncpy keeps at most size-1 bytes, so 3 of 10 for a
// 4-byte buffer. s_strncat fills "abc" up to 7 bytes plus the terminator, then adds nothing once
// the buffer is full.
TEST(MiscTest, BoundedCopiesAlwaysTerminate) {
    char small[4];
    s_strncpy(small, "0123456789", sizeof small);
    EXPECT_STREQ(small, "012");

    char buf[8] = "abc";
    s_strncat(buf, "defghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    s_strncat(buf, "x", sizeof buf); // already full
    EXPECT_STREQ(buf, "abcdefg");

    // s_strnlen treats null as length 0 and stops counting at the limit.
    EXPECT_EQ(s_strnlen(nullptr, 5), 0u);
    EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
}

// s_strcasestr returns the haystack from the match onward and ignores case. string_append starts
// from null and its result replaces s each time.
TEST(MiscTest, CaseHelpersAndAppend) {
    EXPECT_STREQ(s_strcasestr("Hello World", "WORLD"), "World");
    EXPECT_EQ(s_strcasestr("Hello", "xyz"), nullptr);
    char text[] = "MiXeD";
    EXPECT_STREQ(string_tolower(text), "mixed");

    char *s = string_append(nullptr, "ab");
    s = string_append(s, "cd");
    EXPECT_STREQ(s, "abcd");
    xfree(s);

    char *dup = xstrndup("abcdef", 3);
    EXPECT_STREQ(dup, "abc");
    xfree(dup);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
}

// The difference is b minus a in milliseconds: 12.1 s minus 10.9 s is 1200 ms. 3725.678 s is 1 h,
// 2 min, 5 s and 678 ms, shown to hundredths as 67, so the fraction is cut rather than rounded.
TEST(MiscTest, TimeHelpers) {
    struct timeval a{10, 900000}, b{12, 100000};
    EXPECT_EQ(timeval_diff_ms(&a, &b), 1200);
    struct timeval d{3725, 678000};
    char *text = timeval_to_string(&d);
    EXPECT_STREQ(text, "01:02:05.67");
    xfree(text);
}

// Error 0 gives an empty text, and 130 and -1 give "OK". Every code from 1 to 129 must map to a
// text longer than five bytes.
TEST(MiscTest, ErrorTexts) {
    EXPECT_STREQ(wsa_strerror(0), "");
    EXPECT_STREQ(wsa_strerror(ECONNRESET), "ECONNRESET: Connection reset");
    EXPECT_STREQ(wsa_strerror(ENOTCONN), "ENOTCONN: The socket is not connected");
    EXPECT_STREQ(wsa_strerror(EAGAIN), "EAGAIN: Resource temporarily unavailable");
    EXPECT_STREQ(wsa_strerror(EINTR), "EINTR: Interrupted function call .");
    EXPECT_STREQ(wsa_strerror(130), "OK");
    EXPECT_STREQ(wsa_strerror(-1), "OK");
    for (int err = 1; err <= 129; err++)
        EXPECT_GT(std::string(wsa_strerror(err)).size(), 5u) << err;
}

// With a line length, a run of non-blank bytes breaks every linelength bytes, with a break after
// each full chunk. "ab cdefgh" breaks after "cde" because the blank starts that run and counts
// toward its four bytes. A newline becomes <br>, and length 0 forces no breaks.
TEST(MiscTest, HtmlEscapingAndWrapping) {
    EXPECT_EQ(string_to_html("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; &#39;d&#39;");
    struct Case {
        const char *text;
        int linelength;
        const char *html;
    } cases[] = {
        {"abcdefgh", 4, "abcd<br>efgh<br>"},
        {"ab cdefgh", 4, "ab cde<br>fgh"},   // the blank counts as the first byte of its run
        {"line\none", 0, "line<br>one"},
        {"<<<<", 2, "&lt;&lt;<br>&lt;&lt;<br>"}, // bytes are counted, not entities
        {"abcdefgh", 0, "abcdefgh"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(string_to_html_lines(c.text, c.linelength), c.html) << c.text;
}

// HTML_LINES turns newlines into <br> and HTML_NBSP turns blanks into &nbsp;. HTML_BACKSLASH puts
// a backslash before each listed punctuation byte. With no flags, only entity escaping is done.
TEST(MiscTest, HtmlFlags) {
    struct Case {
        const char *text;
        int flags;
        int linelength;
        const char *html;
    } cases[] = {
        {"a<b & \"c\"", 0, 0, "a&lt;b &amp; &quot;c&quot;"},
        {"a b\nc", 0, 0, "a b\nc"},
        {"a b\nc", HTML_LINES, 0, "a b<br>c"},
        {"a b\nc", HTML_NBSP, 0, "a&nbsp;b\nc"},
        {"a b\nc", HTML_LINES | HTML_NBSP, 0, "a&nbsp;b<br>c"},
        // Only plain line mode breaks words: the other flags ignore the line length.
        {"abcdefgh", HTML_LINES, 4, "abcd<br>efgh<br>"},
        {"abcdefgh", HTML_LINES | HTML_NBSP, 4, "abcdefgh"},
        {"x';.?/\\[]{}()+*|$y", HTML_BACKSLASH, 0, "x\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$y"},
        // Markup stays entities under the backslash flag: the text may still land in an attribute.
        {"<a href=\"x\">", HTML_BACKSLASH, 0, "&lt;a href=&quot;x&quot;&gt;"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(string_to_html(c.text, c.flags, c.linelength), c.html) << c.text << " flags " << c.flags;
}

// isempty looks at no more than n bytes and gives 1 when all of them are blanks or control bytes.
// It stops at a terminating zero, so " \0x" is empty over 3 bytes, while "  x" is empty over 2 but
// not over 3. xatoi gives -1 for empty or null text and reads a leading number after blanks. It
// gives 0 when there is no number and clamps overflow to INT_MAX.
TEST(MiscTest, IsemptyXatoi) {
    struct Empty {
        const char *text;
        std::size_t n;
        int empty;
    } empties[] = {
        {"", 5, 1}, {" \t\r\n", 4, 1}, {"  x", 2, 1}, {"  x", 3, 0}, {"\x01\x7f", 2, 1}, {" \0x", 3, 1},
    };
    for (const Empty &e : empties)
        EXPECT_EQ(isempty(e.text, e.n), e.empty) << '"' << e.text << "\" over " << e.n;
    EXPECT_EQ(isempty(nullptr, 3), 1);

    struct Number {
        const char *text;
        int value;
    } numbers[] = {
        {"", -1}, {"0", 0}, {"42", 42}, {" 7x", 7}, {"abc", 0}, {"-3", -3}, {"99999999999", INT_MAX},
    };
    for (const Number &n : numbers)
        EXPECT_EQ(xatoi(n.text), n.value) << n.text;
    EXPECT_EQ(xatoi(nullptr), -1);
}
