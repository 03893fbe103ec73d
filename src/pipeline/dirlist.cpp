/*
 * Turns the text of an FTP directory listing into entries and renders them as an HTML page.
 * dir_list_parse reads the listing line by line and picks a parser for each line: a line that
 * starts with an mm-dd date is read as DOS style, and any other line is read as Unix ls style.
 * Lines that cannot be used are logged and skipped, and the count of entries is capped.
 * dir_list_filter and dir_list_sort then narrow and reorder the same vector in place.
 * dir_list_page writes the page from a DirPage and the entries, using dir_list_href to
 * percent-encode every link. Only `now` is shared: it supplies the year for Unix dates that omit
 * one.
 */
#include "pipeline/dirlist.h"

#include "config/regexp.h"
#include "runtime/log.h"
#include "runtime/misc.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated columns of a line; `starts` holds where each begins, so that a name can
// be taken from its first byte to the end of the line with its inner blanks. Counting stops at
// `limit` columns: the rest of the line is the name's.
struct Columns {
    // These are views into the line given to split, so they stay valid only while that text lives.
    std::vector<std::string_view> cols;
    std::vector<std::size_t> starts;
};

// For example, "drwxr-xr-x 2 a b 4096 Jan 5 12:00 my file" with limit 8 gives eight columns ending
// at "12:00". starts[7] plus that column's length is where "my file" begins, with its inner blank
// kept.
Columns split(std::string_view line, std::size_t limit) {
    Columns out;
    std::size_t i = 0;
    while (i < line.size() && out.cols.size() < limit) {
        while (i < line.size() && is_blank(line[i]))
            i++;
        if (i >= line.size())
            break;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            i++;
        out.cols.push_back(line.substr(start, i - start));
        out.starts.push_back(start);
    }
    return out;
}

