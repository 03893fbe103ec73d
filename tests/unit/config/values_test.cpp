/*
 * Pins down how configuration text becomes values: signed, unsigned and floating numbers, sizes
 * with unit suffixes, dotted-quad addresses, separated string lists, two-piece couples, port and
 * address ranges, and time windows held as partial calendar fields. Most tests walk a table of
 * input and expected result and stream the input into each failure message, so a failing case
 * names itself. Rejected text is expected to throw ConfigError. The profile test sets the loglevel
 * and daemonize globals before calling and leaves them set, and the time tests build std::tm
 * values by hand.
 */
#include "config/values.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the pieces into a vector so EXPECT_EQ can compare them with a braced list and print both
// sides on a mismatch.
std::vector<std::string> to_vector(const StringList &list) {
    return {list.begin(), list.end()};
}

} // namespace

// The table marks the 32-bit edges: 2147483647 and -2147483648 pass and one beyond either fails.
// Leading spaces and a sign are allowed, while any trailing character, even a space, is rejected.
// Empty text reads as 0 but a lone space throws, and hex is not accepted.
TEST(ValuesNumbers, IntegersNeedTheWholeTextAndFitIn32Bits) {
    struct Case {
        const char *text;
        bool ok;
        // Held as long long so the lowest int can be written as a literal; EXPECT_EQ widens the
        // parsed int to compare.
        long long value;
    } cases[] = {
        {"", true, 0},
        {"42", true, 42},
        {"  -17", true, -17},
        {"+8", true, 8},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"12 ", false, 0},
        {"12abc", false, 0},
        {"0x10", false, 0},
        {" ", false, 0},
    };
    for (const Case &c : cases) {
        if (c.ok)
            EXPECT_EQ(string_to_int(c.text), c.value) << c.text;
        else
            EXPECT_THROW(string_to_int(c.text), ConfigError) << c.text;
    }
    // Four bytes with a NUL before the "3", split into two literals so "\0" and "3" are not read
    // as one octal escape; the parser must honour the full string length rather than stop at the
    // NUL and accept "12".
    EXPECT_THROW(string_to_int(std::string("12\0"
                                           "3",
                                           4)),
                 ConfigError);
}

// Negative text wraps as strtoul does: "-1" gives 4294967295 and " -4294967295" gives 1, since
// 4294967296 − 4294967295 = 1. A magnitude of 2^32 either way throws, as do a trailing space and
// an exponent.
TEST(ValuesNumbers, UnsignedFollowsStrtoulWithin32Bits) {
    EXPECT_EQ(string_to_uint(""), 0u);
    EXPECT_EQ(string_to_uint("4294967295"), 4294967295u);
    EXPECT_EQ(string_to_uint("-1"), 4294967295u);
    EXPECT_EQ(string_to_uint(" -4294967295"), 1u);
    for (const char *bad : {"4294967296", "-4294967296", "7 ", "1e3", "99999999999999999999999"})
        EXPECT_THROW(string_to_uint(bad), ConfigError) << bad;
}

TEST(ValuesNumbers, DoublesNeedTheWholeText) {
    EXPECT_DOUBLE_EQ(string_to_double(""), 0.0);
    EXPECT_DOUBLE_EQ(string_to_double(" 2.5"), 2.5);
    EXPECT_DOUBLE_EQ(string_to_double("-1e3"), -1000.0);
    EXPECT_THROW(string_to_double("2.5x"), ConfigError);
    EXPECT_THROW(string_to_double("."), ConfigError);
}

