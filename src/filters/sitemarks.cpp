/*
 * Maps a site to category scores and adjusts a request's profiles by them. Scores come from a DNS
 * MX query on the site's name under a configured zone: an exchange named after a category puts its
 * preference into that category's slot. Results are kept in SmCache, a bucket table of chained
 * records behind a reader-writer lock and capped at a record count. A background thread fills the
 * cache from hint files and the previous dump, reads a feed of site names, and then rewrites the
 * dump every minute when records were added. During a request, the profile steps look the host up
 * once and apply an entry's add and remove lists when a category score falls in its range.
 */
#include "filters/sitemarks.h"

#include "admin/cgi.h"
#include "admin/formtoken.h"
#include "admin/interface.h"
#include "config/profilematch.h"
#include "http/header.h"
#include "net/descriptors.h"
#include "net/dnsmx.h"
#include "pipeline/profiles.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// ---- categories --------------------------------------------------------------------------------

const char *const SM_CATEGORY_NAME[SM_CATEGORY_NAMES] = {
    "ads",      "adult",  "adult_education", "arts",        "chat",     "drugs",            "education",
    "fileshare", "finance", "gambling",      "games",       "government", "hacking",        "hate",
    "highrisk", "housekeeping", "instantmessaging", "jobs", "leisure",  "mail",             "multimedia",
    "news",     "porn",   "proxy",           "searchengines", "shopping", "social",         "sports",
    "systemutils", "travel", "business",
};

// A case-insensitive linear search over the category names. It returns -1 for an unknown name, and
// update() adds -2 for an empty one.
int category_index(std::string_view name) {
    for (int i = 0; i < SM_CATEGORY_NAMES; i++)
        if (equals_nocase(name, SM_CATEGORY_NAME[i]))
            return i;
    return -1;
}

// Upper-casing each byte makes names that differ only in case land in the same bucket, which
// find() and purge() rely on since they compare without case. For example, size 10 and name "a"
// give c = 65, sum = 10 + 1300 + 4 + 16 = 1330, and bucket 0. The unsigned sum may wrap, which
// only changes the remainder deterministically. An empty name or a zero size maps to bucket 0.
unsigned sm_cache_key(unsigned size, std::string_view name) {
    if (name.empty() || size == 0)
        return 0;
    std::uint32_t sum = 0;
    for (char ch : name) {
        std::uint32_t c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(ch)));
        sum += size + c * 20 + (c >> 4) + (c >> 2);
    }
    return sum % size;
}

// ---- the DNS answer --------------------------------------------------------------------------------

int getmx(CategoryScores *scores, const char *name, std::string *problem) {
    // Zeroing first means categories with no MX record, and failed queries, read as score 0.
    scores->fill(0);
    std::vector<MxRecord> records;
    if (!dns_mx_query(name, &records, problem))
        return 0;
    int found = 0;
    for (const MxRecord &mx : records) {
        // The whole exchange name is compared with the category names. An exchange "ads" with
        // preference 20 sets slot 0 to 20, and any other exchange is ignored.
        int slot = category_index(mx.exchange);
        if (slot < 0)
            continue;
        (*scores)[static_cast<std::size_t>(slot)] = mx.preference;
        found++;
    }
    // Counts every record that named a category; a repeated exchange counts again and its last
    // preference wins. A result of 0 makes sm_cache_search treat the site as unknown.
    return found;
}

// ---- the files' records ------------------------------------------------------------------------------

