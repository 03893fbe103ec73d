/*
 * Loads a category blacklist from a directory, decides per request whether its allow and deny
 * lists block, and draws the search page for it. Each subdirectory is a category whose "domains"
 * and "urls" files are read into one UrlBlacklist. Name bytes go into one arena; domains are
 * indexed by an open-addressing table of 1-based indices; each domain has a row of words_ 64-bit
 * words, one bit per category listed whole, and a chain of Path records for listed paths. load()
 * builds a new list without the lock and swaps it in under the write lock. check() takes rules and
 * list under one read lock and hands them to urlbl_decide().
 */
#include "filters/urlblacklist.h"

#include "admin/cgi.h"
#include "admin/interface.h"
#include "config/profilematch.h"
#include "config/regexp.h"
#include "http/header.h"
#include "http/url.h"
#include "net/descriptors.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/profiles.h"
#include "pipeline/registry.h"
#include "pipeline/urlcommand.h"
#include "runtime/assert.h"
#include "runtime/log.h"
#include "runtime/misc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr const char kModule[] = "src/urlblacklist";

// ---- the lists -------------------------------------------------------------------------------------

namespace {

// The hash is stored in each Domain, and find() compares it before the names, so a probe rarely
// compares the bytes of a different name.
std::uint32_t name_hash(std::string_view s) {
    // FNV-1a: short keys, no allocation, good enough spread for an open-addressing table that is
    // kept at most three quarters full.
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : s)
        h = (h ^ ch) * 16777619u;
    return h;
}

// The whole file, or false (logged) when it cannot be read or is over the bound. A missing file is
// no error: a category may have only one of the two.
bool file_read(const std::string &path, std::string *text) {
    int fd = s_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            putlog(LOG_URLBL | LOG_WARNING, "cannot read %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // A directory, device or other non-regular file also gives false, without a log line.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && static_cast<std::uint64_t>(st.st_size) > URLBL_FILE_MAX) {
        putlog(LOG_URLBL | LOG_WARNING, "%s is larger than %llu bytes: skipped", path.c_str(),
               static_cast<unsigned long long>(URLBL_FILE_MAX));
        ok = false;
    }
    if (ok) {
        // Sized to the stat size first so read() fills the string directly; the loop retries EINTR
        // and stops at end of file or on an error.
        text->resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text->size()) {
            ssize_t n = read(fd, text->data() + got, text->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text->resize(got); // a file cut meanwhile gives what was there
    }
    close(fd);
    return ok;
}

// The number of lines of a file the loader will read, without reading it into memory; 0 for one it
// will skip (missing, unreadable, over a bound).
std::uint64_t file_lines(const std::string &path) {
    int fd = s_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st {};
    std::uint64_t lines = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= URLBL_FILE_MAX) {
        // A 64 KiB per-thread block, so counting needs no allocation and is safe across threads.
        static thread_local char block[1 << 16];
        ssize_t n;
        // Goes on while reads return data or were interrupted; 0 (end of file) or a real error
        // ends the count.
        while ((n = read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                lines += static_cast<std::uint64_t>(std::count(block, block + n, '\n'));
        // Added even when the file ends in a line feed, so the count can be one too high: "a\nb\n"
        // gives 3.
        lines++; // a last line without a line feed
    }
    close(fd);
    // Matches add_text's limit: a file of exactly URLBL_LINES_MAX lines ending in a line feed
    // counts MAX + 1 here and is kept, and one with MAX + 1 such lines counts MAX + 2 and is
    // skipped by both.
    return lines > URLBL_LINES_MAX + 1 ? 0 : lines;
}

} // namespace

// Sorted and deduplicated so category_index() can binary-search; a category's index is its
// position in name order, and that index is its bit in whole_ and its slot in members_.
void UrlBlacklist::categories_set(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // A path's category is kept in 16 bits.
    if (names.size() > 65535) {
        putlog(LOG_URLBL | LOG_WARNING, "%zu categories: only the first 65535 are loaded", names.size());
        // The names kept are the first 65535 in name order.
        names.resize(65535);
    }
    categories_ = std::move(names);
    // Words per domain row, rounded up: 65 categories need 2 words.
    words_ = (categories_.size() + 63) / 64;
    members_.assign(categories_.size(), {});
}

// Exact, case-sensitive match; -1 for a name that is not a loaded category.
int UrlBlacklist::category_index(std::string_view name) const {
    auto it = std::lower_bound(categories_.begin(), categories_.end(), name,
                               [](const std::string &a, std::string_view b) { return a < b; });
    return it != categories_.end() && *it == name ? static_cast<int>(it - categories_.begin()) : -1;
}

// Returns the 1-based index of the domain, 0 when absent, so 0 in slots_ means an empty slot. The
// probe always ends because the table is kept at most three quarters full, and the mask needs a
// power-of-two size (1024 and its doublings).
std::uint32_t UrlBlacklist::find(std::string_view name, std::uint32_t hash) const {
    if (slots_.empty())
        return 0;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        std::uint32_t slot = slots_[i];
        if (!slot)
            return 0;
        const Domain &d = domains_[slot - 1];
        if (d.hash == hash && name_of(d) == name)
            return slot;
    }
}