// Each case is checked against both size parsers, the 64-bit result exactly and the 32-bit one
// truncated. Units ignore case and spacing and may carry a "bit" tail; k, m and g multiply by
// 1024, 1024² and 1024³, so 10 MB = 10 × 1048576 = 10485760. Words after a unit and a space are
// ignored, yet no number, "bytes", a spelled-out or repeated unit, or an unknown letter throws.
TEST(ValuesSizes, UnitsAndWrap) {
    struct Case {
        const char *text;
        unsigned long long value; // 64-bit result; the 32-bit one is its low half
    } cases[] = {
        {"123", 123},
        {"10 MB", 10485760},
        {"10mb", 10485760},
        {"10 KBIT", 10240},
        {"10k", 10240},
        {"3 Gbit", 3221225472ULL},
        {"2g trailing words", 2147483648ULL},
        {"5g", 5368709120ULL},
        {"  7   m  ", 7340032},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(string_to_longfilesize(c.text), c.value) << c.text;
        EXPECT_EQ(string_to_filesize(c.text), static_cast<std::uint32_t>(c.value)) << c.text;
    }
    // 5368709120 − 4294967296 = 1073741824: the 32-bit parser wraps instead of throwing.
    EXPECT_EQ(string_to_filesize("5g"), 1073741824u); // 5 GiB modulo 2^32
    for (const char *bad : {"", "mb", "10 bytes", "10 kilobytes", "10 kbbbbbbbbbbbb", "10 t"}) {
        EXPECT_THROW(string_to_filesize(bad), ConfigError) << bad;
        EXPECT_THROW(string_to_longfilesize(bad), ConfigError) << bad;
    }
}

TEST(ValuesAddresses, DottedQuadsOnly) {
    struct Case {
        const char *text;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"192.168.1.10", true, 0xC0A8010A},
        {"   10.0.0.1", true, 0x0A000001},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"0.0.0.0", true, 0},
        {"1..2.3", true, 0x01000203}, // an empty component is 0
        {"10.0.0.1 ", false, 0},
        {"10.0.0", false, 0},
        {"10.0.0.1.5", false, 0},
        {"10.0.0.256", false, 0},
        {"10.0.0.-1", false, 0},
        {"10.0.0.x", false, 0},
        {"", false, 0},
        {"99999999999999999999.1.1.1", false, 0},
    };
    // Each text also goes through address_parse, which must give an empty optional wherever
    // address_to_int throws.
    for (const Case &c : cases) {
        if (c.ok)
            EXPECT_EQ(address_to_int(c.text), c.value) << c.text;
        else
            EXPECT_THROW(address_to_int(c.text), ConfigError) << c.text;
        // The request-time parse accepts exactly what the loader's does.
        EXPECT_EQ(address_parse(c.text), c.ok ? std::optional<std::uint32_t>(c.value) : std::nullopt) << c.text;
    }
}

// A trailing separator adds no piece, while a leading or doubled one adds an empty piece, and
// spaces around pieces are kept; a lone "," therefore yields one empty piece and empty text none.
TEST(ValuesStringList, SplitsKeepingInnerAndLeadingEmptyPieces) {
    struct Case {
        const char *text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},          {"a", {"a"}},  {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}}, {"a,", {"a"}}, {" a , b", {" a ", " b"}},
        {",", {""}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_vector(StringList(c.text, ',')), c.pieces) << c.text;

    StringList list("alpha:beta:", ':');
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], "beta");
    // has matches whole pieces only and is case-sensitive, so neither "Beta" nor the prefix "alph"
    // is found.
    EXPECT_TRUE(list.has("beta"));
    EXPECT_FALSE(list.has("Beta"));
    EXPECT_FALSE(list.has("alph"));
    EXPECT_FALSE(StringList("a,,b", ',').has("")); // an empty name is never found

    StringList copy = list; // copies share the storage
    // The same address for the first element shows the copy points into the original's storage.
    EXPECT_EQ(&copy[0], &list[0]);
    EXPECT_TRUE(copy == list);
}

// show_p must return 1 and write exactly one captured line containing "Added Profile: staff" at
// the LOG_PROFILES level.
TEST(ValuesStringList, ShowProfileLogsAtTheProfilesLevel) {
    LogCapture log;
    loglevel = LOG_PROFILES;
    daemonize = 1;
    EXPECT_EQ(StringList::show_p("Added", "staff"), 1);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Added Profile: staff"), std::string::npos) << lines[0];
}

