// The cache page (a summary, and a search over the objects that lists or deletes them) and the
// "cache" URL command's page about one object.
//
// The listing is paged, newest stored first, by a cursor into the cache's age index (a place in the
// order of storing, which objects coming and going do not shift): a view copies one page's worth of
// objects, a slice at a time under the cache mutex, and matches and formats them after it is
// released, so that a table of millions costs a view no more than a small one. A search that
// matches few objects examines a bounded number per view and goes on from there on the next page.
// Deletion walks the whole index the same way, a slice at a time, and removes each matching object
// by its key, if by then it is still unused.
#include "admin/cachepage.h"

#include "admin/cgi.h"
#include "admin/formtoken.h"
#include "admin/interface.h"
#include "cache/cache.h"
#include "config/regexp.h"
#include "config/values.h"
#include "http/header.h"
#include "pipeline/general.h"
#include "runtime/global.h"
#include "runtime/misc.h"
#include "session/record.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

const char *const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

// One row of the form's dates ("ma", "mb", "aa", "ab"): what it reads and what it shows.
struct DateRow {
    const char *prefix;
    const char *label;
    const char *box;       // the check box that puts the row back to its default
    const char *box_label;
    bool before;           // default: now (else January 1, 1970, 00:00)
    int month, day, year, hour, minute;
    bool ticked;
    std::time_t when;
};

std::string arg(const CGIMap &args, const char *prefix, const char *name) {
    return args.get(std::string(prefix) + name);
}

void date_row_read(DateRow &row, const CGIMap &args, const struct tm &now_tm) {
    row.ticked = args.get(row.box) == "on";
    int dmonth = row.before ? now_tm.tm_mon : 0, dday = row.before ? now_tm.tm_mday : 1;
    int dyear = row.before ? now_tm.tm_year + 1900 : 1970, dhour = row.before ? now_tm.tm_hour : 0;
    int dminute = row.before ? now_tm.tm_min : 0;
    std::string month = arg(args, row.prefix, "month");
    bool defaults = row.ticked || month.empty();
    row.month = dmonth;
    if (!defaults) {
        row.month = 12; // a name that matches none: the month after December
        for (int m = 0; m < 12; m++)
            if (equals_nocase(month, MONTHS[m])) {
                row.month = m;
                break;
            }
    }
    auto number = [&](const char *name, int fallback) {
        int value = defaults ? -1 : xatoi(arg(args, row.prefix, name).c_str());
        return value == -1 ? fallback : value;
    };
    row.day = number("day", dday);
    row.year = number("year", dyear);
    row.hour = number("hour", dhour);
    row.minute = number("minute", dminute);
    // A "before" row left at its default bounds nothing: an object stored a moment ago (or by a
    // clock ahead of this one) is listed.
    if (row.before && defaults) {
        row.when = std::numeric_limits<std::time_t>::max();
        return;
    }
    struct tm t {};
    t.tm_year = row.year - 1900;
    t.tm_mon = row.month;
    t.tm_mday = row.day;
    t.tm_hour = row.hour;
    t.tm_min = row.minute;
    t.tm_isdst = 0;
    row.when = std::mktime(&t);
    // The form has minute precision: "before 12:34" takes in the whole of 12:34, so that sending
    // the form as shown lists what was stored in the current minute.
    if (row.before && row.when != static_cast<std::time_t>(-1))
        row.when += 59;
}

void date_row_form(std::string &page, const DateRow &row) {
    char text[256];
    page += "<tr><td>";
    page += row.label;
    page += "</td><td><select name=\"";
    page += row.prefix;
    page += "month\">\n";
    for (int m = 0; m < 12; m++) {
        std::snprintf(text, sizeof text, "<option value=\"%s\" %s>%s\n", MONTHS[m], m == row.month ? "selected" : "",
                      MONTHS[m]);
        page += text;
    }
    page += "</select> <select name=\"";
    page += row.prefix;
    page += "day\">\n";
    for (int d = 1; d <= 31; d++) {
        std::snprintf(text, sizeof text, "<option value=\"%d\" %s>%d\n", d, d == row.day ? "selected" : "", d);
        page += text;
    }
    std::snprintf(text, sizeof text,
                  "</select> <input type=\"text\" name=\"%syear\" value=\"%d\" size=\"4\"> "
                  "<input type=\"text\" name=\"%shour\" value=\"%.2d\" size=\"2\">:"
                  "<input type=\"text\" name=\"%sminute\" value=\"%.2d\" size=\"2\">",
                  row.prefix, row.year, row.prefix, row.hour, row.prefix, row.minute);
    page += text;
    page += row.box_label;
    page += "<input type=\"checkbox\" name=\"";
    page += row.box;
    page += row.ticked ? "\" checked></td></tr>\n" : "\"></td></tr>\n";
}