// Rehashes every domain into a fresh table of `size` slots, which must be a power of two; each
// domain's probe starts at hash & mask.
void UrlBlacklist::grow(std::size_t size) {
    slots_.assign(size, 0);
    std::size_t mask = size - 1;
    for (std::size_t n = 0; n < domains_.size(); n++) {
        std::size_t i = domains_[n].hash & mask;
        while (slots_[i])
            i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint32_t>(n + 1);
    }
}

bool UrlBlacklist::arena_fits(std::size_t more) const {
    // Offsets are 32 bits; 4 GiB of names is far beyond any list this is meant for.
    return arena_.size() + more < UINT32_MAX && domains_.size() < UINT32_MAX - 1 && paths_.size() < UINT32_MAX - 1;
}

// Paths of the category on this domain's chain; links are 1-based and 0 ends the chain. In
// add_text this and the whole bit decide whether the domain is already in the category's members_
// list.
bool UrlBlacklist::has_paths(std::uint32_t index, std::uint16_t category) const {
    for (std::uint32_t p = domains_[index].paths; p; p = paths_[p - 1].next)
        if (paths_[p - 1].category == category)
            return true;
    return false;
}

void UrlBlacklist::reserve(std::size_t domains, std::size_t paths) {
    // Sized once for everything the files may hold: growing arrays of this size leave their old
    // copies behind in the heap, which costs more resident memory than the lists themselves.
    domains_.reserve(domains);
    whole_.reserve(domains * words_);
    paths_.reserve(paths);
    // Smallest power of two from 1024 that keeps `domains` at most three quarters full: for 1000
    // domains, 1024 * 3 = 3072 < 4000, so 2048.
    std::size_t slots = 1024;
    while (slots * 3 < domains * 4)
        slots *= 2;
    // Only grows, so a reservation never shrinks a table already built.
    if (slots > slots_.size())
        grow(slots);
}

// Returns the 0-based index of the name, the existing one for a duplicate.
std::uint32_t UrlBlacklist::insert(std::string_view name) {
    std::uint32_t hash = name_hash(name);
    if (std::uint32_t found = find(name, hash))
        return found - 1;
    // Grows before the load would pass three quarters: with 1024 slots the 769th domain (769 * 4 =
    // 3076 > 3072) doubles the table to 2048.
    if ((domains_.size() + 1) * 4 > slots_.size() * 3)
        grow(slots_.empty() ? 1024 : slots_.size() * 2);
    // Offset of its bytes in the arena, its hash, no path yet (0), and its length; callers keep
    // names within URLBL_DOMAIN_MAX, so the length fits 16 bits.
    Domain d{static_cast<std::uint32_t>(arena_.size()), hash, 0, static_cast<std::uint16_t>(name.size())};
    arena_.append(name);
    domains_.push_back(d);
    // A row of words_ zero words for the new domain, so whole_[index * words_ + word] exists for
    // every category.
    whole_.resize(whole_.size() + words_, 0);
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i])
        i = (i + 1) & mask;
    auto index = static_cast<std::uint32_t>(domains_.size() - 1);
    slots_[i] = index + 1;
    return index;
}