bool sitemarks_record_parse(std::string_view line, std::string *name, CategoryScores *scores) {
    // Strips any run of trailing line ends, so both "\n" and "\r\n" files parse.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    // The name must be non-empty, at most SM_NAME_MAX bytes, and end at the first tab. A line with
    // no tab is rejected, including the empty first line sitemarks_record_write produces.
    if (tab == 0 || tab == std::string_view::npos || tab > SM_NAME_MAX)
        return false;
    std::string_view site = line.substr(0, tab);
    for (char ch : site)
        if (std::isspace(static_cast<unsigned char>(ch)) || ch == '\0')
            return false;
    const char *p = line.data() + tab + 1;
    const char *end = line.data() + line.size();
    CategoryScores parsed{};
    // Exactly CATEGORY_SLOTS integers separated by single commas. from_chars accepts a leading '-'
    // but no '+' and no spaces, and too few numbers reject the line.
    for (int i = 0; i < CATEGORY_SLOTS; i++) {
        if (i > 0) {
            if (p == end || *p != ',')
                return false;
            ++p;
        }
        int value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p)
            return false;
        parsed[static_cast<std::size_t>(i)] = value;
        p = next;
    }
    // Only trailing whitespace may follow the last number; any other byte, such as an extra ",5",
    // rejects the line.
    while (p != end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (p != end)
        return false;
    // The outputs are written only on success, so a rejected line leaves the previous record in
    // place.
    name->assign(site);
    *scores = parsed;
    return true;
}

// Puts the newline before each record, so a dump starts with an empty line and ends without one.
// The parser rejects that empty line.
void sitemarks_record_write(std::string &out, std::string_view name, const CategoryScores &scores) {
    out += '\n';
    out.append(name);
    out += '\t';
    // Sixteen bytes hold any int in decimal, sign included.
    char number[16];
    for (int i = 0; i < CATEGORY_SLOTS; i++) {
        if (i > 0)
            out += ',';
        auto [end, ec] = std::to_chars(number, number + sizeof number, scores[static_cast<std::size_t>(i)]);
        out.append(number, end);
    }
}

// ---- the site cache -----------------------------------------------------------------------------

struct SmCache::Record {
    Record *next = nullptr;
    CategoryScores scores{};
    std::string name;
};

// At least one bucket, so buckets_[0] always exists for the key of an empty name.
SmCache::SmCache(int size, std::size_t max_records)
    : buckets_(static_cast<std::size_t>(std::max(size, 1)), nullptr), max_records_(max_records) {}

SmCache::~SmCache() {
    for (Record *head : buckets_)
        while (head) {
            Record *next = head->next;
            delete head;
            head = next;
        }
}

// Takes the shared lock, so lookups run in parallel and wait only for add, purge, and dumped.
bool SmCache::find(std::string_view name, CategoryScores *scores) const {
    std::shared_lock lock(lock_);
    for (const Record *r = buckets_[sm_cache_key(static_cast<unsigned>(buckets_.size()), name)]; r; r = r->next)
        if (equals_nocase(r->name, name)) {
            *scores = r->scores;
            return true;
        }
    return false;
}

// The record is allocated before locking and freed after unlocking, which keeps the exclusive
// section short. At the cap the record is dropped and false is returned.
bool SmCache::add(std::string_view name, const CategoryScores &scores) {
    Record *record = new Record;
    record->scores = scores;
    record->name.assign(name);
    std::unique_lock lock(lock_);
    if (records_ >= max_records_) {
        lock.unlock();
        delete record;
        return false;
    }
    // Appended at the chain's tail; the name is not checked against existing records.
    Record **link = &buckets_[sm_cache_key(static_cast<unsigned>(buckets_.size()), name)];
    while (*link)
        link = &(*link)->next;
    *link = record;
    records_++;
    // new_records_ counts additions not yet written to the dump, and dumped() lowers it.
    new_records_++;
    return true;
}

// Unlinks the first record with that name, compared without case, and deletes it outside the lock.
// Returns whether one was found.
bool SmCache::purge(std::string_view name) {
    Record *gone = nullptr;
    {
        std::unique_lock lock(lock_);
        for (Record **link = &buckets_[sm_cache_key(static_cast<unsigned>(buckets_.size()), name)]; *link;
             link = &(*link)->next)
            if (equals_nocase((*link)->name, name)) {
                gone = *link;
                *link = gone->next;
                records_--;
                break;
            }
    }
    delete gone;
    return gone != nullptr;
}

