// The status pages of the web interface: connections, DNS cache, headers, log, server pool (the
// cache page is in cachepage.cpp).
//
// Each page copies its rows out under the lock of what it reads and formats them after releasing
// it: the locks are those of the request path, and a page must never make traffic wait on HTML.
// Everything that came from outside (addresses, URLs, header lines, log lines) is escaped.
#include "admin/charts.h"
#include "admin/cgi.h"
#include "admin/formtoken.h"
#include "admin/interface.h"
#include "http/header.h"
#include "net/clientpool.h"
#include "net/filebuf.h"
#include "net/hash.h"
#include "net/listeners.h"
#include "net/serverpool.h"
#include "config/regexp.h"
#include "pipeline/general.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "session/record.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char *row_class(int row) {
    return row % 2 ? "listodd" : "listeven";
}

int line_length() {
    return general_section ? general_section->linelength_get() : 0;
}

void append_cell(std::string &page, std::string_view text) {
    page += "<td>";
    html_append(page, text);
    page += "</td>";
}

void append_number_cell(std::string &page, long long value) {
    page += "<td>" + std::to_string(value) + "</td>";
}

} // namespace

// ---- connections ----------------------------------------------------------------------------------

// The listeners: those open, then those start-up could not open and why (a proxy that runs on
// with one of its ports missing must show it where its state is looked at).
static void listeners_append(std::string &page) {
    page += "<div class=\"tablewrap\"><table class=\"list\">\n"
            "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\"><b>Listeners</b></td></tr>\n"
            "<tr class=\"listhead\"><td>Address</td><td>State</td></tr>\n";
    int n = 0;
    auto row = [&](const std::string &address, int port, const std::string &state) {
        page += "<tr class=\"";
        page += row_class(n++);
        page += "\">";
        append_cell(page, address + ":" + std::to_string(port));
        append_cell(page, state);
        page += "</tr>\n";
    };
    for (const ListenerShown &l : net_listeners())
        row(l.address, l.port, "listening");
    for (const ListenFailure &f : net_listen_failures())
        row(f.address, f.port, "failed to bind: " + f.reason);
    page += "</table>\n";
}

// A client id given as a cursor; 0 (from the newest) for anything else.
static unsigned cursor_read_id(const std::string &text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    unsigned long value = std::stoul(text);
    return value <= 0xffffffffUL ? static_cast<unsigned>(value) : 0;
}

void interface_page_connections(std::string &page, const CGIMap &args, CONNECTION_T *) {
    struct Row {
        unsigned client_id;
        int requests;
        std::string ip, method, url;
        std::time_t since;
    };
    // Newest client first, one page at a time: the "cursor" is the last client id shown, and the
    // next page holds the ids below it, which new connections (higher ids) never shift.
    std::size_t page_rows = static_cast<std::size_t>(interface_page_rows(args));
    unsigned cursor = cursor_read_id(args.get("cursor"));
    std::string rows_arg = args.get("rows").empty() ? std::string() : "&amp;rows=" + std::to_string(page_rows);
    std::vector<Row> rows;
    std::size_t active = 0;
    bool more = false;
    {
        std::lock_guard guard(threadlistlock);
        std::vector<std::pair<unsigned, int>> ids; // client id, slot: cheap to gather for every slot
        for (int i = 0; i < MAXTHREADS; i++) {
            const thread_entry_t &t = threads[i];
            if (t.state != THREAD_CLIENT && t.state != THREAD_PREFETCH)
                continue;
            active++;
            unsigned id = t.client_id.load(std::memory_order_relaxed);
            if (cursor == 0 || id < cursor)
                ids.emplace_back(id, i);
        }
        std::size_t shown = std::min(ids.size(), page_rows);
        std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(shown), ids.end(),
                          [](const auto &a, const auto &b) { return a.first > b.first; });
        more = ids.size() > shown;
        for (std::size_t k = 0; k < shown; k++) {
            const thread_entry_t &t = threads[ids[k].second];
            rows.push_back({ids[k].first, t.requests, t.ip, t.method, t.url, t.since});
        }
    }
    std::time_t now = std::time(nullptr);
    charts_append(page, performance_history(now), now);
    int width = line_length();
    page += "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td>\n"
            "<div class=\"tablewrap\"><table class=\"list\">\n"
            "<tr class=\"listhead\"><td colspan=\"7\" align=\"center\"><b>Transferring</b></td></tr>\n"
            "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td><td>URL</td>"
            "<td>Age</td></tr>\n";
    int n = 0;
    for (const Row &r : rows) {
        page += "<tr class=\"";
        page += row_class(n++);
        page += "\">";
        append_number_cell(page, r.client_id);
        append_cell(page, r.ip);
        append_number_cell(page, r.requests);
        append_cell(page, r.method.empty() ? "NONE" : r.method);
        page += "<td>" + (r.url.empty() ? std::string("NONE") : string_to_html(r.url, HTML_LINES, width)) + "</td>";
        append_number_cell(page, now > r.since ? now - r.since : 0);
        page += "</tr>\n";
    }
    if (more)
        page += "<tr><td colspan=\"7\" align=\"right\"><a class=\"next\" rel=\"next\" href=\"connections?cursor=" +
                std::to_string(rows.back().client_id) + rows_arg + "\">Next page</a></td></tr>\n";
    page += "<tr class=\"listhead\"><td colspan=\"7\" align=\"center\"><b>Total Active Connections: " +
            std::to_string(active) + "</b></td></tr>\n</table></div>\n";
    page += "</td></tr> <tr><td><br></td></tr> <tr><td>\n";
    listeners_append(page);
    page += "</td></tr> <tr><td><br></td></tr> <tr><td>\n";
    if (global && global->clientpool) {
        // The idle clients page on by a cursor of their own ("idle"), as the table above does.
        Filebuf pool;
        unsigned next = 0;
        global->clientpool->show_connections(&pool, cursor_read_id(args.get("idle")), page_rows, &next);
        page.append(pool.data(), pool.len());
        if (next)
            page += "<table class=\"list\"><tr><td align=\"right\"><a class=\"next\" rel=\"next\" "
                    "href=\"connections?idle=" + std::to_string(next) + rows_arg + "\">Next page</a></td></tr></table>\n";
    }
    page += "</td></tr> </table>\n";
}