// Digits only, at most 20 of them, fitting 64 bits.
bool parse_u64(std::string_view text, std::uint64_t *value) {
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // This test guarantees that v*10+digit fits in 64 bits before the multiplication is done,
        // so an overflowing number fails instead of wrapping.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// The text may have at most four characters, so the bounds only ever need to cover 0..9999. *value
// is written only when the number is inside [low, high].
bool parse_small(std::string_view text, int low, int high, int *value) {
    std::uint64_t v = 0;
    if (text.size() > 4 || !parse_u64(text, &v) || v < static_cast<std::uint64_t>(low) ||
        v > static_cast<std::uint64_t>(high))
        return false;
    *value = static_cast<int>(v);
    return true;
}

// The text must be exactly three letters, compared case-insensitively. The result, 0 to 11, is
// used directly as tm_mon.
int month_index(std::string_view text) {
    static const char *const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (text.size() != 3)
        return -1;
    for (int m = 0; m < 12; m++)
        if (strncasecmp(text.data(), MONTHS[m], 3) == 0)
            return m;
    return -1;
}

// Stripping '\r' lets listings with CRLF line ends parse like LF ones.
std::string_view trim_right(std::string_view text) {
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// mm-dd-yy or mm-dd-yyyy.
bool dos_date(std::string_view text, struct tm *tm) {
    int month = 0, day = 0, year = 0;
    // Checking the length (8 or 10) first makes the reads of text[2] and text[5] safe.
    if ((text.size() != 8 && text.size() != 10) || text[2] != '-' || text[5] != '-' ||
        !parse_small(text.substr(0, 2), 1, 12, &month) || !parse_small(text.substr(3, 2), 1, 31, &day) ||
        !parse_small(text.substr(6), 0, 9999, &year))
        return false;
    // Two-digit years pivot at 70: "05" becomes 2005 and "85" becomes 1985.
    if (text.size() == 8)
        year += year < 70 ? 2000 : 1900;
    tm->tm_year = year - 1900;
    tm->tm_mon = month - 1;
    tm->tm_mday = day;
    return true;
}

// hh:mm followed by AM or PM (or a 24-hour hh:mm).
bool dos_time(std::string_view text, struct tm *tm) {
    std::size_t colon = text.find(':');
    // The colon must be at offset 1 or 2, and two minute characters must follow it.
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() < colon + 3)
        return false;
    int hour = 0, minute = 0;
    if (!parse_small(text.substr(0, colon), 0, 23, &hour) || !parse_small(text.substr(colon + 1, 2), 0, 59, &minute))
        return false;
    std::string_view half = text.substr(colon + 3);
    if (!half.empty()) {
        // For example, "09:15PM" has the colon at 2, so hour is 9, minute is 15 and half is "PM",
        // which gives 21.
        bool pm = strncasecmp(half.data(), "PM", half.size()) == 0 && half.size() == 2;
        bool am = strncasecmp(half.data(), "AM", half.size()) == 0 && half.size() == 2;
        if ((!pm && !am) || hour < 1 || hour > 12)
            return false;
        // 12AM maps to 0 and 12PM stays 12. Without a suffix the hour is taken as 24-hour.
        hour = hour % 12 + (pm ? 12 : 0);
    }
    tm->tm_hour = hour;
    tm->tm_min = minute;
    return true;
}

// Reads lines such as "mm-dd-yy hh:mmAM <DIR> name" or "mm-dd-yy hh:mmAM 1234 name". The name is
// everything after the third column, inner blanks included.
bool parse_dos(std::string_view line, DirEntry *e) {
    Columns c = split(line, 3);
    // The line must continue past the third column, otherwise there is no name.
    if (c.cols.size() < 3 || c.starts[2] + c.cols[2].size() >= line.size())
        return false;
    struct tm tm{};
    if (!dos_date(c.cols[0], &tm) || !dos_time(c.cols[1], &tm))
        return false;
    std::string_view rest = line.substr(c.starts[2] + c.cols[2].size());
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    rest = trim_right(rest);
    if (rest.empty())
        return false;
    // A third column that contains "dir" in any case marks a directory. Any other third column
    // must be a byte count.
    if (strcasestr(std::string(c.cols[2]).c_str(), "dir")) {
        e->is_dir = true;
        e->mode = 0755;
    } else if (parse_u64(c.cols[2], &e->size)) {
        e->mode = 0644;
    } else {
        return false;
    }
    // DOS listings carry no owner or group, so both are set to "0".
    e->owner = e->group = "0";
    e->when = timegm(&tm);
    e->name = rest;
    return true;
}

// perms[0] is the file type, and the three rwx triplets follow it. An 's' or 't' sets both the
// execute bit and the special bit, while 'S' or 'T' sets only the special bit. For example,
// "-rwxr-s---" gives 0700|050|02000 = 02750. A triplet cut short by the end of the text is not
// read.
int unix_mode(std::string_view perms) {
    int mode = 0;
    static const int READ[] = {0400, 040, 04}, WRITE[] = {0200, 020, 02}, EXEC[] = {0100, 010, 01};
    static const int SPECIAL[] = {04000, 02000, 01000};
    for (int who = 0; who < 3 && perms.size() >= static_cast<std::size_t>(1 + 3 * who + 3); who++) {
        std::string_view part = perms.substr(1 + 3 * who, 3);
        if (part[0] == 'r')
            mode |= READ[who];
        if (part[1] == 'w')
            mode |= WRITE[who];
        char x = part[2];
        if (x == 'x' || x == 's' || x == 't')
            mode |= EXEC[who];
        if (x == 's' || x == 'S' || x == 't' || x == 'T')
            mode |= SPECIAL[who];
    }
    return mode;
}

// Expects the columns permissions, links, owner, group, size, month, day, then time or year,
// followed by the name.
bool parse_unix(std::string_view line, std::time_t now, DirEntry *e) {
    Columns c = split(line, 8);
    std::string_view perms = c.cols.empty() ? std::string_view() : c.cols[0];
    if (c.cols.size() < 8 || perms.size() < 10 || !std::strchr("-dlbcpsD", perms[0]))
        return false;
    if (c.starts[7] + c.cols[7].size() >= line.size())
        return false;
    std::string_view name = line.substr(c.starts[7] + c.cols[7].size());
    while (!name.empty() && is_blank(name.front()))
        name.remove_prefix(1);
    name = trim_right(name);
    // For a symbolic link, the " -> target" part is dropped so that only the link's own name is
    // kept.
    if (perms[0] == 'l') {
        std::size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos)
            name = name.substr(0, arrow);
    }
    if (name.empty() || !parse_u64(c.cols[4], &e->size))
        return false;
    struct tm tm{};
    int month = month_index(c.cols[5]);
    if (month < 0 || !parse_small(c.cols[6], 1, 31, &tm.tm_mday))
        return false;
    tm.tm_mon = month;
    std::string_view clock = c.cols[7];
    std::size_t colon = clock.find(':');
    // A column in hh:mm form carries no year, so the UTC year of `now` is tried first.
    if (colon != std::string_view::npos) {
        if (!parse_small(clock.substr(0, colon), 0, 23, &tm.tm_hour) ||
            !parse_small(clock.substr(colon + 1), 0, 59, &tm.tm_min))
            return false;
        struct tm today{};
        gmtime_r(&now, &today);
        tm.tm_year = today.tm_year;
        // Servers leave out the year for the last six months: a date ahead of us is last year's.
        if (timegm(&tm) > now + 86400)
            tm.tm_year--;
    } else {
        int year = 0;
        // Without a colon the column is the year, and the time of day stays at midnight.
        if (!parse_small(clock, 1900, 9999, &year))
            return false;
        tm.tm_year = year - 1900;
    }
    e->when = timegm(&tm);
    e->is_dir = perms[0] == 'd';
    e->mode = unix_mode(perms);
    // Owner and group are cut to DIRLIST_OWNER_MAX bytes.
    e->owner = std::string(c.cols[2].substr(0, DIRLIST_OWNER_MAX));
    e->group = std::string(c.cols[3].substr(0, DIRLIST_OWNER_MAX));
    e->name = name;
    return true;
}