std::size_t SmCache::records() const {
    std::shared_lock lock(lock_);
    return records_;
}

std::size_t SmCache::new_records() const {
    std::shared_lock lock(lock_);
    return new_records_;
}

// Appends every record in buckets [from, to); `to` is clipped to the bucket count and a negative
// `from` starts at 0. Returns the records written.
std::size_t SmCache::serialize(int from, int to, std::string &out) const {
    std::shared_lock lock(lock_);
    std::size_t written = 0;
    to = std::min(to, static_cast<int>(buckets_.size()));
    for (int b = std::max(from, 0); b < to; b++)
        for (const Record *r = buckets_[static_cast<std::size_t>(b)]; r; r = r->next) {
            sitemarks_record_write(out, r->name, r->scores);
            written++;
        }
    return written;
}

// Subtracts the count read before a dump, so records added while the file was written stay
// pending. The min keeps the counter from wrapping below 0.
void SmCache::dumped(std::size_t count) {
    std::unique_lock lock(lock_);
    new_records_ -= std::min(count, new_records_);
}

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout SITEMARKS_Section::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "hints_directory", FIELD_STRING},
    {2, "zone", FIELD_STRING},
};

// update() reads these fields as f[0] to f[8] in this order.
const FieldLayout SITEMARKS_Section::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},           {1, "comment", FIELD_STRING},        {2, "log", FIELD_BOOL},
    {3, "ldapprofiles", FIELD_STRING_LIST}, {4, "profiles", FIELD_STRING_LIST}, {5, "categories", FIELD_STRING_LIST},
    {6, "score", FIELD_STRING},           {7, "addprofiles", FIELD_STRING_LIST}, {8, "removeprofiles", FIELD_STRING_LIST},
};

std::span<const FieldLayout> SITEMARKS_Section::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> SITEMARKS_Section::entry_layout() {
    return ENTRY;
}

SITEMARKS_Section *sitemarks_section = nullptr;

// Besides the cache, the constructor makes sitemarks_second the profile category step and adds the
// /sitemark page.
SITEMARKS_Section::SITEMARKS_Section()
    : Section("Sitemarks", LOCK_RW), rules_(std::make_shared<const SitemarksRules>()), cache_(SM_CACHE_BUCKETS) {
    layout_require(GLOBALS, ENTRY);
    putlog(LOG_DEBUG | LOG_PROFILES, "Sitemarks: cache initialized for %d records and is ready to use",
           SM_CACHE_BUCKETS);
    putlog(LOG_DEBUG | LOG_PROFILES, "Sitemarks: Allocated %d Memory for cached records", SM_CACHE_BUCKETS * 4);
    profiles_category_step_set(sitemarks_second);
    interface_page_add("/sitemark", interface_page_sitemark, "Sitemarks");
}

