/*
 * Builds the interface menu and the dashboard page from fixed tables of paths. MENU_GROUPS lists
 * the pages in their groups, and groups_append asks the page_label callback for each path's label,
 * leaving out any path it returns null for. The dashboard reuses groups_append with notes taken
 * from PAGE_NOTES. interface_page_dashboard reads one metrics_figures snapshot and draws the tiles
 * from it. It then draws the charts using that same snapshot's active-connection count, so the
 * tile and the chart show one number, and finally the link groups.
 */
#include "admin/dashboard.h"

#include "admin/charts.h"
#include "admin/metrics.h"
#include "logging/performance.h"
#include "runtime/misc.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// A group's title and the null-terminated list of paths it shows.
struct MenuGroup {
    const char *title;
    const char *const *paths; // ended by nullptr
};

// Pages a group lists that do not exist (a section that was not built) are left out.
const char *const STATUS_PAGES[] = {"/",      "/connections", "/stats",    "/dnscache", "/pool",
                                    "/cache", "/log",         "/prefetch", nullptr};
const char *const CONFIGURATION_PAGES[] = {"/config", "/save", "/load", nullptr};
const char *const TOOL_PAGES[] = {"/headers", "/urlbl", "/sitemark", "/password", nullptr};
const char *const DIRECTORY_PAGES[] = {"/ldap", nullptr};
// The order of this array sets the order of the groups in the menu and on the dashboard.
const MenuGroup MENU_GROUPS[] = {{"Status", STATUS_PAGES},
                                 {"Configuration", CONFIGURATION_PAGES},
                                 {"Tools", TOOL_PAGES},
                                 {"Directory", DIRECTORY_PAGES}};

// What the dashboard says of each page beside its link.
struct PageNote {
    const char *path, *note;
};
// A path without an entry here is listed with no note; "/" has none.
const PageNote PAGE_NOTES[] = {
    {"/connections", "requests being served, listeners, idle clients"},
    {"/stats", "every counter since start-up"},
    {"/dnscache", "resolved host names and their age"},
    {"/pool", "idle connections to origins and parents"},
    {"/cache", "search, list and delete cached objects"},
    {"/log", "the latest log lines, searchable"},
    {"/prefetch", "objects waiting to be prefetched"},
    {"/config", "edit every section"},
    {"/save", "write the settings to a file"},
    {"/load", "read the settings from a file"},
    {"/headers", "your request's headers, before and after filtering"},
    {"/urlbl", "search the URL blacklist"},
    {"/sitemark", "try the sitemark look-up of a site"},
    {"/password", "scramble a password for the settings"},
    {"/ldap", "directory users and their profiles"},
};

// A linear search that returns nullptr when the path has no note.
const char *note_of(const char *path) {
    for (const PageNote &n : PAGE_NOTES)
        if (std::string_view(n.path) == path)
            return n.note;
    return nullptr;
}

const char *label_of(PageLabelFn page_label, const char *path) {
    // "/" is always labelled "Dashboard" without asking page_label; every other path uses
    // page_label's answer, including null.
    return std::string_view(path) == "/" ? "Dashboard" : page_label(path);
}

// A link relative to the page: every page sits at the interface's top, under "http://korvane/" as
// under "/korvane/" on another host.
void link_append(std::string &page, const char *path, const char *label, std::string_view current) {
    page += "<a href=\"";
    // The leading slash is dropped to make the link relative, so "/stats" becomes "stats" and "/"
    // becomes "./".
    page += path[1] ? path + 1 : "./";
    page += "\"";
    // Marks the link whose path matches current according to equals_nocase.
    if (equals_nocase(current, path))
        page += " aria-current=\"page\"";
    page += ">";
    html_append(page, label);
    page += "</a>";
}

// The groups of links: the menu's, or with `notes` the dashboard's (a line on each page, and no
// link to itself).
void groups_append(std::string &page, std::string_view current, const char *heading, PageLabelFn page_label,
                   bool notes = false) {
    for (const MenuGroup &group : MENU_GROUPS) {
        // heading is the tag name of the group title, such as "h2". The group titles are fixed
        // strings and go in unescaped.
        page += "<div class=\"menugroup\"><";
        page += heading;
        page += ">";
        page += group.title;
        page += "</";
        page += heading;
        page += "><ul>\n";
        // A path is listed only when it has a label. With notes on, "/" is also skipped, so the
        // dashboard does not link to itself.
        for (const char *const *path = group.paths; *path; path++)
            if (const char *label = label_of(page_label, *path);
                label && !(notes && std::string_view(*path) == "/")) {
                page += "<li>";
                link_append(page, *path, label, current);
                if (const char *note = notes ? note_of(*path) : nullptr) {
                    page += " <span class=\"linknote\">";
                    page += note;
                    page += "</span>";
                }
                page += "</li>\n";
            }
        page += "</ul></div>\n";
    }
}

// ---- the dashboard's figures -----------------------------------------------------------------------

std::string count_text(std::uint64_t n) {
    return std::to_string(n);
}

// One tile: a label, the figure, and a line of detail (HTML, already escaped).
void tile_append(std::string &page, const char *figure, const char *label, const std::string &value,
                 const std::string &detail) {
    // figure and label are inserted as they are, and detail is already HTML; only value is escaped
    // here.
    page += "<div class=\"tile\" data-figure=\"";
    page += figure;
    page += "\"><div class=\"tilelabel\">";
    page += label;
    page += "</div><div class=\"tilevalue\">";
    html_append(page, value);
    page += "</div><div class=\"tilenote\">";
    page += detail;
    page += "</div></div>\n";
}