// Exactly one comma is required; a piece may be empty, but "a,,b" makes three pieces and throws.
TEST(ValuesCouple, ExactlyTwoPieces) {
    Couple couple("user,secret");
    EXPECT_EQ(couple.first(), "user");
    EXPECT_EQ(couple.second(), "secret");
    EXPECT_EQ(Couple(",x").first(), "");
    for (const char *bad : {"", "one", "a,b,c", "a,,b"})
        EXPECT_THROW(Couple{bad}, ConfigError) << bad;
}

// Pieces are trimmed single ports or low-high ranges with inclusive ends, so 8000 and 8100 are
// both held. Ports run 1 to 65535, and empty pieces, a dangling dash or a second dash throw.
TEST(ValuesPorts, RangesAndLists) {
    PortRangeList list("80, 443,8000-8100");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].low(), 8000);
    EXPECT_EQ(list[2].high(), 8100);
    for (int port : {80, 443, 8000, 8080, 8100})
        EXPECT_TRUE(list.has(port)) << port;
    for (int port : {81, 7999, 8101, 0})
        EXPECT_FALSE(list.has(port)) << port;

    EXPECT_TRUE(PortRangeList("").has(12345)); // an empty list holds every port
    // A reversed range parses but holds nothing, not even its written ends.
    PortRange reversed("100-90");
    EXPECT_FALSE(reversed.has(95));
    EXPECT_FALSE(reversed.has(100));

    for (const char *bad : {"0", "65536", "-80", "80-", "80x", "1-2-3", "80,,81", ","})
        EXPECT_THROW(PortRangeList{bad}, ConfigError) << bad;
    EXPECT_THROW(PortRange(""), ConfigError);
    EXPECT_NO_THROW(PortRange("65535"));
}

TEST(ValuesIpRanges, OpenEndsAndMembership) {
    struct Case {
        const char *text;
        std::uint32_t low;
        std::uint32_t high;
    } cases[] = {
        {"", 0, 0xFFFFFFFF},
        {"10.1.2.3", 0x0A010203, 0x0A010203},
        {"192.168.1.0-", 0xC0A80100, 0xFFFFFFFF},
        {"-10.0.0.255", 0, 0x0A0000FF},
        {"10.0.0.0-10.0.0.255", 0x0A000000, 0x0A0000FF},
    };
    for (const Case &c : cases) {
        IpRange range(c.text);
        EXPECT_EQ(range.low(), c.low) << c.text;
        EXPECT_EQ(range.high(), c.high) << c.text;
    }
    EXPECT_EQ(IpRange("-10.0.0.255").low_text(), "0.0.0.0");
    EXPECT_EQ(IpRange("192.168.1.0-").high_text(), "255.255.255.255");
    EXPECT_THROW(IpRange("10.0.0.1-10.0.0"), ConfigError);

    // text() returns the list as written, and has parses its argument strictly, so a short or
    // space-padded address throws rather than returning false.
    IpRangeList list("10.0.0.0-10.0.0.255,192.168.1.7");
    EXPECT_EQ(list.text(), "10.0.0.0-10.0.0.255,192.168.1.7");
    EXPECT_TRUE(list.has("10.0.0.128"));
    EXPECT_TRUE(list.has("192.168.1.7"));
    EXPECT_FALSE(list.has("192.168.1.8"));
    EXPECT_FALSE(list.has("9.255.255.255"));
    EXPECT_THROW(list.has("10.0.0"), ConfigError);
    EXPECT_THROW(list.has("10.0.0.1 "), ConfigError);

    // The empty list answers true without parsing, which is why unparseable text passes here yet
    // throws on a non-empty list.
    IpRangeList empty("");
    EXPECT_TRUE(empty.has("1.2.3.4"));
    EXPECT_TRUE(empty.has("not an address")); // nothing to compare, nothing read
}