// Leading and trailing dots are trimmed from the zone, so ".cat.example." becomes "cat.example".
// Entries are typed only while the section is enabled, and a disabled section publishes an empty
// list.
void SITEMARKS_Section::update() {
    auto rules = std::make_shared<SitemarksRules>();
    rules->enabled = globals[0].value != 0;
    rules->hints_directory = globals[1].text;
    rules->zone = globals[2].text;
    while (!rules->zone.empty() && rules->zone.front() == '.')
        rules->zone.erase(0, 1);
    while (!rules->zone.empty() && rules->zone.back() == '.')
        rules->zone.pop_back();
    if (rules->enabled)
        for (const Item &item : subsections[0].items) {
            const FieldVector &f = item.fields;
            Sitemark s;
            s.enabled = f[0].value != 0;
            s.comment = f[1].text;
            s.log = f[2].value != 0;
            s.ldap_profiles = profile_ldap_list(f[3].strings);
            s.profiles = f[4].strings;
            for (const std::string &name : f[5].strings)
                s.categories.push_back(name.empty() ? -2 : category_index(name));
            s.score = f[6].text;
            // The last '-' splits the range: "10-50" gives 10 to 50, "30" gives 30 to 30, and
            // "-5-10" gives -5 to 10. atoi reads a non-numeric part as 0.
            std::size_t dash = s.score.rfind('-');
            if (dash == std::string::npos) {
                s.low = s.high = std::atoi(s.score.c_str());
            } else {
                s.low = std::atoi(s.score.substr(0, dash).c_str());
                s.high = std::atoi(s.score.c_str() + dash + 1);
            }
            s.addprofiles = f[7].strings;
            s.removeprofiles = f[8].strings;
            rules->entries.push_back(std::move(s));
        }
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const SitemarksRules> SITEMARKS_Section::rules_get() {
    return atomic_read(&rules_);
}

// exchange() lets only the first failed addition log the full-cache warning.
bool SITEMARKS_Section::update_sm_cache(std::string_view name, const CategoryScores &scores) {
    if (cache_.add(name, scores))
        return true;
    if (!full_logged_.exchange(true))
        putlog(LOG_WARNING | LOG_PROFILES,
               "Sitemarks: the site cache holds %zu sites, its limit: further sites are asked but not kept",
               SM_CACHE_RECORDS_MAX);
    return false;
}

// A cache miss asks DNS for "site.zone". With no zone, or a name longer than SM_QUERY_MAX, the
// name stays empty and the lookup counts as failed. Failures are not cached, so a later call asks
// again.
bool SITEMARKS_Section::sm_cache_search(std::string_view site, CategoryScores *scores) {
    if (site.empty())
        return false;
    if (cache_.find(site, scores))
        return true;
    std::shared_ptr<const SitemarksRules> rules = rules_get();
    std::string name;
    if (!rules->zone.empty() && site.size() + 1 + rules->zone.size() <= SM_QUERY_MAX) {
        name.reserve(site.size() + 1 + rules->zone.size());
        name.append(site).append(1, '.').append(rules->zone);
    }
    std::string problem;
    int found = name.empty() ? 0 : getmx(scores, name.c_str(), &problem);
    if (found <= 0) {
        // Log lines escape control bytes themselves.
        if (!problem.empty())
            putlog(LOG_ERROR | LOG_PROFILES, "Sitemarks: %s: %s", name.c_str(), problem.c_str());
        putlog(LOG_ERROR, "Sitemarks: failed to lookup site: %.*s", static_cast<int>(site.size()), site.data());
        return false;
    }
    // Returns true even when the cache is full and the scores are not kept.
    update_sm_cache(site, *scores);
    putlog(LOG_DEBUG | LOG_PROFILES, "sitemarks: cache[%zu]: Added :%.*s", cache_.records(),
           static_cast<int>(site.size()), site.data());
    return true;
}

// On a failed lookup c->categories keeps what it held and 0 is returned.
int SITEMARKS_Section::store_sitemarks(CONNECTION_T *c) {
    CategoryScores scores;
    if (!sm_cache_search(profile_host(c->request->host), &scores))
        return 0;
    c->categories = scores;
    return 1;
}

// Pass 0 takes only entries with no profile conditions at all. Pass 1 takes entries whose LDAP and
// plain profile lists both match the connection's, as profile_find judges them.
void SITEMARKS_Section::check_profiles(CONNECTION_T *c, int pass) {
    std::shared_ptr<const SitemarksRules> rules = rules_get();
    if (!rules->enabled)
        return;
    const char *host = c->request && c->request->host ? c->request->host : "";
    for (const Sitemark &s : rules->entries) {
        if (!s.enabled)
            continue;
        if (pass == 0 ? !(s.ldap_profiles.empty() && s.profiles.empty())
                      : !(profile_find(c->ldap_profiles, s.ldap_profiles) && profile_find(c->profiles, s.profiles)))
            continue;
        if (s.categories.empty()) {
            if (s.log)
                putlog(LOG_ERROR, "sitemarks: [IP:%s] malformed entry: category not specified.", c->client_ip.c_str());
            continue;
        }
        if (s.score.empty()) {
            if (s.log)
                putlog(LOG_ERROR, "sitemarks: [IP:%s] malformed entry: score range not specified.",
                       c->client_ip.c_str());
            continue;
        }
        // The first listed category whose score lies in the range triggers the add and remove
        // lists, then the break ends that entry. Later categories are not tried.
        for (int slot : s.categories) {
            if (slot == -2) {
                // The line reads as administrators' log filters have always matched it.
                if (s.log)
                    putlog(LOG_ERROR, "sitemarks: [IP:%s] malformed specification of category", c->client_ip.c_str());
                continue;
            }
            if (slot < 0)
                continue;
            // For example, a range of 10-50 with a score of 30 applies. An unknown site scores 0,
            // so it applies only when low is 0 or below.
            int score = c->categories[static_cast<std::size_t>(slot)];
            if (score < s.low || score > s.high)
                continue;
            // Works on a copy: names already present or empty are not added again, and a removal
            // erases every equal name.
            std::vector<std::string> names = c->profiles.items();
            char label[1100];
            for (const std::string &name : s.addprofiles) {
                if (name.empty() || std::find(names.begin(), names.end(), name) != names.end())
                    continue;
                names.push_back(name);
                if (s.log) {
                    std::snprintf(label, sizeof label, "Sitemarks: host:%.1000s Added: ", host);
                    StringList::show_p(label, name.c_str());
                }
            }
            for (const std::string &name : s.removeprofiles) {
                if (s.log) {
                    std::snprintf(label, sizeof label, "Sitemarks: host:%.1000s Removed: ", host);
                    StringList::show_p(label, name.c_str());
                }
                std::erase(names, name);
            }
            // An unchanged list keeps its storage, so what was matched against it stays valid.
            if (names != c->profiles.items())
                c->profiles = StringList(std::move(names));
            break;
        }
    }
}

// ---- the request's steps -------------------------------------------------------------------------

namespace {

int sitemarks_step(CONNECTION_T *c, int pass) {
    SITEMARKS_Section *s = sitemarks_section;
    const HEADER *r = c->request;
    // Interface connections and requests with no host are left untouched. The return is always 0.
    if (!s || !s->is_enabled() || !r || !r->host || !r->host[0] || (c->flags & CONN_INTERFACE))
        return 0;
    // One look-up per request, not one per pass: a site the service does not know would otherwise
    // be asked again at every profile pass of the request.
    if (!(c->flags & CONN_CATEGORIES_ASKED)) {
        // The flag is set before the lookup, so a site that fails in pass 0 is not asked again in
        // pass 1.
        c->flags |= CONN_CATEGORIES_ASKED;
        s->store_sitemarks(c);
    }
    s->check_profiles(c, pass);
    return 0;
}

} // namespace

int sitemarks_first(CONNECTION_T *c) {
    return sitemarks_step(c, 0);
}

int sitemarks_second(CONNECTION_T *c) {
    return sitemarks_step(c, 1);
}

// ---- the files -----------------------------------------------------------------------------------

namespace {

// Longest record line and longest feed line that are still read; longer ones are skipped.
constexpr std::size_t SM_LINE_MAX = 2047;
constexpr std::size_t SM_FEED_LINE_MAX = 4095;

// Reads a file line by line, each line at most `max` bytes (a longer one is skipped whole), and
// hands each to `line`; stops when `line` returns false. False when the file cannot be opened.
template <class Line> bool lines_read(const std::string &path, std::size_t max, Line &&line) {
    // Opened with "re" so the descriptor closes on exec. A line may span several fgets chunks and
    // is joined in text. Beyond max plus two bytes (room for "\r\n") it stops being kept and is
    // dropped whole once it ends. A last line without a newline is still delivered at end of file.
    std::FILE *file = s_fopen(path.c_str(), "re");
    if (!file)
        return false;
    std::string text;
    bool overlong = false;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, file)) {
        std::size_t n = std::strlen(chunk);
        bool ended = n > 0 && chunk[n - 1] == '\n';
        if (!overlong)
            text.append(chunk, n);
        if (text.size() > max + 2)
            overlong = true;
        if (!ended && !std::feof(file))
            continue;
        bool go_on = overlong || line(std::string_view(text));
        text.clear();
        overlong = false;
        if (!go_on)
            break;
    }
    std::fclose(file);
    return true;
}

