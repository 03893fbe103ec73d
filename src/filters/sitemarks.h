// Category profiles ("Sitemarks"): requests earn profiles from the categories of the site they
// address. A categorisation service publishes in the DNS, for each site, one MX record per category
// of the site under its zone: the exchange is the category's name as one label, the preference its
// score ("example.com.cat.example. MX 80 adult."). Each site is asked once; the answer is kept in
// a site cache in memory and, every minute, in a dump file that the next start reads back.
//
// Rules give profiles when a site's score in one of their categories lies in their range. Every
// other section selects its entries by profiles, so categories steer the whole policy.
#pragma once

#include "config/section.h"
#include "config/values.h"
#include "session/record.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CGIMap;

// The named categories, by slot; slot 31 has no name.
constexpr int SM_CATEGORY_NAMES = 31;
extern const char *const SM_CATEGORY_NAME[SM_CATEGORY_NAMES];
// The slot of a category name (letter case ignored), -1 for a name that is not a category.
int category_index(std::string_view name);

// Buckets of the site cache, and the most sites it keeps: beyond, sites are asked but not kept.
constexpr int SM_CACHE_BUCKETS = 8111;
constexpr std::size_t SM_CACHE_RECORDS_MAX = 1'000'000;
// Longest name asked in the DNS (site, ".", zone), and longest site name a file may give.
constexpr std::size_t SM_QUERY_MAX = 1023;
constexpr std::size_t SM_NAME_MAX = 1024;
// The bucket of a site name: an unsigned 32-bit sum over its bytes c, upper-cased, of
// size + c * 20 + (c >> 4) + (c >> 2), modulo size; an empty name is bucket 0.
unsigned sm_cache_key(unsigned size, std::string_view name);

// Asks the service (an MX query for `name`): each MX record whose exchange is a category's name
// sets that slot to its preference, other slots stay 0. Returns the number of categories found; 0
// with `problem` set when the answer was unreadable or too long, 0 with `problem` empty when there
// is no answer.
int getmx(CategoryScores *scores, const char *name, std::string *problem);

// One line of a hint file or of the dump: the site name (at most SM_NAME_MAX non-blank
// characters), a tab, and 32 decimal integers separated by commas; a line end (LF or CRLF) may
// follow. False for anything else.
bool sitemarks_record_parse(std::string_view line, std::string *name, CategoryScores *scores);
// Appends one record in the dump format: a line feed, the name, a tab and the 32 scores.
void sitemarks_record_write(std::string &out, std::string_view name, const CategoryScores &scores);

// The site cache: chains of records by sm_cache_key, each new record at the end of its chain (the
// first record of a name is the one found). Records never change once added; only purge() removes
// one. One reader-writer lock, held for bucket walks only.
class SmCache {
public:
    explicit SmCache(int size = SM_CACHE_BUCKETS, std::size_t max_records = SM_CACHE_RECORDS_MAX);
    ~SmCache();
    SmCache(const SmCache &) = delete;
    SmCache &operator=(const SmCache &) = delete;

    // The scores of the first record of the name (letter case ignored), copied under the lock.
    bool find(std::string_view name, CategoryScores *scores) const;
    // Appends a record and counts it as new. False when the cache is full (nothing added).
    bool add(std::string_view name, const CategoryScores &scores);
    // Removes the first record of the name; false when there is none.
    bool purge(std::string_view name);

    std::size_t records() const;
    std::size_t new_records() const;
    int size() const { return static_cast<int>(buckets_.size()); }
    // Appends the records of buckets [from, to) in the dump format; returns how many.
    std::size_t serialize(int from, int to, std::string &out) const;
    // A dump has saved `count` of the new records: later additions still count for the next one.
    void dumped(std::size_t count);

private:
    struct Record;
    mutable std::shared_mutex lock_;
    std::vector<Record *> buckets_;
    std::size_t max_records_;
    std::size_t records_ = 0;
    std::size_t new_records_ = 0;
};

// One rule, typed once by update().
struct Sitemark {
    bool enabled = false;
    std::string comment;
    bool log = false;
    StringList ldap_profiles;
    StringList profiles;
    std::vector<int> categories; // slots; -1 a name that is no category, -2 an empty name
    std::string score;           // the range as written
    int low = 0, high = 0;
    StringList addprofiles;
    StringList removeprofiles;
};

struct SitemarksRules {
    bool enabled = false;
    std::string hints_directory; // empty: no file is read or written
    std::string zone;            // the service's zone; empty: no site is asked
    std::vector<Sitemark> entries;
};

class SITEMARKS_Section : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration, creates the site cache, installs the category step of the profile
    // rules and adds the page "/sitemark".
    SITEMARKS_Section();
    // Rebuilds the rules (write lock held); the site cache stays.
    void update() override;

    bool is_enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const SitemarksRules> rules_get();

    // The scores of a site, from the cache or else from the DNS (then cached). False when the site
    // is not known and the DNS gave no category for it (logged; asked again next time).
    bool sm_cache_search(std::string_view site, CategoryScores *scores);
    // Copies the scores of the request's host into the connection's categories; 1 when found.
    int store_sitemarks(CONNECTION_T *connection);
    // Applies the rules: pass 0 those without profile conditions, pass 1 those whose conditions hold.
    void check_profiles(CONNECTION_T *connection, int pass);
    // Appends a record; false when the cache is full (logged once).
    bool update_sm_cache(std::string_view name, const CategoryScores &scores);
    bool sm_cache_purge(std::string_view name) { return cache_.purge(name); }
    SmCache &cache() { return cache_; }

    // The files: hint files and the dump read into the cache; the dump written when sites were
    // added since the last one; the feed of recently requested sites asked once and deleted.
    void sitemark_filetocache_insert();
    void sitemark_dnstofile_insert();
    void get_access_log_url();

private:
    std::shared_ptr<const SitemarksRules> rules_; // replaced by update(), copied under the read lock
    std::atomic<bool> enabled_{false};
    SmCache cache_;
    std::atomic<bool> full_logged_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern SITEMARKS_Section *sitemarks_section;

// The request driver's category step, right after the URL commands: the host's categories are
// looked up (once per request) and the rules without profile conditions applied.
int sitemarks_first(CONNECTION_T *connection);
// The profile rules' category step: the rules applied again, now those with profile conditions too.
int sitemarks_second(CONNECTION_T *connection);
// The dump, for the orderly stop and SIGHUP; nothing before the section exists.
void sitemarks_dump();
// The service thread: loads the files once the section is on, reads the feed, then dumps every
// minute. Never returns.
void *sitemarks_cachedump(void *);
// The interface page "/sitemark".
void interface_page_sitemark(std::string &page, const CGIMap &args, CONNECTION_T *connection);