// ---- DNS cache ------------------------------------------------------------------------------------

void interface_page_dnscache(std::string &page, const CGIMap &, CONNECTION_T *) {
    struct Row {
        std::string host, address;
        std::time_t stamp;
    };
    std::vector<Row> rows;
    if (global && global->dnscache) {
        std::lock_guard guard(global->dnscache_lock);
        const HASH_TABLE *table = global->dnscache;
        for (int b = 0; b < table->size; b++)
            for (const HASH_ENTRY *e = table->buckets[b]; e; e = e->next)
                rows.push_back({e->key, static_cast<const char *>(e->value), e->stamp});
    }
    std::time_t now = std::time(nullptr);
    page += "<div class=\"tablewrap\"><table class=\"list\">\n"
            "<tr class=\"listhead\"><td>Hostname</td><td>IP address</td><td>Age</td></tr>\n";
    int n = 0;
    for (const Row &r : rows) {
        page += "<tr class=\"";
        page += row_class(n++);
        page += "\">";
        append_cell(page, r.host);
        append_cell(page, r.address);
        append_number_cell(page, now > r.stamp ? now - r.stamp : 0);
        page += "</tr>\n";
    }
    page += "</table>\n";
}

// ---- headers --------------------------------------------------------------------------------------

void interface_page_headers(std::string &page, const CGIMap &, CONNECTION_T *c) {
    const HEADER *r = c->request;
    if (!r)
        return;
    int n = 0; // the row classes run on across both halves
    auto rows = [&](const std::vector<HTTP_HEADER> &lines) {
        for (const HTTP_HEADER &line : lines) {
            page += "<tr class=\"";
            page += row_class(n++);
            page += "\">";
            append_cell(page, line.name);
            append_cell(page, line.value);
            page += "</tr>\n";
        }
    };
    page += "<div class=\"tablewrap\"><table class=\"list\">\n"
            "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">Unfiltered</td></tr>\n"
            "<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n";
    rows(r->headers);
    page += "<tr><td><br></td></tr>\n"
            "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">Filtered</td></tr>\n"
            "<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n";
    // Without the header filter's output the request leaves as it came.
    rows(r->flags & HEADER_FILTERED ? r->filtered_headers : r->headers);
    page += "</table>\n";
}

// ---- log ------------------------------------------------------------------------------------------

namespace {

// The "size" argument: a whole decimal number (a leading "-" allowed, which changes nothing).
bool read_size(const std::string &text, long *value) {
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() > 12)
        return false;
    for (std::size_t k = i; k < text.size(); k++)
        if (text[k] < '0' || text[k] > '9')
            return false;
    *value = std::stol(text);
    return true;
}

void log_message(std::string &page, const char *text) {
    page += "<table class=\"bigdialog\"><tr><td align=\"center\">";
    page += text;
    page += "</td></tr></table>\n";
}

} // namespace