// Only the part after the last dot counts, so "x.sitemarks.bak" is skipped. A file named
// ".sitemarks" itself passes.
bool ends_with_sitemarks(const char *name) {
    const char *dot = std::strrchr(name, '.');
    return dot && std::strcmp(dot, ".sitemarks") == 0;
}

// Creates the directory and its missing parents, each with mode 0755.
bool create_recursive_directory(const std::string &path) {
    // Calls mkdir on each prefix that ends before a '/' and on the full path; EEXIST counts as
    // success. "/var/sm" gives "/var" and then "/var/sm", and i starts at 1 so the root itself is
    // never created.
    for (std::size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            int err = errno;
            putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", err, strerror(err),
                   "create_recursive_directory", part.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

// Hint files load in sorted name order and the dump last. When the cache fills, the current file
// stops there, but each remaining file still gets its first addition tried. Lines that do not
// parse are skipped.
void SITEMARKS_Section::sitemark_filetocache_insert() {
    std::shared_ptr<const SitemarksRules> rules = rules_get();
    if (!rules->enabled || rules->hints_directory.empty())
        return;
    const std::string &directory = rules->hints_directory;
    DIR *dir = s_opendir(directory.c_str());
    if (!dir) {
        putlog(LOG_ERROR, "Sitemarks: hints directory: %s, does not exist", directory.c_str());
        return;
    }
    std::vector<std::string> files;
    while (struct dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && ends_with_sitemarks(e->d_name))
            files.push_back(directory + "/" + e->d_name);
    closedir(dir);
    std::sort(files.begin(), files.end());

    auto load = [this](const std::string &path) -> int {
        int added = 0;
        std::string name;
        CategoryScores scores;
        bool read = lines_read(path, SM_LINE_MAX, [&](std::string_view line) {
            if (!sitemarks_record_parse(line, &name, &scores))
                return true;
            if (!update_sm_cache(name, scores))
                return false; // full
            added++;
            return true;
        });
        // -1 means only that the file could not be opened; a file that was partly read still
        // reports its count.
        return read ? added : -1;
    };
    for (const std::string &path : files) {
        int added = load(path);
        if (added < 0) {
            int err = errno;
            putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", err, strerror(err),
                   "sitemark_filetocache_insert", path.c_str());
            continue;
        }
        putlog(LOG_DEBUG | LOG_PROFILES, "Sitemarks: read from %s, records: %d", path.c_str(), added);
    }
    std::string dump = directory + "/sitemarks.cache";
    int added = load(dump);
    if (added < 0) {
        int err = errno;
        putlog(LOG_WARNING | LOG_PROFILES, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", err,
               strerror(err), "sitemark_filetocache_insert", dump.c_str());
        return;
    }
    putlog(LOG_DEBUG | LOG_PROFILES, "Sitemarks: read from %s, records: %d", dump.c_str(), added);
}

// Each feed line is one site name, cut at its line end and at SM_QUERY_MAX bytes. Looking each one
// up fills the cache from DNS. The count includes empty lines but not skipped overlong ones, and
// the file is removed only after it was read.
void SITEMARKS_Section::get_access_log_url() {
    std::string path = smfeed;
    int lines = 0;
    bool read = lines_read(path, SM_FEED_LINE_MAX, [&](std::string_view line) {
        lines++;
        std::size_t end = line.find_first_of("\r\n");
        if (end != std::string_view::npos)
            line = line.substr(0, end);
        if (line.size() > SM_QUERY_MAX)
            line = line.substr(0, SM_QUERY_MAX);
        if (!line.empty()) {
            CategoryScores scores;
            sm_cache_search(line, &scores);
        }
        return true;
    });
    if (!read) {
        int err = errno;
        putlog(LOG_DEBUG, "[system: open_2:%d:%s], in %s, failed to open smfeed: %s", err, strerror(err),
               "get_access_log_url", path.c_str());
        return;
    }
    putlog(LOG_DEBUG, "Sitemarks: read from smfeed:%s, records: %d", path.c_str(), lines);
    unlink(path.c_str());
}

// Writes the whole cache to "sitemarks.cache.new", syncs it, and renames it over the old dump. The
// pending count is read before writing, so records added meanwhile are kept for the next dump.
void SITEMARKS_Section::sitemark_dnstofile_insert() {
    std::shared_ptr<const SitemarksRules> rules = rules_get();
    if (!rules->enabled || rules->hints_directory.empty())
        return;
    std::string path = rules->hints_directory + "/sitemarks.cache";
    std::string fresh = path + ".new";
    if (!create_recursive_directory(rules->hints_directory)) {
        putlog(LOG_WARNING | LOG_PROFILES, "sitemarks: failed to create the hints directory");
        return;
    }
    std::size_t pending = cache_.new_records();
    if (pending == 0)
        return; // nothing was added since the last dump
    int fd = s_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_PROFILES, "Sitemarks: failed to create %s", fresh.c_str());
        return;
    }
    // A slice of buckets at a time: lookups and additions wait only while a slice is copied, never
    // while the disk writes.
    constexpr int SLICE = 256;
    std::string text;
    bool failed = false;
    for (int from = 0; from < cache_.size() && !failed; from += SLICE) {
        text.clear();
        cache_.serialize(from, from + SLICE, text);
        for (std::size_t done = 0; done < text.size();) {
            // Loops over short writes and retries on EINTR. A zero-byte write counts as a failure,
            // as an error does.
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (failed || fsync(fd) != 0) {
        int err = errno;
        close(fd);
        unlink(fresh.c_str());
        putlog(LOG_ERROR | LOG_PROFILES, "Sitemarks: failed to write %s: %s", fresh.c_str(), strerror(err));
        return;
    }
    close(fd);
    // The rename replaces the old dump in one step: a crash leaves the old file or the new one.
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        putlog(LOG_ERROR | LOG_PROFILES, "Sitemarks: failed to move %s -> %s", fresh.c_str(), path.c_str());
        return;
    }
    // Only after the rename succeeds are the written records counted as dumped; any earlier
    // failure leaves them pending.
    cache_.dumped(pending);
}