namespace {

// Builds a bound with weekday, hour and minute set; every other field stays value-initialised.
tm_partial window(int wday_from, int hour, int min) {
    tm_partial t{};
    t.wday = {true, wday_from};
    t.hour = {true, hour};
    t.min = {true, min};
    return t;
}

// tm_year counts from 1900 and tm_mon from 0; fields not passed stay zero.
std::tm at(int year, int month, int mday, int wday, int hour, int min) {
    std::tm t{};
    t.tm_year = year;
    t.tm_mon = month;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

} // namespace

// The weekday must lie in 1..5 and, separately, the time of day in 9:30..17:00 inclusive: Monday
// 17:00 passes, Friday 8:59 fails and weekends fail.
TEST(ValuesTimeRanges, AllTimeWindowOnWeekdays) {
    // 9:30 to 17:00, Monday to Friday.
    tm_partial start = window(1, 9, 30);
    tm_partial end = window(5, 17, 0);
    struct Case {
        int wday, hour, min;
        bool inside;
    } cases[] = {
        {1, 9, 29, false}, {1, 9, 30, true}, {1, 17, 0, true},  {1, 17, 1, false},
        {6, 12, 0, false}, {3, 12, 0, true}, {0, 12, 0, false}, {5, 8, 59, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(in_alltimerange(at(124, 5, 10, c.wday, c.hour, c.min), start, end), c.inside)
            << c.wday << " " << c.hour << ":" << c.min;
}

// Minutes alone bound every hour (3:30 in, 3:50 out). A 22-to-6 window does not wrap past
// midnight, so no hour lies in it under either reading, and with no fields set any time passes.
TEST(ValuesTimeRanges, MinutesAloneAndNoWrapAround) {
    tm_partial start{}, end{};
    start.min = {true, 15};
    end.min = {true, 45};
    EXPECT_TRUE(in_alltimerange(at(124, 0, 1, 1, 3, 30), start, end));
    EXPECT_FALSE(in_alltimerange(at(124, 0, 1, 1, 3, 50), start, end));

    tm_partial night_start{}, night_end{};
    night_start.hour = {true, 22};
    night_end.hour = {true, 6};
    for (int hour : {23, 3, 12}) {
        EXPECT_FALSE(in_alltimerange(at(124, 0, 1, 1, hour, 0), night_start, night_end)) << hour;
        EXPECT_FALSE(in_absolutetimerange(at(124, 0, 1, 1, hour, 0), night_start, night_end)) << hour;
    }
    EXPECT_TRUE(in_alltimerange(at(124, 0, 1, 1, 12, 0), tm_partial{}, tm_partial{}));
}

// Set fields compare as one sequence from year down to minute, so once a later day is reached the
// hour no longer matters. The end has no hour, so all of its last day is inside. Months 2 and 3
// are the third and fourth.
TEST(ValuesTimeRanges, AbsoluteWindowIsLexicographic) {
    // From 2024-03-15 08:00 to 2024-04-02 (any time that day).
    tm_partial start{}, end{};
    start.year = end.year = {true, 124};
    start.month = {true, 2};
    start.mday = {true, 15};
    start.hour = {true, 8};
    start.min = {true, 0};
    end.month = {true, 3};
    end.mday = {true, 2};
    struct Case {
        int month, mday, hour;
        bool inside;
    } cases[] = {
        {2, 15, 7, false}, {2, 15, 8, true}, {2, 20, 3, true}, // a later day passes at any hour
        {3, 1, 23, true},  {3, 2, 23, true}, {3, 3, 0, false}, {1, 28, 12, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(in_absolutetimerange(at(124, c.month, c.mday, 0, c.hour, 0), start, end), c.inside)
            << c.month << "/" << c.mday << " " << c.hour;
    // The all-time reading of the same bounds treats each component on its own: day 20 is past
    // the end's day 2.
    EXPECT_FALSE(in_alltimerange(at(124, 2, 20, 0, 9, 0), start, end));
    // A later tm_year falls outside even though month and day are before the end, since year is
    // compared first.
    EXPECT_FALSE(in_absolutetimerange(at(125, 0, 1, 0, 0, 0), start, end));
}