void interface_page_log(std::string &page, const CGIMap &args, CONNECTION_T *c) {
    LOGBUFFER *ring = global ? global->logbuffer : nullptr;
    if (!ring)
        return;
    const std::string &clear = args.get("clear"), &size = args.get("size");
    if (clear == "on" || !size.empty()) {
        long value = -1;
        if (!interface_may_act(c, args, "/log")) {
            interface_reload_notice(page);
        } else if (!size.empty() && (!read_size(size, &value) || value > INTERFACE_LOG_SIZE_MAX)) {
            log_message(page, "The log buffer size is a whole number from 0 to 100000: nothing was changed.");
        } else {
            // Clearing first: a resize keeps the newest lines, of which there are then none.
            if (clear == "on")
                logbuffer_clear(ring);
            if (value >= 0)
                logbuffer_resize(ring, static_cast<int>(value));
        }
    }

    const std::string &pattern = args.get("pattern");
    page += "<table class=\"bigdialog\">\n"
            "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression match</td></tr>\n"
            "<form action=\"log\" method=\"POST\">\n";
    interface_token_field(page, c);
    page += "<tr><td align=\"center\" colspan=\"2\"><input type=\"text\" name=\"pattern\" value=\"";
    html_append(page, pattern);
    page += "\" size=\"80\"></td></tr>\n"
            "<tr><td align=\"center\">Log buffer size: <input type=\"text\" name=\"size\" value=\"" +
            std::to_string(ring->capacity()) +
            "\" size=\"10\"></td>\n"
            "<td align=\"center\">Clear: <input type=\"checkbox\" name=\"clear\"></td></tr>"
            "<tr><td align=\"center\" colspan=\"2\"><input type=\"submit\" value=\"Apply\"></td></tr>\n"
            "</form>\n"
            "<tr><td colspan=\"2\"><div class=\"tablewrap\"><table class=\"list\">\n";

    // Newest first, a page at a time from the "cursor" (the number of the last line shown; lines
    // keep their numbers while the ring turns, so the next page starts where this one ended).
    // Copied out a slice at a time under the read lock (putlog waits for it), matched and
    // formatted after; a pattern that matches little examines a bounded number of lines per view.
    std::shared_ptr<const Regex> match;
    if (!pattern.empty())
        match = Regex::compile(pattern, REGEXP_ICASE, "log page pattern"); // null (logged): show all
    const std::string &cursor_arg = args.get("cursor");
    std::uint64_t before = 0;
    if (!cursor_arg.empty() && cursor_arg.size() <= 19 &&
        cursor_arg.find_first_not_of("0123456789") == std::string::npos)
        before = std::stoull(cursor_arg);
    std::size_t page_rows = static_cast<std::size_t>(interface_page_rows(args)), examined = 0;
    int width = line_length(), n = 0;
    bool full = false, at_end = false;
    while (!full && !at_end && examined < static_cast<std::size_t>(INTERFACE_CACHE_EXAMINE_MAX)) {
        std::vector<LOGBUFFER::Line> slice = ring->lines_before(before, 256);
        at_end = slice.size() < 256;
        for (std::size_t i = 0; i < slice.size() && !full; i++) {
            examined++;
            before = slice[i].number;
            if (match && !match->matches(slice[i].text))
                continue;
            page += "<tr class=\"";
            page += row_class(n++);
            page += "\"><td>" + string_to_html(slice[i].text, HTML_LINES, width) + "</td></tr>\n";
            full = static_cast<std::size_t>(n) == page_rows;
        }
        if (full && before > 1)
            at_end = ring->lines_before(before, 1).empty();
        else if (before <= 1)
            at_end = true;
    }
    if (!at_end) {
        if (!full)
            page += "<tr><td>" + std::to_string(examined) +
                    " lines searched for this page; the search goes on from there</td></tr>\n";
        std::string link = "log?cursor=" + std::to_string(before);
        if (!args.get("rows").empty())
            link += "&rows=" + std::to_string(page_rows);
        if (!pattern.empty())
            link += "&pattern=" + interface_query_encode(pattern);
        page += "<tr><td align=\"right\"><a class=\"next\" rel=\"next\" href=\"" + string_to_html(link) +
                "\">Next page</a></td></tr>\n";
    }
    page += "</table></div></td></tr></table>\n";
}

// ---- prefetch queue -------------------------------------------------------------------------------

void interface_page_prefetch(std::string &, const CGIMap &, CONNECTION_T *) {}

// ---- server pool ----------------------------------------------------------------------------------

void interface_page_pool(std::string &page, const CGIMap &, CONNECTION_T *) {
    std::vector<ServerPoolRow> rows;
    if (global && global->serverpool)
        rows = global->serverpool->Rows();
    std::time_t now = std::time(nullptr);
    page += "<div class=\"tablewrap\"><table class=\"list\">\n"
            "<tr class=\"listhead\"><td>Protocol</td><td>Host</td><td>Port</td><td>Username</td><td>Age</td>"
            "<td>Privacy</td></tr>\n";
    int n = 0;
    for (const ServerPoolRow &r : rows) {
        page += "<tr class=\"";
        page += row_class(n++);
        page += "\">";
        append_cell(page, r.protocol);
        append_cell(page, r.host);
        append_number_cell(page, r.port);
        append_cell(page, r.user.empty() ? "(none)" : r.user);
        append_number_cell(page, now > r.added ? now - r.added : 0);
        if (r.owner == -1)
            page += "<td>common</td>";
        else
            append_number_cell(page, r.owner);
        page += "</tr>\n";
    }
    page += "</table>";
}