// The blank-separated columns of a line up to a link's arrow ("->") or the end: what the log
// tells of each line, whichever format it turns out to be.
int column_count(std::string_view line) {
    int count = 0;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && is_blank(line[i]))
            i++;
        if (i >= line.size() || line.compare(i, 2, "->") == 0)
            break;
        count++;
        while (i < line.size() && !is_blank(line[i]))
            i++;
    }
    return count;
}

// Only this mm-dd prefix selects DOS parsing.
bool looks_dos(std::string_view line) {
    return line.size() >= 8 && is_digit(line[0]) && is_digit(line[1]) && line[2] == '-' && is_digit(line[3]) &&
           is_digit(line[4]) && line[5] == '-';
}

} // namespace

std::vector<DirEntry> dir_list_parse(std::string_view listing, std::time_t now, bool *cut) {
    std::vector<DirEntry> entries;
    if (cut)
        *cut = false;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\n', at);
        std::string_view line = listing.substr(at, end == std::string_view::npos ? listing.size() - at : end - at);
        at = end == std::string_view::npos ? listing.size() : end + 1;
        line = trim_right(line);
        // Blank lines and the "total N" header line of ls output are skipped without being logged.
        if (line.empty() || (line.size() >= 5 && strncasecmp(line.data(), "total", 5) == 0))
            continue;
        // The cap is checked before parsing, so *cut becomes true as soon as one more non-blank
        // line follows a full vector, even if that line would not have parsed.
        if (entries.size() >= DIRLIST_ENTRIES_MAX) {
            if (cut)
                *cut = true;
            break;
        }
        DirEntry e;
        bool parsed = looks_dos(line) ? parse_dos(line, &e) : parse_unix(line, now, &e);
        // Log lines show at most 200 bytes of the listing line.
        int shown = static_cast<int>(std::min<std::size_t>(line.size(), 200));
        if (!parsed) {
            putlog(LOG_ERROR | LOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %.*s",
                   column_count(line), shown, line.data());
            continue;
        }
        if (putlog_enabled(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "FTP: columns: %d: parsing ftp dir entry: %.*s",
                   column_count(line), shown, line.data());
        // Overlong names and the "." and ".." entries are dropped after parsing. Because they are
        // never pushed, they do not count toward the cap.
        if (e.name.size() > DIRLIST_NAME_MAX || e.name == "." || e.name == "..")
            continue;
        // The trailing slash makes both the link and the shown name point into the directory.
        // Filters and sorts then see names that include it.
        if (e.is_dir && e.name.back() != '/')
            e.name += '/';
        entries.push_back(std::move(e));
    }
    return entries;
}