// False for an unknown category or a file with too many lines; true otherwise, also when the lists
// filled up partway.
bool UrlBlacklist::add_text(std::string_view category, std::string_view text, bool urls, const std::string &file) {
    int c = category_index(category);
    if (c < 0)
        return false;
    auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    // A last line without a line feed counts as a line.
    if (lines + (!text.empty() && text.back() != '\n') > URLBL_LINES_MAX) {
        putlog(LOG_URLBL | LOG_WARNING, "%s has more than %llu lines: skipped", file.c_str(),
               static_cast<unsigned long long>(URLBL_LINES_MAX));
        return false;
    }
    // Category 70 is bit 6 of word 1 of the domain's row.
    std::size_t word = static_cast<std::size_t>(c) / 64;
    std::uint64_t bit = std::uint64_t(1) << (c % 64);
    std::size_t too_long = 0, too_long_parts = 0;
    std::string recoded;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Measured before the carriage return is cut, so the bound applies to the raw line.
        if (line.size() > URLBL_LINE_MAX) {
            too_long++;
            continue;
        }
        // Cuts at the first carriage return, removing a CRLF ending and anything after a stray CR.
        line = line.substr(0, line.find('\r'));
        if (line.empty())
            continue;
        // Only "urls" files are split, at the first slash; a line of a "domains" file is a domain
        // as a whole.
        std::size_t slash = urls ? line.find('/') : std::string_view::npos;
        std::string_view domain = line.substr(0, slash);
        // The path keeps its leading slash: "example.com/a/b" gives domain "example.com" and path
        // "/a/b".
        std::string_view path = slash == std::string_view::npos ? std::string_view() : line.substr(slash);
        if (domain.empty())
            continue; // "/x" names no domain: nothing could ever match it
        // Skipped, never cut: a shortened entry would list every address that starts like it.
        if (domain.size() > URLBL_DOMAIN_MAX || path.size() > URLBL_PATH_MAX) {
            too_long_parts++;
            continue;
        }
        // Requested paths arrive with bytes beyond ASCII percent-encoded: a path listed with raw
        // ones is kept as they will ask (at most three times as long, which the 16-bit length
        // holds). One with a "#" or a control byte matches no request anyway.
        if (std::any_of(path.begin(), path.end(),
                        [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }) &&
            path.find('#') == std::string_view::npos && url_path_canonical(path, &recoded))
            path = recoded;
        // Requested hosts arrive in lower case: a name listed in capitals is kept as they will ask.
        char lowered[URLBL_DOMAIN_MAX];
        if (std::any_of(domain.begin(), domain.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
            for (std::size_t i = 0; i < domain.size(); i++)
                lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(domain[i])));
            domain = std::string_view(lowered, domain.size());
        }
        // Checked before insert(), so nothing of a line that does not fit is stored.
        if (!arena_fits(domain.size() + path.size())) {
            if (!full_logged_)
                putlog(LOG_URLBL | LOG_WARNING, "the lists are full: the rest from %s on is skipped", file.c_str());
            full_logged_ = true;
            // full_logged_ belongs to the list, so one line is logged for the whole load, naming
            // the file where it filled up.
            return true;
        }
        std::uint32_t index = insert(domain);
        std::uint64_t &whole = whole_[index * words_ + word];
        if (whole & bit)
            continue; // listed whole already: a path adds nothing
        if (!has_paths(index, static_cast<std::uint16_t>(c)))
            members_[static_cast<std::size_t>(c)].push_back(index); // new in this category
        // Paths added earlier for this category stay on the chain, but the whole bit now covers
        // every request for the domain.
        if (path.empty()) {
            whole |= bit;
            continue;
        }
        // The new path goes to the front of the chain (next is the old head, then the head becomes
        // its 1-based index), so a chain lists paths newest first.
        Path p{static_cast<std::uint32_t>(arena_.size()), domains_[index].paths, static_cast<std::uint16_t>(path.size()),
               static_cast<std::uint16_t>(c)};
        arena_.append(path);
        paths_.push_back(p);
        domains_[index].paths = static_cast<std::uint32_t>(paths_.size());
    }
    // One summary line per file rather than one per skipped line.
    if (too_long)
        putlog(LOG_URLBL | LOG_WARNING, "%s: %zu lines longer than %zu bytes skipped", file.c_str(), too_long,
               URLBL_LINE_MAX);
    if (too_long_parts)
        putlog(LOG_URLBL | LOG_WARNING,
               "%s: %zu lines with a domain longer than %zu or a path longer than %zu bytes skipped",
               file.c_str(), too_long_parts, URLBL_DOMAIN_MAX, URLBL_PATH_MAX);
    return true;
}

