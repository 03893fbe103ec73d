// The URL blacklist ("urlblacklist"): categorised lists of domains and URLs kept on disk, one
// directory per category holding a "domains" and a "urls" file, read once at start-up. Block
// entries name the categories that block a request, allow entries the categories that make
// exceptions; "Deny by default" turns the rule around, so that only listed sites are allowed.
//
// The lists can hold millions of names, so they live in one arena with one open-addressing table
// keyed by domain name; each domain carries a bit per category that lists it whole, and a chain of
// the path prefixes listed for it (each with its category). A request costs one table probe per
// suffix of its host, whatever the number of categories.
#pragma once

#include "config/section.h"
#include "config/values.h"
#include "filters/twolist.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// Bounds on loading: a file larger than this, or with more lines, is skipped whole (logged).
constexpr std::uint64_t URLBL_FILE_MAX = 256ull << 20;
constexpr std::uint64_t URLBL_LINES_MAX = 10'000'000;
// A longer line is skipped (the count of them is logged per file).
constexpr std::size_t URLBL_LINE_MAX = 4096;
// Longest domain and path prefix (as listed) taken; a line with a longer one is skipped (counted
// and logged per file), never cut.
constexpr std::size_t URLBL_DOMAIN_MAX = 511;
constexpr std::size_t URLBL_PATH_MAX = 1023;
// Most rows the "/urlbl" page shows for one search.
constexpr std::size_t URLBL_PAGE_ROWS = 10'000;

// A set of category indices (categories are numbered in name order). Up to 256 categories it lives
// on the stack: one is made for every request the blacklist checks.
class CategorySet {
public:
    explicit CategorySet(std::size_t categories = 0) : count_((categories + 63) / 64) {
        if (count_ > INLINE)
            heap_.assign(count_, 0);
    }
    void add(std::size_t i) { words()[i / 64] |= std::uint64_t(1) << (i % 64); }
    bool has(std::size_t i) const { return i / 64 < count_ && (words()[i / 64] >> (i % 64)) & 1; }
    void add_words(const std::uint64_t *from) {
        std::uint64_t *w = words();
        for (std::size_t i = 0; i < count_; i++)
            w[i] |= from[i];
    }
    bool empty() const {
        const std::uint64_t *w = words();
        for (std::size_t i = 0; i < count_; i++)
            if (w[i])
                return false;
        return true;
    }

private:
    static constexpr std::size_t INLINE = 4;
    std::uint64_t *words() { return count_ > INLINE ? heap_.data() : inline_.data(); }
    const std::uint64_t *words() const { return count_ > INLINE ? heap_.data() : inline_.data(); }

    std::size_t count_;
    std::array<std::uint64_t, INLINE> inline_{};
    std::vector<std::uint64_t> heap_;
};

// The loaded lists; immutable once load_directory (or the test builder) has finished.
class UrlBlacklist {
public:
    // Reads every category directory under `directory` (categories in name order). False when the
    // directory cannot be opened (logged); unreadable or oversized files are logged and skipped.
    bool load_directory(const std::string &directory);

    // For tests and the loader: declare the categories (in any order; they are sorted), then add
    // each file's text to its category by name, then finish.
    void categories_set(std::vector<std::string> names);
    // Adds the lines of a "domains" file (`urls` false) or a "urls" file to the category;
    // `file` names it in log lines. False when the text was skipped whole (too many lines).
    bool add_text(std::string_view category, std::string_view text, bool urls, const std::string &file);
    void finish();

    const std::vector<std::string> &categories() const { return categories_; }
    // The index of a category by name, -1 when there is none.
    int category_index(std::string_view name) const;
    std::size_t domain_count() const { return domains_.size(); }
    std::size_t path_count() const { return paths_.size(); }

    // The categories that list the request: some suffix of `host` (the last label, the last two,
    // ..., the whole host) is listed whole, or with a path prefix that `file` starts with (letter
    // case ignored). Domain names are lower-cased when they are loaded and compare exactly: requested
    // hosts arrive in lower case.
    CategorySet matches(std::string_view host, std::string_view file) const;

    // Calls `row(domain, path)` for every listing of the category, domains in name order, a domain
    // listed whole once with an empty path; stops when `row` returns false.
    template <class Row> void walk(std::size_t category, Row &&row) const;

private:
    struct Domain {
        std::uint32_t name;  // offset in arena_
        std::uint32_t hash;
        std::uint32_t paths; // index + 1 into paths_ of the first path, 0: none
        std::uint16_t len;
    };
    struct Path {
        std::uint32_t text; // offset in arena_
        std::uint32_t next; // index + 1 of the next path of the domain, 0: none
        std::uint16_t len;
        std::uint16_t category;
    };

    std::string_view name_of(const Domain &d) const { return {arena_.data() + d.name, d.len}; }
    std::uint32_t find(std::string_view name, std::uint32_t hash) const; // index + 1, 0: none
    std::uint32_t insert(std::string_view name);                           // index of the domain
    void grow(std::size_t slots);
    bool has_paths(std::uint32_t index, std::uint16_t category) const;
    // Room for this many domains and paths in all, so that loading never moves the arrays.
    void reserve(std::size_t domains, std::size_t paths);
    bool arena_fits(std::size_t more) const;