bool dir_list_filter(std::vector<DirEntry> &entries, std::string_view pattern) {
    // The pattern is matched without regard to case. If the pattern fails to compile, false is
    // returned and the entries are left unchanged.
    std::shared_ptr<const Regex> re = Regex::compile(pattern, REGEXP_ICASE, "ftp listing match");
    if (!re)
        return false;
    std::erase_if(entries, [&re](const DirEntry &e) { return !re->matches(e.name); });
    return true;
}

// The sort is stable, so entries with equal keys keep the server's order. An unknown field leaves
// the order as it is.
void dir_list_sort(std::vector<DirEntry> &entries, bool descending, int field) {
    auto by_name = [descending](const DirEntry &a, const DirEntry &b) {
        int order = strcasecmp(a.name.c_str(), b.name.c_str());
        return descending ? order > 0 : order < 0;
    };
    auto by_size = [descending](const DirEntry &a, const DirEntry &b) {
        // When sorting by size, directories come before files in ascending order and after them in
        // descending order. Two directories then compare by their size values.
        if (a.is_dir != b.is_dir)
            return descending ? !a.is_dir : a.is_dir;
        return descending ? a.size > b.size : a.size < b.size;
    };
    auto by_date = [descending](const DirEntry &a, const DirEntry &b) {
        return descending ? a.when > b.when : a.when < b.when;
    };
    if (field == DIRLIST_SORT_NAME)
        std::stable_sort(entries.begin(), entries.end(), by_name);
    else if (field == DIRLIST_SORT_SIZE)
        std::stable_sort(entries.begin(), entries.end(), by_size);
    else if (field == DIRLIST_SORT_DATE)
        std::stable_sort(entries.begin(), entries.end(), by_date);
}