std::string hit_ratio(const MetricsFigures &f) {
    std::uint64_t lookups = f.cache_hits + f.cache_misses;
    // With no look-ups the ratio is "-" rather than a division by zero.
    if (lookups == 0)
        return "-";
    char text[16];
    // Rounded to whole percent: 3 hits of 4 look-ups give "75%".
    std::snprintf(text, sizeof text, "%.0f%%",
                  100.0 * static_cast<double>(f.cache_hits) / static_cast<double>(lookups));
    return text;
}

// The filters that refused most, at most five of them, by count.
std::string blocks_detail(const MetricsFigures &f) {
    // The figures are const, so they are copied before sorting. stable_sort keeps filters with
    // equal counts in their original order in f.blocks.
    std::vector<std::pair<std::string, std::uint64_t>> blocks = f.blocks;
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    if (blocks.empty())
        return "none refused";
    std::string detail;
    for (std::size_t i = 0; i < blocks.size() && i < 5; i++) {
        if (i)
            detail += "<br>";
        html_append(detail, blocks[i].first);
        detail += " " + count_text(blocks[i].second);
    }
    // Example: with seven filters, five are listed followed by "and 2 more".
    if (blocks.size() > 5)
        detail += "<br>and " + std::to_string(blocks.size() - 5) + " more";
    return detail;
}

// Three cases: no parents at all, every parent up, or a list of the names of the parents that are
// down.
std::string peers_detail(const MetricsFigures &f, std::size_t up) {
    if (f.peers.empty())
        return "no parent proxies: direct";
    if (up == f.peers.size())
        return "all answering";
    std::string detail = "down:";
    for (const auto &[peer, is_up] : f.peers)
        if (!is_up) {
            detail += "<br>";
            html_append(detail, peer);
        }
    return detail;
}

void tiles_append(std::string &page, const MetricsFigures &f) {
    page += "<div class=\"tiles\">\n";
    tile_append(page, "requests", "Requests",
                count_text(f.requests_http + f.requests_ftp + f.requests_connect),
                "HTTP " + count_text(f.requests_http) + " &middot; FTP " + count_text(f.requests_ftp) +
                    " &middot; CONNECT " + count_text(f.requests_connect));
    tile_append(page, "hit-ratio", "Cache hit ratio", hit_ratio(f),
                count_text(f.cache_hits) + " hits of " + count_text(f.cache_hits + f.cache_misses) +
                    " look-ups");
    tile_append(page, "bytes", "Bytes", filesize(f.bytes_received + f.bytes_sent),
                "in " + filesize(f.bytes_received) + " &middot; out " + filesize(f.bytes_sent));
    tile_append(page, "active-connections", "Active connections",
                std::to_string(f.workers.active_connections()), "being served now");
    tile_append(page, "busy-workers", "Busy workers", std::to_string(f.workers.client),
                std::to_string(f.workers.waiting) + " idle, waiting for a connection");
    tile_append(page, "errors", "Errors", count_text(f.errors_dns + f.errors_connect + f.errors_threading),
                "DNS " + count_text(f.errors_dns) + " &middot; connect " + count_text(f.errors_connect) +
                    " &middot; no worker " + count_text(f.errors_threading));
    // The Blocked total sums every filter, not only the five listed in its detail.
    std::uint64_t blocked = 0;
    for (const auto &[filter, count] : f.blocks)
        blocked += count;
    tile_append(page, "blocks", "Blocked", count_text(blocked), blocks_detail(f));
    std::size_t up = 0;
    // Each parent that is up adds 1 through the bool-to-integer conversion.
    for (const auto &[peer, is_up] : f.peers)
        up += is_up;
    // The figure is "-" when there are no parents; otherwise it shows how many are up and how many
    // are down.
    tile_append(page, "peers", "Parent proxies",
                f.peers.empty()
                    ? std::string("-")
                    : std::to_string(up) + " up, " + std::to_string(f.peers.size() - up) + " down",
                peers_detail(f, up));
    page += "</div>\n";
}

} // namespace

void interface_menu_append(std::string &page, std::string_view current, PageLabelFn page_label) {
    // The box comes first so that the heading and the groups can follow its state in CSS.
    page += "<nav class=\"menu\" aria-label=\"Interface pages\">\n"
            "<input type=\"checkbox\" id=\"menutoggle\" class=\"menutoggle\">"
            "<label for=\"menutoggle\" class=\"topmenu\">Top Menu</label>\n"
            "<div class=\"menugroups\">\n";
    // current is passed on so the link of the page being shown gets aria-current.
    groups_append(page, current, "h2", page_label);
    page += "</div>\n</nav>\n";
}

void interface_page_dashboard(std::string &page, PageLabelFn page_label) {
    // The figures are read once so every tile comes from the same moment. now sets both the
    // history read and the chart window.
    const MetricsFigures figures = metrics_figures();
    std::time_t now = std::time(nullptr);
    page += "<div class=\"dashboard\">\n<h1>Dashboard</h1>\n";
    tiles_append(page, figures);
    // The live figure comes from the same snapshot as the Active connections tile, so the two
    // cannot disagree.
    charts_append(page, performance_history(now), now, figures.workers.active_connections());
    page += "<div class=\"pagelinks\">\n";
    groups_append(page, {}, "h2", page_label, true); // the menu marks the page shown already
    page += "</div>\n</div>\n";
}