    std::vector<std::string> categories_;         // sorted
    std::size_t words_ = 0;                       // 64-bit words of a category set
    std::string arena_;                           // every domain name and path, back to back
    std::vector<Domain> domains_;
    std::vector<Path> paths_;
    std::vector<std::uint64_t> whole_;            // words_ per domain: the categories listing it whole
    std::vector<std::vector<std::uint32_t>> members_; // per category, its domains (sorted by finish())
    std::vector<std::uint32_t> slots_;            // open addressing: domain index + 1, 0 empty; at most 3/4 full
    bool full_logged_ = false;
};

template <class Row> void UrlBlacklist::walk(std::size_t category, Row &&row) const {
    if (category >= members_.size())
        return;
    for (std::uint32_t index : members_[category]) {
        const Domain &d = domains_[index];
        std::string_view name = name_of(d);
        if ((whole_[index * words_ + category / 64] >> (category % 64)) & 1) {
            if (!row(name, std::string_view()))
                return;
            continue;
        }
        // The chain holds the domain's paths newest first; the page shows them in file order.
        std::vector<std::string_view> paths;
        for (std::uint32_t p = d.paths; p; p = paths_[p - 1].next)
            if (paths_[p - 1].category == category)
                paths.push_back({arena_.data() + paths_[p - 1].text, paths_[p - 1].len});
        for (auto it = paths.rbegin(); it != paths.rend(); ++it)
            if (!row(name, *it))
                return;
    }
}

// One allow or block entry, typed once by update().
struct Urlbl {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    StringList categories; // names of category directories
    std::string templ;     // block page; empty: the section's
};

struct UrlblRules : TwoListRules<Urlbl> {
    std::string directory; // where load() reads the categories
};

// What the blacklist tests about one request. Views into the connection; valid while it is.
struct UrlblRequest {
    const StringList *ldap_profiles;
    const StringList *profiles;
    std::string_view host; // trailing dots removed
    std::string_view file;
    bool bypass;
};

struct UrlblVerdict {
    // The entry that blocks the request (a block entry, or &rules.global_policy when "Deny by
    // default" is on and no allow entry matched); null when it may go on.
    const Urlbl *block = nullptr;
    // The category of the last entry that matched (block or allow), -1 when none matched.
    int category = -1;
};

// The decision, pure: points into `rules`.
UrlblVerdict urlbl_decide(const UrlblRules &rules, const UrlBlacklist &list, const UrlblRequest &request);

// Name of the template a block by `entry` sends: its own, else the section's, else "blacklisted".
const std::string &urlbl_template(const UrlblRules &rules, const Urlbl &entry);

// The "/urlbl" page's body for the arguments: the search form and, when it was submitted, the
// rows found (at most URLBL_PAGE_ROWS, with a line saying so when there were more). Everything
// the page echoes is HTML-escaped.
void urlbl_search_page(std::string &page, const UrlBlacklist &list, const CGIMap &args);

class URLBLSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration (allow list, then block list, the same fields), registers
    // urlbl_reqcheck and the interface page "/urlbl".
    URLBLSection();
    // Rebuilds both lists of entries (write lock held); the loaded categories stay.
    void update() override;
    // Reads the category directory of the configuration into new lists and publishes them. Start-up
    // calls it once, after the listeners are open; requests meanwhile see the previous (empty) lists.
    void load();

    // The current entries and lists; each takes the read lock once. Never null.
    std::shared_ptr<const UrlblRules> rules_get();
    std::shared_ptr<const UrlBlacklist> list_get();

    // The entry that blocks the request, or null. A match sets the template variables CATEGORY and
    // FILTER and the record's filter name ("urlbl") and reason (the category). The result keeps its
    // rules alive.
    std::shared_ptr<const Urlbl> check(CONNECTION_T *connection);
    // For a request with a host: when check() gives an entry, sends its block page (status 200),
    // marks the record (TCP_DENIED, 403) without writing it and returns true.
    bool check_and_block(CONNECTION_T *connection);

private:
    // Both current snapshots under one read lock.
    void snapshot(std::shared_ptr<const UrlblRules> *rules, std::shared_ptr<const UrlBlacklist> *list);

    std::shared_ptr<const UrlblRules> rules_; // replaced by update(), copied under the read lock
    std::shared_ptr<const UrlBlacklist> list_; // replaced by load(), copied under the read lock
    // The section's enabled switch, readable without the lock: a blacklist that is off (as shipped)
    // costs a request one load.
    std::atomic<bool> enabled_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern URLBLSection *urlbl_section;

// The request check processor (processor_kind::reqcheck); interface requests are exempt. Returns 1
// when it blocked the request, else 0.
int urlbl_reqcheck(CONNECTION_T *connection, Filebuf *body);
// The interface page "/urlbl".
void interface_page_urlbl(std::string &page, const CGIMap &args, CONNECTION_T *connection);
