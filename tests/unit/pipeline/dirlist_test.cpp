/*
 * Tests the FTP directory listing helpers: dir_list_parse turning Unix-style and DOS/IIS-style
 * listing lines into DirEntry values, dir_list_sort and dir_list_filter reordering and narrowing
 * them, dir_list_page rendering them as HTML, and filesize formatting byte counts. Times are built
 * in UTC and the current time is fixed, so dates without a year resolve the same on every run. The
 * parse tests check each line's name, directory flag, size, time and mode, the order over a whole
 * listing, the log line written per entry and the entry limit.
 */
#include "pipeline/dirlist.h"
#include "log_capture.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// timegm reads the fields as UTC, so expected times do not depend on the machine's time zone;
// fields not set stay zero.
std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

// "Now" for every case: 13 December 2026, noon.
const std::time_t NOW = utc(2026, 12, 13, 12, 0);

// One listing line and what parsing should yield; when parsed is false no entry is expected and
// the other fields go unused.
struct LineCase {
    const char *line;
    bool parsed;
    const char *name;
    bool is_dir;
    std::uint64_t size;
    std::time_t when;
    int mode;
};

TEST(DirListParse, OneLineEach) {
    // Directories get a trailing slash on the name. The "later" line is dated Dec 20 without a
    // year, a week past NOW, so it falls in the previous year. For "odd", s in the owner and group
    // execute slots and t in the other slot add 04000, 02000 and 01000 to 0755, giving 07755. DOS
    // lines get 0755 for a directory and 0644 for a file; 03:15PM is 15:15 and 12:05AM is 00:05.
    // The 20-digit size does not fit 64 bits and is rejected.
    const LineCase cases[] = {
        // vsftpd
        {"-rw-r--r--    1 0        0               6 Dec 13 11:33 a.txt", true, "a.txt", false, 6,
         utc(2026, 12, 13, 11, 33), 0644},
        {"drwxr-xr-x    2 0        0            4096 Dec 13 11:33 sub", true, "sub/", true, 4096,
         utc(2026, 12, 13, 11, 33), 0755},
        // pyftpdlib, with a year
        {"-rw-r--r--   1 root     root            4 Mar 02  2019 up.txt", true, "up.txt", false, 4,
         utc(2019, 3, 2), 0644},
        // a date without a year more than a day ahead is last year's
        {"-rw-r--r--   1 u g 10 Dec 20 09:00 later", true, "later", false, 10, utc(2025, 12, 20, 9, 0), 0644},
        // blanks inside names stay, a link's target goes
        {"-rw-r--r--   1 u g 7 Jan 05  2020 my  file .txt", true, "my  file .txt", false, 7, utc(2020, 1, 5), 0644},
        {"lrwxrwxrwx   1 u g 11 Jan 05  2020 cur -> releases/9", true, "cur", false, 11, utc(2020, 1, 5), 0777},
        {"drwsr-sr-t   1 u g 0 Jan 05  2020 odd", true, "odd/", true, 0, utc(2020, 1, 5), 07755},
        // sizes past 32 bits
        {"-rw-r--r--   1 u g 6442450944 Jan 05  2020 big.iso", true, "big.iso", false, 6442450944ull,
         utc(2020, 1, 5), 0644},
        // DOS/IIS
        {"12-24-19  03:15PM       <DIR>          Program Files", true, "Program Files/", true, 0,
         utc(2019, 12, 24, 15, 15), 0755},
        {"01-02-2021  12:05AM              1234 setup.exe", true, "setup.exe", false, 1234,
         utc(2021, 1, 2, 0, 5), 0644},
        // lines that fit no format
        {"total 12", false, "", false, 0, 0, 0},
        {"TOTAL 3", false, "", false, 0, 0, 0},
        {"", false, "", false, 0, 0, 0},
        {"hello world", false, "", false, 0, 0, 0},
        {"-rw-r--r--   1 u g 4 Jan 05  2020", false, "", false, 0, 0, 0},      // no name
        {"-rw-r--r--   1 u g x4 Jan 05  2020 n", false, "", false, 0, 0, 0},   // size not a number
        {"-rw-r--r--   1 u g 99999999999999999999 Jan 05 2020 n", false, "", false, 0, 0, 0},
        {"-rw-r--r--   1 u g 4 Foo 05  2020 n", false, "", false, 0, 0, 0},    // no month
        {"-rw-r--r--   1 u g 4 Jan 45  2020 n", false, "", false, 0, 0, 0},
        {"-rw-r--r--   1 u g 4 Jan 05 25:00 n", false, "", false, 0, 0, 0},
        {"13-45-19  03:15PM  12 x", false, "", false, 0, 0, 0},
        {"12-24-19  03:15XM  12 x", false, "", false, 0, 0, 0},
        {"12-24-19  03:15PM  12", false, "", false, 0, 0, 0},
    };
    settings_reset();
    for (const LineCase &t : cases) {
        SCOPED_TRACE(t.line);
        std::vector<DirEntry> got = dir_list_parse(t.line, NOW);
        // ASSERT so that got[0] is never read when nothing was parsed.
        ASSERT_EQ(got.size(), t.parsed ? 1u : 0u);
        if (!t.parsed)
            continue;
        EXPECT_EQ(got[0].name, t.name);
        EXPECT_EQ(got[0].is_dir, t.is_dir);
        EXPECT_EQ(got[0].size, t.size);
        EXPECT_EQ(got[0].when, t.when);
        EXPECT_EQ(got[0].mode, t.mode);
    }
}

