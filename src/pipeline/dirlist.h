// FTP directory listings: the parser for the two formats servers send (Unix long listings, DOS/IIS
// lines), filtering and sorting, and the HTML page the gateway shows.
//
// Listings come from untrusted servers: every line is parsed within its own bounds, a line that
// fits no format is skipped, and the page escapes everything taken from the listing or the URL.
// Plain functions over values; no state, no locks.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// One listing entry.
struct DirEntry {
    bool is_dir = false;
    int mode = 0;           // permission bits, with the set-id and sticky bits
    std::string owner;      // "0" for DOS lines
    std::string group;
    std::uint64_t size = 0; // 0 for DOS directories
    std::time_t when = 0;   // the listed time, taken as UTC
    std::string name;       // as the server lists it; a directory's ends in "/"
};

// Most entries one listing yields; the rest is dropped and the page says so.
constexpr std::size_t DIRLIST_ENTRIES_MAX = 100000;
// Longest name, owner and group kept; a line whose name is longer is skipped.
constexpr std::size_t DIRLIST_NAME_MAX = 1024;
constexpr std::size_t DIRLIST_OWNER_MAX = 64;

// Parses a listing. Empty lines and lines starting with "total" are skipped; a first column of
// the form mm-dd-yy (or mm-dd-yyyy) makes a DOS line ("date time size-or-<DIR> name"), nine or
// more columns (up to a link's "->") starting with a permission column a Unix line; anything else
// is logged and skipped. A Unix time without a year is in the year of `now`, or the year before
// when that would put it more than a day after `now`. A link's name stops before " -> ". Names
// keep their inner blanks. `*cut` (when given) is set when entries were dropped past
// DIRLIST_ENTRIES_MAX.
std::vector<DirEntry> dir_list_parse(std::string_view listing, std::time_t now, bool *cut = nullptr);

// Keeps the entries whose name matches `pattern` (a regular expression, letter case ignored). A
// pattern that does not compile keeps every entry. Returns whether it compiled.
bool dir_list_filter(std::vector<DirEntry> &entries, std::string_view pattern);

enum : int { DIRLIST_SORT_NONE = 0, DIRLIST_SORT_NAME = 1, DIRLIST_SORT_SIZE = 2, DIRLIST_SORT_DATE = 3 };
// Sorts stably (equal entries keep the server's order). Name: letter case ignored, A to Z (Z to A
// descending). Size: ascending puts directories first, then smaller files; descending files
// first, larger first. Date: oldest first (newest first descending). Field 0: unchanged.
void dir_list_sort(std::vector<DirEntry> &entries, bool descending, int field);

// What the listing page shows besides the entries.
struct DirPage {
    std::string host;
    int port = 21;
    std::string path;      // the directory, decoded, ending in "/"
    std::string replies;   // the server's replies to the management commands of this request
    bool cut = false;      // the listing was longer than the page holds
    std::string stylesheet;
};

// The whole HTML page: title, breadcrumb links, sort links, one row per entry with a check box,
// the management form. Everything from the listing and the URL is escaped; hrefs are
// percent-encoded.
std::string dir_list_page(const DirPage &page, const std::vector<DirEntry> &entries);

// Percent-encodes a path for a link: every byte but letters, digits and "-._~/" as %XX.
std::string dir_list_href(std::string_view path);