void UrlBlacklist::finish() {
    // The page lists each category's domains in name order.
    for (std::vector<std::uint32_t> &list : members_)
        std::sort(list.begin(), list.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return name_of(domains_[a]) < name_of(domains_[b]); });
}

bool UrlBlacklist::load_directory(const std::string &directory) {
    DIR *dir = s_opendir(directory.c_str());
    if (!dir) {
        // Nothing is loaded; load() still installs the empty list this leaves.
        putlog(LOG_URLBL | LOG_ERROR, "failed to load URL blacklist from %s", directory.c_str());
        return false;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        struct stat st {};
        // Only subdirectories are categories; stat() follows symbolic links, so a link to a
        // directory counts too.
        if (name == "." || name == ".." || stat((directory + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        names.push_back(std::move(name));
    }
    closedir(dir);
    categories_set(std::move(names));

    // One reservation for everything, from a first pass that only counts: the files' sizes bound
    // the arena and their lines the domains and paths.
    std::uint64_t bytes = 0, lines = 0, url_lines = 0;
    for (std::size_t c = 0; c < categories_.size(); c++) {
        std::uint64_t in_category = 0;
        for (bool urls : {false, true}) {
            std::string path = directory + "/" + categories_[c] + (urls ? "/urls" : "/domains");
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) <= URLBL_FILE_MAX)
                bytes += static_cast<std::uint64_t>(st.st_size);
            std::uint64_t n = file_lines(path);
            in_category += n;
            (urls ? url_lines : lines) += n;
        }
        // Every line of a category's files can add at most one domain to its members_ list.
        members_[c].reserve(static_cast<std::size_t>(std::min<std::uint64_t>(in_category, UINT32_MAX)));
    }
    // Capped at UINT32_MAX - 1, the bound arena_fits() keeps the counts under.
    auto capped = [](std::uint64_t n) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, UINT32_MAX - 1)); };
    arena_.reserve(capped(bytes));
    // Each line adds at most one domain, so all lines bound the domains; only "urls" lines can add
    // paths.
    reserve(capped(lines + url_lines), capped(url_lines));

    std::string text;
    // Read in category name order, the domains file before the urls file of each category.
    for (const std::string &category : categories_)
        for (bool urls : {false, true}) {
            std::string path = directory + "/" + category + (urls ? "/urls" : "/domains");
            text.clear();
            if (file_read(path, &text))
                add_text(category, text, urls, path);
        }
    finish();
    // The file buffer and the counting pass leave free pages in the heap; give them back.
    text = std::string();
    // glibc's malloc_trim hands free heap memory at the top and in free pages back to the system.
    malloc_trim(0);
    return true;
}

// The categories that list the host's name or any suffix of it after a dot, whole or with a listed
// path that starts the requested file.
CategorySet UrlBlacklist::matches(std::string_view host, std::string_view file) const {
    CategorySet found(categories_.size());
    if (domains_.empty())
        return found;
    // Every suffix that starts after a dot, and the whole host.
    std::size_t start = host.size();
    for (;;) {
        // For "a.b.com" the suffixes come shortest first: "com", "b.com", "a.b.com"; a host
        // without dots gives just itself.
        std::size_t dot = start == 0 ? std::string_view::npos : host.rfind('.', start - 1);
        std::size_t from = dot == std::string_view::npos ? 0 : dot + 1;
        std::string_view suffix = host.substr(from);
        if (std::uint32_t slot = find(suffix, name_hash(suffix))) {
            std::size_t index = slot - 1;
            // ORs in the domain's whole-listed categories in one pass over its row.
            found.add_words(&whole_[index * words_]);
            for (std::uint32_t p = domains_[index].paths; p; p = paths_[p - 1].next) {
                const Path &path = paths_[p - 1];
                // A prefix compare ignoring letter case; categories already found are not tested
                // again.
                if (!found.has(path.category) && file.size() >= path.len &&
                    strncasecmp(file.data(), arena_.data() + path.text, path.len) == 0)
                    found.add(path.category);
            }
        }
        if (dot == std::string_view::npos)
            break;
        start = dot;
    }
    return found;
}

// ---- the decision ----------------------------------------------------------------------------------

namespace {

// The first category (in name order) of the entry that lists the request, -1 when none does.
int entry_category(const Urlbl &entry, const UrlBlacklist &list, const CategorySet &listed) {
    // Category indexes follow name order, so the lowest index found is the first name
    // alphabetically.
    int first = -1;
    for (const std::string &name : entry.categories) {
        int c = list.category_index(name);
        if (c >= 0 && listed.has(static_cast<std::size_t>(c)) && (first < 0 || c < first))
            first = c;
    }
    return first;
}

} // namespace