TEST(DirListParse, WholeListingsKeepTheServersOrder) {
    settings_reset();
    // Blank, total and junk lines are skipped, the last line counts without a line end, and the
    // name <script> is kept as it stands, leaving escaping to the page.
    std::string listing = "total 8\r\n"
                          "drwxr-xr-x 2 0 0 4096 Dec 13 11:33 sub\r\n"
                          "\r\n"
                          "-rw-r--r-- 1 0 0 6 Dec 13 11:33 a.txt\r\n"
                          "junk\r\n"
                          "-rw-r--r-- 1 0 0 6 Dec 13 11:33 <script>";  // no final line end
    std::vector<DirEntry> got = dir_list_parse(listing, NOW);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "sub/");
    EXPECT_EQ(got[1].name, "a.txt");
    EXPECT_EQ(got[2].name, "<script>");
}

TEST(DirListParse, EachLineIsLoggedWithItsColumns) {
    settings_reset();
    loglevel = LOG_DEBUG | LOG_HEADER | LOG_NETWORK | LOG_ERROR;
    LogCapture capture;
    // Columns are blank-separated: the link line has 9 because counting stops before "->", the
    // space in "my file.txt" makes 10, and the DOS line has 4 (date, time, size, name).
    struct Case {
        const char *line;
        const char *logged; // after the category prefix
    } cases[] = {
        {"-rw-r--r-- 1 0 0 6 Dec 13 11:33 a.txt", "FTP: columns: 9: parsing ftp dir entry: "},
        // a link's columns end at its arrow; blanks in a name are columns too
        {"lrwxrwxrwx 1 u g 11 Jan 05  2020 cur -> releases/9", "FTP: columns: 9: parsing ftp dir entry: "},
        {"-rw-r--r-- 1 u g 7 Jan 05  2020 my file.txt", "FTP: columns: 10: parsing ftp dir entry: "},
        {"01-02-2021  12:05AM              1234 setup.exe", "FTP: columns: 4: parsing ftp dir entry: "},
        {"this line fits no format", "FTP: columns: 5: unparsable ftp dir entry: "},
        {"-rw-r--r-- 1 0 0 6 Dec 13", "FTP: columns: 7: unparsable ftp dir entry: "},
    };
    for (const Case &c : cases) {
        capture.clear();
        dir_list_parse(c.line, NOW);
        std::string log = capture.file_text();
        // The log must hold the expected prefix followed by the whole line and a newline.
        EXPECT_NE(log.find(std::string(c.logged) + c.line + "\n"), std::string::npos) << log;
    }
}

TEST(DirListParse, StopsAtTheEntryBound) {
    settings_reset();
    std::string line = "-rw-r--r-- 1 0 0 6 Dec 13 11:33 f\n";
    std::string listing;
    // Five lines past DIRLIST_ENTRIES_MAX, so the result must stop at the bound and report the
    // cut.
    for (std::size_t i = 0; i < DIRLIST_ENTRIES_MAX + 5; i++)
        listing += line;
    bool cut = false;
    EXPECT_EQ(dir_list_parse(listing, NOW, &cut).size(), DIRLIST_ENTRIES_MAX);
    EXPECT_TRUE(cut);
}