std::uint32_t size_arg(const std::string &text, std::uint32_t fallback) {
    if (text.empty())
        return fallback;
    try {
        return string_to_filesize(text);
    } catch (const ConfigError &) {
        return fallback;
    }
}

// A cache key's link through the "cache" URL command: "scheme://xx--cache.rest", where rest is
// the key after "://". Bytes that could end the attribute or the URL are percent-encoded, then
// the whole is escaped for the attribute.
std::string command_link(std::string_view scheme, std::string_view rest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url(scheme);
    url += "://xx--cache.";
    for (unsigned char ch : rest) {
        if (ch <= 0x20 || ch >= 0x7f || ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '\\' ||
            ch == '`') {
            url += '%';
            url += kHex[ch >> 4];
            url += kHex[ch & 15];
        } else {
            url += static_cast<char>(ch);
        }
    }
    return string_to_html(url);
}

void summary(std::string &page) {
    char text[512];
    CacheSection::Totals t = cache_section->totals();
    std::uint64_t budget = cache_section->memory_size();
    unsigned share = t.mapped_bytes && budget ? static_cast<unsigned>(t.mapped_bytes * 100 / budget) : 0;
    std::snprintf(text, sizeof text,
                  "<tr class=\"listeven\"><td>Memory cache</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n",
                  t.mapped_objects, static_cast<unsigned long long>(t.mapped_bytes), share);
    page += text;
    for (const CacheSection::StoreTotals &s : cache_section->store_totals()) {
        if (s.directory.empty())
            continue;
        page += "<tr><td>Disk cache ";
        html_append(page, s.directory);
        unsigned used = s.used && s.size ? static_cast<unsigned>(s.used * 100 / s.size) : 0;
        std::snprintf(text, sizeof text, "</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n", s.objects,
                      static_cast<unsigned long long>(s.used), used);
        page += text;
    }
}

// "stored.number": a place in the age index; anything else starts at the newest.
CacheSection::AgePosition cursor_read(const std::string &text) {
    CacheSection::AgePosition at;
    std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || text.size() > 40)
        return at;
    for (std::size_t i = 0; i < text.size(); i++)
        if (i != dot && (text[i] < '0' || text[i] > '9'))
            return at;
    at.stored = static_cast<std::time_t>(std::strtoll(text.c_str(), nullptr, 10));
    at.number = std::strtoull(text.c_str() + dot + 1, nullptr, 10);
    return at;
}

std::string cursor_text(const CacheSection::AgePosition &at) {
    return std::to_string(static_cast<long long>(at.stored)) + "." + std::to_string(at.number);
}

// The search's own arguments, carried by the next page's link so that it pages the same search.
const char *const SEARCH_ARGS[] = {
    "show",    "pattern",  "mamonth",   "maday",   "mayear",  "mahour",  "maminute", "maepoch",
    "mbmonth", "mbday",    "mbyear",    "mbhour",  "mbminute", "mbcurtime", "aamonth", "aaday",
    "aayear",  "aahour",   "aaminute",  "aaepoch", "abmonth", "abday",   "abyear",   "abhour",
    "abminute", "abcurtime", "minsize", "maxsize", "allsizes", "rows"};

} // namespace

std::string interface_query_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

namespace {

std::string next_link(const CGIMap &args, const CacheSection::AgePosition &at) {
    std::string link = "cache?cursor=" + cursor_text(at);
    for (const char *name : SEARCH_ARGS) {
        const std::string &value = args.get(name);
        if (value.empty())
            continue;
        link += "&";
        link += name;
        link += "=";
        link += interface_query_encode(value);
    }
    return string_to_html(link);
}

} // namespace

// The "rows" argument: rows of one page, 1 to INTERFACE_PAGE_ROWS_MAX; anything else the default.
int interface_page_rows(const CGIMap &args) {
    int rows = xatoi(args.get("rows").c_str());
    return rows >= 1 && rows <= INTERFACE_PAGE_ROWS_MAX ? rows : INTERFACE_PAGE_ROWS;
}