void sitemarks_dump() {
    if (sitemarks_section)
        sitemarks_section->sitemark_dnstofile_insert();
}

// Polls every 10 seconds until the section exists and is enabled. The files are then loaded once,
// and afterwards the dump is attempted every 60 seconds while the section is enabled.
void *sitemarks_cachedump(void *) {
    while (!sitemarks_section || !sitemarks_section->is_enabled())
        sleep(10);
    sitemarks_section->sitemark_filetocache_insert();
    sitemarks_section->get_access_log_url();
    for (;;) {
        if (sitemarks_section->is_enabled())
            sitemarks_section->sitemark_dnstofile_insert();
        sleep(60);
    }
    return nullptr;
}

// ---- the page ------------------------------------------------------------------------------------

namespace {

// Sixteen category columns per row. The second row adds an empty cell after its fifteen names to
// line up with the sixteen scores below it.
const char SM_TITLES_FIRST[] =
    "<td><b>Category</b></td><td>Ads</td><td>Adult</td><td>Adult Education</td><td>Arts</td><td>Chat</td>"
    "<td>Drugs</td><td>Education</td><td>Fileshare</td><td>Finance</td><td>Gambling</td><td>Games</td>"
    "<td>Government</td><td>Hacking</td><td>Hate</td><td>Highrisk</td><td>Housekeeping</td></tr>";
const char SM_TITLES_SECOND[] =
    "<td><b>Category</b></td><td>Instantmessaging</td><td>Jobs</td><td>Leisure</td><td>Mail</td>"
    "<td>Multimedia</td><td>News</td><td>Porn</td><td>Proxy</td><td>Searchengines</td><td>Shopping</td>"
    "<td>Social</td><td>Sports</td><td>Systemutils</td><td>Travel</td><td>Business</td><td></td></tr>\n";

// Prints the 16 consecutive score slots starting at `from`: 0 for the first table row and 16 for
// the second.
void score_row(std::string &page, const char *row_class, const CategoryScores &scores, int from) {
    page += "<tr class=\"";
    page += row_class;
    page += "\"><td><b>Score</b></td>";
    for (int i = from; i < from + 16; i++) {
        page += "<td>";
        page += std::to_string(scores[static_cast<std::size_t>(i)]);
        page += "</td>";
    }
    page += "</tr>\n";
}

} // namespace