UrlblVerdict urlbl_decide(const UrlblRules &rules, const UrlBlacklist &list, const UrlblRequest &request) {
    UrlblVerdict verdict;
    // Off or bypassed: the default verdict, which blocks nothing.
    if (!rules.enabled || request.bypass)
        return verdict;
    CategorySet listed = list.matches(request.host, request.file);
    // Allow by default with nothing listed would walk the deny list without a match anyway; the
    // early return skips the profile tests. Deny by default must go on, since the global policy
    // may block.
    if (listed.empty() && !rules.deny_by_default)
        return verdict; // nothing listed: no block entry can match
    TwoListVerdict<Urlbl> decided =
        twolist_decide(rules.allow, rules.deny, rules.deny_by_default, [&](const Urlbl &entry) {
            if (!entry_applies(entry, *request.ldap_profiles, *request.profiles))
                return false;
            int c = entry_category(entry, list, listed);
            // Set on every entry that matches, so the last match wins: a deny match overridden by
            // an allow match leaves the allow entry's category.
            if (c >= 0)
                verdict.category = c;
            return c >= 0;
        });
    if (!decided.allowed)
        verdict.block = decided.entry ? decided.entry : &rules.global_policy;
    return verdict;
}

// Like twolist_template, but the fallback page is "blacklisted".
const std::string &urlbl_template(const UrlblRules &rules, const Urlbl &entry) {
    static const std::string blacklisted = "blacklisted";
    if (!entry.templ.empty())
        return entry.templ;
    return rules.templ.empty() ? blacklisted : rules.templ;
}

// ---- the section -----------------------------------------------------------------------------------

const FieldLayout URLBLSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "mode", FIELD_BOOL},
    {2, "directory", FIELD_STRING},
    {3, "template", FIELD_STRING},
};

// update() reads fields 4 and 5 by position, so this order must stay as it is.
const FieldLayout URLBLSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING},
    {2, "ldapprofiles", FIELD_STRING_LIST}, {3, "profiles", FIELD_STRING_LIST},
    {4, "categories", FIELD_STRING_LIST},   {5, "template", FIELD_STRING},
};

std::span<const FieldLayout> URLBLSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> URLBLSection::entry_layout() {
    return ENTRY;
}

URLBLSection *urlbl_section = nullptr;

// Both pointers start as empty objects, never null, so requests and the page work before the first
// update() and load().
URLBLSection::URLBLSection()
    : Section("urlblacklist", LOCK_RW), rules_(std::make_shared<const UrlblRules>()),
      list_(std::make_shared<const UrlBlacklist>()) {
    layout_require(GLOBALS, ENTRY);
    // twolist_rules_build takes subsection 0 as the allow list and 1 as the deny list.
    if (subsections.size() != 2) {
        putlog(LOG_ERROR, "section.xml, section urlblacklist: the allow list and then the block list must be "
                          "declared, with the same fields");
        fatal_assertion(kModule, __LINE__, "URLBLSection");
    }
    layout_require_entries(1, ENTRY);
    processors.Add(urlbl_reqcheck, processor_kind::reqcheck);
    interface_page_add("/urlbl", interface_page_urlbl, "URL blacklist");
}