void interface_page_cache(std::string &page, const CGIMap &args, CONNECTION_T *c) {
    if (!cache_section)
        return;
    std::time_t now = std::time(nullptr);
    struct tm now_tm {};
    localtime_r(&now, &now_tm);
    DateRow rows[] = {
        {"ma", "Modified after", "maepoch", " Epoch time: ", false, 0, 0, 0, 0, 0, false, 0},
        {"mb", "Modified before", "mbcurtime", " Current time: ", true, 0, 0, 0, 0, 0, false, 0},
        {"aa", "Accessed after", "aaepoch", " Epoch time: ", false, 0, 0, 0, 0, 0, false, 0},
        {"ab", "Accessed before", "abcurtime", " Current time: ", true, 0, 0, 0, 0, 0, false, 0},
    };
    for (DateRow &row : rows)
        date_row_read(row, args, now_tm);
    bool all_sizes = args.get("allsizes") == "on";
    std::uint32_t minsize = size_arg(args.get("minsize"), 0), maxsize = size_arg(args.get("maxsize"), 4294967295u);
    std::uint32_t low = all_sizes ? 0 : minsize, high = all_sizes ? 4294967295u : maxsize;
    const std::string &pattern = args.get("pattern");
    bool show = args.get("show") == "yes";
    bool remove = show && args.get("delete") == "on";
    if (remove && !interface_may_act(c, args, "/cache")) {
        interface_reload_notice(page);
        remove = false;
        show = false;
    }

    page += "<table class=\"bigdialog\">\n"
            "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Cache information</td></tr>\n";
    summary(page);
    page += "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression match</td></tr>\n"
            "<form action=\"cache\" method=\"POST\">\n"
            "<input type=\"hidden\" name=\"show\" value=\"yes\">\n";
    interface_token_field(page, c);
    page += "<tr><td>Pattern</td><td><input type=\"text\" name=\"pattern\" value=\"";
    html_append(page, pattern);
    page += "\" size=\"80\"></td></tr>\n";
    for (const DateRow &row : rows)
        date_row_form(page, row);
    char text[512];
    std::snprintf(text, sizeof text,
                  "<tr><td>File size</td><td>All sizes: <input type=\"checkbox\" name=\"allsizes\"%s> "
                  "Minimum: <input type=\"text\" name=\"minsize\" value=\"%u\" size=\"10\"> "
                  "Maximum: <input type=\"text\" name=\"maxsize\" value=\"%u\" size=\"10\"></td></tr>\n",
                  all_sizes ? " checked" : "", minsize, maxsize);
    page += text;
    page += "<tr><td align=\"center\" colspan=\"2\">Delete matches: <input type=\"checkbox\" name=\"delete\"></td></tr>\n"
            "<tr><td align=\"center\" colspan=\"2\"><input type=\"submit\" value=\"Search\"></td></tr>\n"
            "</form>\n"
            "<tr><td colspan=\"2\"><div class=\"tablewrap\"><table class=\"list\">\n";

    // Every view lists: by default every object, newest stored first, a page at a time.
    page += "<tr class=\"listhead\"><td><b>URL</b></td><td><b>Size</b></td><td><b>Mem</b></td>"
            "<td><b>Disk</b></td><td>Users</td></tr>\n";
    std::shared_ptr<const Regex> match;
    if (show && !pattern.empty())
        match = Regex::compile(pattern, REGEXP_ICASE, "cache page pattern"); // null (logged): all
    int listed = 0, in_use = 0, deleted = 0, width = general_section ? general_section->linelength_get() : 0;
    // Whether the object is one the search asks for; unused ones are counted as in use.
    auto wanted = [&](const CacheSection::ObjectRow &o) {
        // The rows are real seconds; the cache's times are in its base (plus gmtoffset).
        std::time_t stored = o.stored - gmtoffset, accessed = o.accessed - gmtoffset;
        if (show && (stored < rows[0].when || stored > rows[1].when || accessed < rows[2].when ||
                     accessed > rows[3].when || o.size < low || o.size > high))
            return false;
        if (o.refcount != 0) {
            in_use++;
            return false;
        }
        return !match || match->matches(o.key);
    };
    if (remove) {
        // The whole age index, slice by slice: the cache mutex is held for one slice's copy at a
        // time, a bounded number of objects however the keys fall into the table's buckets.
        CacheSection::AgePosition at, resume;
        bool at_end = false;
        while (!at_end) {
            std::vector<CacheSection::ObjectRow> slice = cache_section->object_page(at, 256, &resume, &at_end);
            for (const CacheSection::ObjectRow &o : slice)
                if (wanted(o))
                    deleted += cache_section->remove_unused(o.key);
            at = slice.size() == 256 ? slice.back().position : resume;
        }
    } else {
        int page_rows = interface_page_rows(args), examined = 0;
        CacheSection::AgePosition at = cursor_read(args.get("cursor")), resume;
        bool at_end = false, full = false;
        // Slices of places that turned out empty (objects gone) count too, so a view is bounded.
        for (int slices = 0; !full && !at_end && examined < INTERFACE_CACHE_EXAMINE_MAX &&
                             slices < INTERFACE_CACHE_EXAMINE_MAX / 64;
             slices++) {
            bool slice_end = false;
            std::vector<CacheSection::ObjectRow> slice = cache_section->object_page(at, 256, &resume, &slice_end);
            std::size_t i = 0;
            for (; i < slice.size() && !full; i++) {
                const CacheSection::ObjectRow &o = slice[i];
                examined++;
                at = o.position;
                if (!wanted(o))
                    continue;
                std::size_t scheme_end = o.key.find("://");
                if (scheme_end == std::string::npos || scheme_end > 15)
                    continue;
                std::snprintf(text, sizeof text, "<td align=\"right\">%zu</td><td align=\"center\">%s</td>"
                              "<td align=\"center\">%s</td><td>%d</td></tr>\n",
                              o.size, o.flags & CACHE_MEM ? "yes" : "no", o.flags & CACHE_DISK ? "yes" : "no",
                              o.refcount);
                page += "<tr class=\"";
                page += listed++ % 2 ? "listodd" : "listeven";
                page += "\"><td><a href=\"" +
                        command_link(std::string_view(o.key).substr(0, scheme_end),
                                     std::string_view(o.key).substr(scheme_end + 3)) +
                        "\">" + string_to_html(o.key, HTML_LINES, width) + "</a></td>" + text;
                full = listed == page_rows;
            }
            at_end = slice_end && i == slice.size();
            if (!full)
                at = resume; // past the holes the slice skipped
        }
        std::snprintf(text, sizeof text,
                      "<tr><td colspan=\"2\" align=\"left\">listed %d files</td><td colspan=\"2\" align=\"right\">"
                      "another %d files that were in use</td></tr>\n",
                      listed, in_use);
        page += text;
        if (!at_end) {
            if (!full)
                page += "<tr><td colspan=\"5\">" + std::to_string(examined) +
                        " objects searched for this page; the search goes on from there</td></tr>\n";
            page += "<tr><td colspan=\"5\" align=\"right\"><a class=\"next\" rel=\"next\" href=\"" +
                    next_link(args, at) + "\">Next page</a></td></tr>\n";
        }
    }
    if (remove) {
        std::snprintf(text, sizeof text,
                      "<tr><td colspan=\"2\" align=\"left\">listed %d files</td><td colspan=\"2\" align=\"right\">"
                      "another %d files that were in use</td></tr>\n",
                      listed, in_use);
        page += text;
        page += "<tr><td colspan=\"5\">deleted " + std::to_string(deleted) + " files</td></tr>\n";
    }
    page += "</table></div> </td></tr> </table>\n";
}