// With no "domain" argument the page shows only the lookup form, carrying the form token.
// Otherwise each comma-separated name is trimmed, empty names are skipped, and the name is shown
// through html_append. Its scores come from the cache or DNS, and a failed lookup shows zeros. Row
// classes alternate from one name to the next.
void interface_page_sitemark(std::string &page, const CGIMap &args, CONNECTION_T *c) {
    SITEMARKS_Section *s = sitemarks_section;
    if (!s)
        return;
    const std::string &domains = args.get("domain");
    if (domains.empty()) {
        page += "<table class=\"bigdialog\">\n"
                "<tr class=\"dialoghead\"><td colspan=\"2\">Hostname</td></tr>\n"
                "<form action=\"sitemark\" method=\"POST\">\n";
        interface_token_field(page, c);
        page += "<tr><td>Enter the comma separated list of domains to identify Sitemark</td><td><input "
                "type=\"text\" name=\"domain\" value=\"\" size=\"125\"></td></tr>\n"
                "<tr><td width=\"10%\">refresh</td><td align=\"center\">Yes: <input type=\"radio\" name=\"refresh\" "
                "value=\"yes\" checked> No: <input type=\"radio\" name=\"refresh\" value=\"no\"></td></tr>\n"
                "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Look up\"></td></tr>\n"
                "</form>\n</table>\n";
        return;
    }
    // A refresh drops what the cache knows: like every change, only from this page's own form.
    bool refresh = args.get("refresh") == "yes";
    // A refresh request that fails the form check only shows a notice; the names are still looked
    // up without purging.
    if (refresh && !interface_may_act(c, args, "/sitemark")) {
        interface_reload_notice(page);
        refresh = false;
    }
    bool odd = true;
    std::string_view rest(domains);
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
            name.remove_prefix(1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.remove_suffix(1);
        if (name.empty())
            continue;
        if (refresh)
            s->sm_cache_purge(name);
        page += "<table class=\"bigdialog\"><tr class=\"listhead\"><td align=\"center\">";
        html_append(page, name);
        page += "</td></tr></table>\n";
        CategoryScores scores{};
        if (!s->sm_cache_search(name, &scores))
            scores.fill(0);
        const char *row_class = odd ? "listodd" : "listeven";
        odd = !odd;
        page += "<table class=\"list\">\n<tr class=\"";
        page += row_class;
        page += "\">";
        page += SM_TITLES_FIRST;
        score_row(page, row_class, scores, 0);
        page += "<tr class=\"";
        page += row_class;
        page += "\">";
        page += SM_TITLES_SECOND;
        score_row(page, row_class, scores, 16);
        page += "</table>\n";
    }
}