// twolist_rules_build puts global 2 into templ; the lines after the copy set directory and
// template from their own fields.
void URLBLSection::update() {
    auto rules = std::make_shared<UrlblRules>();
    std::shared_ptr<TwoListRules<Urlbl>> lists =
        twolist_rules_build<Urlbl>(*this, [](const Item &item, const std::string &) {
            Urlbl u;
            entry_head_read(u, item.fields);
            u.categories = item.fields[4].strings;
            u.templ = item.fields[5].text;
            return u;
        });
    // Copies only the two-list part; UrlblRules' own fields are set below.
    static_cast<TwoListRules<Urlbl> &>(*rules) = std::move(*lists);
    // Global 2 is the directory here, not the block page.
    rules->directory = globals[2].text;
    rules->templ = globals[3].text;
    // Stored before the rules are replaced; check() tests this flag without a lock.
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

void URLBLSection::load() {
    std::shared_ptr<const UrlblRules> rules = rules_get();
    const std::string &directory = rules->directory;
    struct stat st {};
    // Skips only when off and the directory is missing; a missing directory while on goes on, logs
    // an error and installs an empty list.
    if (!rules->enabled && stat(directory.c_str(), &st) != 0) {
        // As shipped: off, and no lists yet. Not worth an error line at every start.
        putlog(LOG_URLBL, "off, and %s does not exist: no lists read", directory.c_str());
        return;
    }
    auto started = std::chrono::steady_clock::now();
    auto list = std::make_shared<UrlBlacklist>();
    // Read without the lock: requests go on with the lists they have until the new ones are whole.
    list->load_directory(directory);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    putlog(LOG_URLBL, "loaded %zu categories", list->categories().size());
    putlog(LOG_URLBL, "%zu domains, %zu paths in %lld ms", list->domain_count(), list->path_count(),
           static_cast<long long>(ms.count()));
    // The lock is held only for the pointer swap; the old list lives until the last snapshot
    // holding it is released.
    write_lock();
    list_ = std::move(list);
    unlock();
}

std::shared_ptr<const UrlblRules> URLBLSection::rules_get() {
    return atomic_read(&rules_);
}

std::shared_ptr<const UrlBlacklist> URLBLSection::list_get() {
    return atomic_read(&list_);
}

namespace {

// check() on given lists: the entry that blocks, pointing into `rules`, or null. A match (even one
// that lets the request through) names its category on the page (CATEGORY), in the record and, when
// `category` is given, there (pointing into `list`).
const Urlbl *urlbl_check(CONNECTION_T *c, const UrlblRules &rules, const UrlBlacklist &list,
                         const std::string **category = nullptr) {
    // A missing file part becomes the empty string, and the connection's bypass bit switches the
    // filter off for this request.
    UrlblRequest request{&c->ldap_profiles, &c->profiles, profile_host(c->request->host),
                         c->request->file ? c->request->file : "", (c->bypass & BYPASS_URLBL) != 0};
    UrlblVerdict verdict = urlbl_decide(rules, list, request);
    // Recorded even when an allow entry lets the request through.
    if (verdict.category >= 0) {
        const std::string &matched = list.categories()[static_cast<std::size_t>(verdict.category)];
        c->variables["CATEGORY"] = matched;
        c->log.filter_name = "urlbl";
        c->log.filtering_reason = matched;
        if (category)
            *category = &matched;
        putlog(LOG_URLBL, "[IP:%s] match found in %s category", c->client_ip.c_str(), matched.c_str());
    }
    return verdict.block;
}

} // namespace

// Both pointers under one read lock, so a request never pairs rules with a list from a different
// moment.
void URLBLSection::snapshot(std::shared_ptr<const UrlblRules> *rules, std::shared_ptr<const UrlBlacklist> *list) {
    read_lock();
    *rules = rules_;
    *list = list_;
    unlock();
}

std::shared_ptr<const Urlbl> URLBLSection::check(CONNECTION_T *c) {
    if (!enabled_.load(std::memory_order_relaxed) || !c->request)
        return nullptr;
    std::shared_ptr<const UrlblRules> rules;
    std::shared_ptr<const UrlBlacklist> list;
    snapshot(&rules, &list);
    const Urlbl *entry = urlbl_check(c, *rules, *list);
    // An aliasing pointer: it points at the entry and keeps the whole rules object alive.
    return entry ? std::shared_ptr<const Urlbl>(rules, entry) : nullptr;
}

bool URLBLSection::check_and_block(CONNECTION_T *c) {
    const HEADER *r = c->request;
    // A request without a host, or with an empty one, is never blocked here.
    if (!enabled_.load(std::memory_order_relaxed) || !r || !r->host || !r->host[0])
        return false;
    std::shared_ptr<const UrlblRules> rules;
    std::shared_ptr<const UrlBlacklist> list;
    snapshot(&rules, &list);
    const std::string *category = nullptr;
    const Urlbl *entry = urlbl_check(c, *rules, *list, &category);
    if (!entry)
        return false;
    putlog(LOG_URLBL, "[IP:%s] blocked %s%s", c->client_ip.c_str(), r->host, r->file ? r->file : "");
    // The match recorded its category; a block by the global policy matched none and names no filter.
    answer_block(c, {urlbl_template(*rules, *entry).c_str(), "The page is blacklisted.",
                     category ? "URL BlackList" : nullptr, nullptr, nullptr, nullptr});
    return true;
}

int urlbl_reqcheck(CONNECTION_T *c, Filebuf *) {
    // Requests for the interface itself are never filtered; 1 tells the processor chain the
    // request was blocked.
    if (!urlbl_section || (c->flags & CONN_INTERFACE))
        return 0;
    return urlbl_section->check_and_block(c) ? 1 : 0;
}

// ---- the page --------------------------------------------------------------------------------------

void urlbl_search_page(std::string &page, const UrlBlacklist &list, const CGIMap &args) {
    bool shown = args.get("show") == "true";
    const std::vector<std::string> &categories = list.categories();
    page += "<table class=\"bigdialog\">\n<form action=\"urlbl\" method=\"POST\">\n"
            "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Search URL blacklist</td></tr>\n"
            "<tr><td colspan=\"2\"><table class=\"checklist\"><tr>";
    for (std::size_t i = 0; i < categories.size(); i++) {
        if (i > 0 && i % 8 == 0)
            page += "</tr>\n<tr>";
        page += "<td><input type=\"checkbox\" name=\"";
        html_append(page, categories[i]);
        // Before the first search every box is checked; after one, only the boxes that were sent.
        page += !shown || !args.get(categories[i]).empty() ? "\" checked></td><td>" : "\"></td><td>";
        html_append(page, categories[i]);
        page += "</td>";
    }
    page += "</tr></table></td></tr>\n";
    for (const char *field : {"domain", "file"}) {
        page += std::strcmp(field, "domain") == 0 ? "<tr><td>Domain</td>" : "<tr><td>File</td>";
        page += "<td><input type=\"text\" name=\"";
        page += field;
        page += "\" value=\"";
        html_append(page, args.get(field));
        page += "\" size=\"80\"></td></tr>\n";
    }
    page += "<input type=\"hidden\" name=\"show\" value=\"true\">\n"
            "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Search\"></td></tr>\n</form>\n</table>\n";
    if (!shown)
        return;

    // A pattern that does not compile is logged and treated as absent, so everything is shown.
    std::shared_ptr<const Regex> domain_pattern = condition_compile(args.get("domain"), "URL blacklist page, domain");
    std::shared_ptr<const Regex> file_pattern = condition_compile(args.get("file"), "URL blacklist page, file");
    page += "<table class=\"list\">\n<tr class=\"listhead\"><td>Category</td><td>Domain</td><td>Path</td></tr>\n";
    std::size_t rows = 0;
    bool more = false;
    // Rows of domains listed whole show "/" as their path, so the file pattern is tested against
    // "/" once for all of them.
    bool root_shown = !file_pattern || file_pattern->matches("/");
    for (std::size_t c = 0; c < categories.size() && !more; c++) {
        if (args.get(categories[c]).empty())
            continue;
        std::string_view last_domain;
        bool domain_ok = false;
        list.walk(c, [&](std::string_view domain, std::string_view path) {
            // Compared by address, so the domain pattern runs once per run of rows with the same
            // domain view rather than once per row.
            if (domain.data() != last_domain.data()) {
                last_domain = domain;
                domain_ok = !domain_pattern || domain_pattern->matches(domain);
            }
            if (!domain_ok || (path.empty() ? !root_shown : file_pattern && !file_pattern->matches(path)))
                return true;
            // Setting `more` and returning false ends both the walk and the loop over the
            // categories.
            if (rows == URLBL_PAGE_ROWS) {
                more = true;
                return false;
            }
            page += rows % 2 == 0 ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
            html_append(page, categories[c]);
            page += "</td><td>";
            html_append(page, domain);
            page += "</td><td>";
            html_append(page, path.empty() ? std::string_view("/") : path);
            page += "</td></tr>\n";
            rows++;
            return true;
        });
    }
    if (more)
        page += "<tr><td colspan=\"3\">More than " + std::to_string(URLBL_PAGE_ROWS) +
                " rows match: only the first " + std::to_string(URLBL_PAGE_ROWS) +
                " are shown. Narrow the search to see the others.</td></tr>\n";
    page += "</table>\n";
}

// Nothing is drawn before the section exists.
void interface_page_urlbl(std::string &page, const CGIMap &args, CONNECTION_T *) {
    if (urlbl_section)
        urlbl_search_page(page, *urlbl_section->list_get(), args);
}