// ---- one object -----------------------------------------------------------------------------------

namespace {

// `when` is in the cache's base (seconds plus gmtoffset). Labelled GMT, so broken down as GMT from
// the real second: the local-time conversion of a base value is GMT only where daylight saving
// time is as it was at start-up.
std::string gmt_text(std::time_t when) {
    struct tm t {};
    std::time_t real = when - gmtoffset;
    gmtime_r(&real, &t);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &t);
    return std::string(text, n);
}

} // namespace

void cache_show(CONNECTION_T *c) {
    const HEADER *r = c->request;
    char text[512];
    std::string where;
    std::snprintf(text, sizeof text, "%s://", r->protocol ? r->protocol : "http");
    where += text;
    where += r->host ? r->host : "";
    where.append(":").append(std::to_string(r->port));
    where += r->file ? r->file : "";
    std::string shown = string_to_html(where);

    std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                       "<html><head><title>Cache information for " + shown + "</title></head><body>\n";
    interface_stylesheet(c, page);
    page += "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n"
            "<table class=\"bigdialog\">\n"
            "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Cache information for " + shown +
            "</td></tr>\n";
    CacheSection::ObjectInfo info;
    if (cache_section && r->url && cache_section->object_info(r->url, &info)) {
        auto row = [&](const char *name, const std::string &value) {
            page += "<tr><td>";
            page += name;
            page += "</td><td>";
            html_append(page, value);
            page += "</td></tr>\n";
        };
        if (!info.store_directory.empty())
            row("Path", info.store_directory);
        row("Size", std::to_string(info.size) + " bytes");
        row("Retrieved", gmt_text(info.stored));
        if (info.freshness.last_modified)
            row("Last modified", gmt_text(info.freshness.last_modified));
        if (info.freshness.expires)
            row("Expires", gmt_text(info.freshness.expires));
        if (info.freshness.heuristic_expiry)
            row("Fresh until", gmt_text(info.freshness.heuristic_expiry));
        row("Minimum age", std::to_string(info.lastmod_min));
        row("Maximum age", std::to_string(info.max_age));
        row("Validate age", std::to_string(info.default_age));
        row("Last-Modified time factor", std::to_string(info.lastmod_factor));
        row("MD5 sum", info.md5);
        row("Flags", info.flags);
        page += "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Header\n</td></tr>"
                "<tr class=\"bigdialog\"><td colspan=\"2\"><pre>" +
                string_to_html(info.header_text) + "</pre></td></tr>\n";
    } else {
        page += "<tr><td align=\"center\" colspan=\"2\">Nothing found</td></tr>\n";
    }
    page += "</table>\n</td></tr></table></body></html>\n";
    interface_send_response(c, page);
}