// Letters, digits, "-._~" and '/' are kept; every other byte becomes %XX with uppercase hex. For
// example, "a b#.txt" becomes "a%20b%23.txt". Multibyte characters are encoded one byte at a time.
std::string dir_list_href(std::string_view path) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(static_cast<char>(c)) ||
            std::strchr("-._~/", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

namespace {

// The root link always comes first, then each segment links to the prefix that ends with its
// slash. For example, "/pub/linux/" gives links to "/", "/pub/" and "/pub/linux/". The scan starts
// at offset 1 to step over the leading slash, and empty segments from doubled slashes get no link.
void breadcrumb(std::string &out, std::string_view path) {
    out += "<a href=\"/\">/</a>";
    std::size_t at = 1;
    while (at < path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (slash > at) {
            out += "<a href=\"";
            html_append(out, dir_list_href(path.substr(0, slash + 1)));
            out += "\">";
            html_append(out, path.substr(at, slash - at));
            out += "/</a>";
        }
        at = slash + 1;
    }
}

// Both links are query strings relative to the current page. The up arrow asks for descending
// order and the down arrow for ascending order of the named field.
void sort_links(std::string &out, const char *field) {
    out += "<td><a href=\"?order=descending&amp;field=";
    out += field;
    out += "\"><img src=\"http://korvane/template/uparrow\" alt=\"&uarr;\" border=\"0\"></a>";
    out += field;
    out += "<a href=\"?order=ascending&amp;field=";
    out += field;
    out += "\"><img src=\"http://korvane/template/downarrow\" alt=\"&darr;\" border=\"0\"></a></td>";
}

// The name is HTML-escaped as the checkbox value and as the text. Its link is first
// percent-encoded, then escaped, and stays relative to the directory page. Directories show "DIR"
// in place of a size, and the date is rendered in GMT.
void entry_row(std::string &out, const DirEntry &e, bool even) {
    out += even ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
    out += "<td><input type=\"checkbox\" name=\"filename\" value=\"";
    html_append(out, e.name);
    out += "\"></td><td style=\"overflow-wrap:anywhere\"><a href=\"";
    html_append(out, dir_list_href(e.name));
    out += "\">";
    html_append(out, e.name);
    out += "</a></td><td>";
    out += e.is_dir ? "DIR" : filesize(e.size);
    char date[64] = "";
    struct tm tm{};
    gmtime_r(&e.when, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
    out += "</td><td>";
    out += date;
    out += "</td></tr>\n";
}

} // namespace

// Host, port, path and the server replies are HTML-escaped. page.stylesheet is inserted exactly as
// given.
std::string dir_list_page(const DirPage &page, const std::vector<DirEntry> &entries) {
    std::string out = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                      "<title>Directory listing for ftp://";
    std::string where = page.host + ":" + std::to_string(page.port) + page.path;
    html_append(out, where);
    out += "</title>";
    out += page.stylesheet;
    out += "</head><body>\n<table class=\"list\" cellspacing=\"0\"><tr><td>\n<table class=\"ftphead\" "
           "width=\"100%\"><tr><td style=\"overflow-wrap:anywhere\">ftp://";
    html_append(out, page.host + ":" + std::to_string(page.port));
    breadcrumb(out, page.path);
    out += "</td></tr></table>\n";
    if (!page.replies.empty()) {
        out += "<pre style=\"white-space:pre-wrap;overflow-wrap:anywhere\">";
        html_append(out, page.replies);
        out += "</pre>\n";
    }
    out += "<form action=\"";
    html_append(out, dir_list_href(page.path));
    out += "\" method=\"GET\">\n<table class=\"list\" cellspacing=\"0\" style=\"table-layout:fixed\">\n"
           "<tr class=\"dialoghead\"><td style=\"width:2em\"></td>";
    sort_links(out, "name");
    sort_links(out, "size");
    sort_links(out, "date");
    out += "</tr>\n";
    // Rows alternate between the two classes, starting with "listeven".
    bool even = true;
    for (const DirEntry &e : entries) {
        entry_row(out, e, even);
        even = !even;
    }
    // This line tells the reader that dir_list_parse stopped at its entry cap.
    if (page.cut)
        out += "<tr><td colspan=\"4\">The listing was cut: the server sent more than this page shows.</td></tr>\n";
    out += "<tr class=\"dialogfoot\"><td colspan=\"4\">"
           "<label><input type=\"radio\" name=\"action\" value=\"delete\">Delete</label> "
           "<label><input type=\"radio\" name=\"action\" value=\"rename\">Rename</label> "
           "<label><input type=\"radio\" name=\"action\" value=\"mkdir\">Make directory</label> "
           "<label><input type=\"radio\" name=\"action\" value=\"rmdir\">Remove directory</label> "
           "<label><input type=\"radio\" name=\"action\" value=\"rematch\">Regexp match</label> "
           "<label><input type=\"radio\" name=\"action\" value=\"raw\">Raw command</label></td></tr>\n"
           "<tr class=\"dialogfoot\"><td colspan=\"4\"><input type=\"text\" name=\"argument\" size=\"80\" "
           "style=\"max-width:100%\"> <input type=\"submit\" value=\"Run\"></td></tr>\n"
           "</table></form>\n</td></tr></table></body></html>\n";
    return out;
}