// Five entries in a fixed server order, mixing letter case, with two directories of equal size and
// two files of equal size, so case handling and sort ties both show.
std::vector<DirEntry> sample() {
    auto e = [](const char *name, bool dir, std::uint64_t size, std::time_t when) {
        DirEntry d;
        d.name = name;
        d.is_dir = dir;
        d.size = size;
        d.when = when;
        return d;
    };
    return {e("b.txt", false, 30, 300), e("Zdir/", true, 4096, 100), e("a.txt", false, 10, 200),
            e("C.bin", false, 30, 400), e("adir/", true, 4096, 500)};
}

// Names joined with a trailing space, matching the expected order strings.
std::string names(const std::vector<DirEntry> &entries) {
    std::string out;
    for (const DirEntry &e : entries)
        out += e.name + " ";
    return out;
}

TEST(DirListSort, ByEveryFieldAndOrder) {
    // Name order ignores case: a.txt, adir/, b.txt, C.bin, Zdir/. By size, ascending puts the
    // directories first, then 10 and the two 30s, with b.txt ahead of C.bin as the server listed
    // them; descending flips the groups but keeps that tie order. Dates 100 to 500 sort without
    // regard to type.
    struct Case {
        int field;
        bool descending;
        const char *order;
    } cases[] = {
        {DIRLIST_SORT_NONE, false, "b.txt Zdir/ a.txt C.bin adir/ "},
        {DIRLIST_SORT_NAME, false, "a.txt adir/ b.txt C.bin Zdir/ "},
        {DIRLIST_SORT_NAME, true, "Zdir/ C.bin b.txt adir/ a.txt "},
        // directories first ascending, files first descending; equal sizes keep the server's order
        {DIRLIST_SORT_SIZE, false, "Zdir/ adir/ a.txt b.txt C.bin "},
        {DIRLIST_SORT_SIZE, true, "b.txt C.bin a.txt Zdir/ adir/ "},
        {DIRLIST_SORT_DATE, false, "Zdir/ a.txt b.txt C.bin adir/ "},
        {DIRLIST_SORT_DATE, true, "adir/ C.bin b.txt a.txt Zdir/ "},
    };
    for (const Case &t : cases) {
        std::vector<DirEntry> entries = sample();
        dir_list_sort(entries, t.descending, t.field);
        EXPECT_EQ(names(entries), t.order) << "field " << t.field << " descending " << t.descending;
    }
}

TEST(DirListFilter, MatchesWithoutCaseAndKeepsAllOnABadPattern) {
    settings_reset();
    std::vector<DirEntry> entries = sample();
    // Matching keeps the entries' order, while the malformed pattern "([" makes the call return
    // false and leaves every entry.
    EXPECT_TRUE(dir_list_filter(entries, "^[ab]"));
    EXPECT_EQ(names(entries), "b.txt a.txt adir/ ");
    entries = sample();
    EXPECT_FALSE(dir_list_filter(entries, "(["));
    EXPECT_EQ(entries.size(), sample().size());
}

TEST(DirListPage, EscapesEverythingFromOutside) {
    settings_reset();
    // The name carries <, > and a double quote plus &, so each kind of escaping is exercised.
    std::vector<DirEntry> entries = dir_list_parse("-rw-r--r-- 1 0 0 6 Dec 13 11:33 <script>x\"y&", NOW);
    DirPage page;
    page.host = "127.0.0.1";
    page.port = 2121;
    page.path = "/a <b>/";
    page.replies = "550 <i>no</i>\n";
    // Text from the server or the path is HTML-escaped, link targets and the form action are
    // percent-encoded, and the & between query parameters is written as &amp;.
    std::string html = dir_list_page(page, entries);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;x&quot;y&amp;"), std::string::npos);
    EXPECT_NE(html.find("href=\"%3Cscript%3Ex%22y%26\""), std::string::npos);
    EXPECT_NE(html.find("action=\"/a%20%3Cb%3E/\""), std::string::npos);
    EXPECT_NE(html.find("?order=ascending&amp;field=size"), std::string::npos);
}

TEST(FileSize, Units) {
    struct Case {
        std::uint64_t bytes;
        const char *text;
    } cases[] = {{0, "0.0 B"},          {1023, "1023.0 B"},         {1024, "1.0 KB"},
                 {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},        {1073741824, "1.0 GB"},
                 {6442450944ull, "6.0 GB"}, {4294967295ull, "4.0 GB"}};
    // Each unit is 1024 of the one below, shown with one decimal: 1048575 is just under 1 MB and
    // rounds to 1024.0 KB, and 4294967295 rounds to 4.0 GB.
    for (const Case &t : cases)
        EXPECT_EQ(filesize(t.bytes), t.text) << t.bytes;
}

} // namespace
