// The cache: stored responses in memory mappings, optionally backed by one file each on disk stores
// whose journals rebuild the index at start-up; freshness by refresh rule and response headers;
// cleaning by least recent use.
//
// One mutex (the section's, lock kind 1) guards the table, every object's members, the stores'
// counters and the unlink list. CacheSection is the façade: the rest of the proxy calls only its
// public methods. It never writes to a socket: readers take a reference and the caller sends from
// the mapping without the mutex (cache/cachesend.h); a reader following a writer has each new
// range copied out under the mutex and sends it after the mutex is released.
#pragma once

#include "cache/cachemap.h"
#include "cache/freshness.h"
#include "cache/table.h"
#include "config/section.h"
#include "session/cacheview.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <memory>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Filebuf;
class Regex;
struct CONNECTION_T;
struct CleanInput;
struct JournalRecord;
struct HEADER;
struct evp_md_ctx_st;

struct Store;

// One disk store, rebuilt by update() from a `stores` entry.
struct Store {
    bool enabled = false;
    std::string comment;
    StringList profiles;
    std::string directory;
    std::uint64_t size = 0;
    std::uint64_t clean_amount = 0;
    bool md5 = false;

    int journal_fd = -1;
    unsigned records = 0;           // appended since the last rewrite
    int objects = 0;
    std::uint64_t used = 0;
    bool full = false;
    std::time_t rewritten = 0;
    std::uint64_t target = 0;       // cleaning target

    bool usable() const { return enabled && !directory.empty() && size > 0; }
};

// One refresh rule.
struct Refresh {
    bool enabled = false;
    StringList profiles;
    bool cache = false;
    unsigned lastmod_min = 0;
    unsigned max_age = 0;
    unsigned default_age = 0;
    unsigned lastmod_factor = 0;
    // Matched against the object's URL; null with `url_broken` false: every URL.
    std::shared_ptr<const Regex> url;
    bool url_broken = false; // the pattern did not compile: the rule matches nothing
    unsigned min_fresh = 0;
};

// Where file work can be made to fail in tests; the system calls otherwise.
struct CacheFileOps {
    int (*fallocate)(int fd, off_t offset, off_t length);
    int (*fdatasync)(int fd);
};
extern CacheFileOps cache_file_ops;

class CacheSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout STORE_FIELDS[];
    static const FieldLayout REFRESH_FIELDS[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    static constexpr unsigned BUCKETS = CacheTable::BUCKETS;
    static constexpr int MAX_MEMENTRIES = 2000;
    static constexpr std::size_t KEY_MAX = 4096;

    CacheSection();
    ~CacheSection() override;
    // Caller holds the mutex (write_lock).
    void update() override;

    // With CACHE_OPEN_WRITE: a new object holding `header_text`, referenced by the caller; else an
    // existing usable object for the request (`c` may be null), referenced once more. Null: none.
    CACHEMAP *cache_open(CONNECTION_T *c, const std::string &key, const char *header_text, int flags);
    // Appends body bytes; -1 when the object could not be kept (it is then invalidated and the
    // caller's reference gone).
    int add(CACHEMAP *cm, const char *data, std::size_t len);
    // Releases the caller's reference; a writer passes `finished` once the whole body was added.
    void cache_close(CACHEMAP *cm, bool finished);
    // Marks the object invalid and releases the caller's reference.
    void invalidate(CACHEMAP *cm);
    // The origin answered a revalidation of the object with a new response: the object goes,
    // unless it is still being written (it came from the origin just now, and other clients may be
    // following it). The caller's reference is released either way.
    void superseded(CACHEMAP *cm);
    // What sending the body of a referenced object starts from: nothing mapped (`none`), the
    // whole body, which stays put while the reference is held (`whole`; `cut` when its writer
    // failed: nothing of it is to be sent), or a writer still at work (`follow`).
    struct BodyRead {
        enum Kind { none, whole, follow } kind = none;
        const char *data = nullptr;
        std::size_t n = 0;
        bool cut = false;
    };
    BodyRead body_read(CACHEMAP *cm);
    // Following a writer: copies up to `block` body bytes from body offset `pos` into `buf`,
    // waiting up to `timeout` seconds for each growth. `n` 0 means the body ended there: then
    // `complete` tells whether it was whole (the writer finished and `pos` is its end), false when
    // the writer failed or went quiet for a whole timeout.
    struct FollowStep {
        std::size_t n = 0;
        bool complete = false;
    };
    FollowStep follow(CACHEMAP *cm, std::size_t pos, char *buf, std::size_t block, int timeout);
    // The `length` body bytes from `first` of a complete object, which stay put while the
    // reference is held; null when the object is not complete or the range not within it.
    const char *range_data(CACHEMAP *cm, std::uint64_t first, std::uint64_t length);
    // A copy of the body, once the writer finished; null when it failed.
    Filebuf *read_filebuf(CACHEMAP *cm);
    // The stored header as it stands (a 304 may have refreshed it).
    std::shared_ptr<const HEADER> header_get(CACHEMAP *cm);
    // The stored header text as it was received; empty when nothing is mapped.
    std::string cachemap_headers(CACHEMAP *cm);
    std::size_t get_cachemap_size(CACHEMAP *cm);
    std::time_t get_mtime(CACHEMAP *cm);
    int flag_get(CACHEMAP *cm);
    int flag_set(CACHEMAP *cm, int bits);
    int flag_unset(CACHEMAP *cm, int bits);
    int refcount(CACHEMAP *cm);
    // After a successful revalidation: fresh again from now; `not_modified` (the 304, may be null)
    // refreshes the stored header's fields.
    void validated(CACHEMAP *cm, const HEADER *not_modified);
    // Sets CACHE_VALIDATE on the request's object when it is stale or the request's Cache-Control
    // asks for a check. Returns the object's flags.
    int check(CACHEMAP *cm, const HEADER *request);
    // What serving a hit needs, read at once.
    using HitView = CacheHitView;
    HitView hit_view(CACHEMAP *cm);
    // The request's lookup in one go: cache_open for reading, then (unless offline) check, and the
    // hit's view in `*view`.
    CACHEMAP *lookup(CONNECTION_T *c, const std::string &key, bool offline, const HEADER *request, HitView *view);
    // Whether it may be served stale (no must-revalidate and the like).
    bool stale_allowed(CACHEMAP *cm);
    std::string flag_string(CACHEMAP *cm);
    bool exists(const std::string &key);
    // The URL's object is no longer to be used (an unsafe method changed the resource).
    void invalidate_key(const std::string &key);
    // What the "downloading" page shows: body bytes held, when it was stored, the announced length
    // (0 when none).
    void status_values(CACHEMAP *cm, std::size_t *transferred, std::time_t *mtime, std::uint64_t *announced);
    // Deletes the waiting files and rewrites every journal. The orderly stop only.
    void graceful_exit();
    // The unlink thread's body: runs until unlink_thread_stop (the process's own runs to its end).
    void unlink_thread();
    void unlink_thread_stop();

    bool serve_uncacheable_get();
    int icpport_get();
    int icptimeout_get();

    struct Totals {
        std::uint64_t mapped_bytes = 0;
        int mapped_objects = 0;
        std::size_t objects = 0;
        std::size_t unlink_waiting = 0;
    };
    Totals totals();
    struct StoreTotals {
        std::string directory;
        int objects = 0;
        std::uint64_t used = 0;
        bool full = false;
        std::uint64_t size = 0; // the store's capacity
    };
    std::vector<StoreTotals> store_totals();
    // The memory budget in bytes (the "memory size" setting).
    std::uint64_t memory_size();

    // A place in the age index, the order of `stored` (ties in the order the objects were placed):
    // a cursor of the cache page. It names a place, not an object, so it stays meaningful when the
    // objects around it go or new ones come; {0, 0} is past the newest.
    struct AgePosition {
        std::time_t stored = 0;
        std::uint64_t number = 0;
        bool newest() const { return stored == 0 && number == 0; }
    };
    // One object as the cache page lists it.
    struct ObjectRow {
        std::string key;
        std::size_t size = 0;
        int flags = 0;
        int refcount = 0;
        std::time_t stored = 0;
        std::time_t accessed = 0;
        AgePosition position; // where it stands in the age index
    };
    // Up to `limit` valid objects placed before `before` in the age index, newest first: one slice
    // of the cache page's listing. The mutex is held for this call only, which visits at most
    // 4 x `limit` places (holes of objects gone included), never the whole table. *resume is where
    // the next slice starts when this one stopped early (the last row's position, or the last
    // place visited); *at_end is set when the slice reached the oldest object.
    std::vector<ObjectRow> object_page(AgePosition before, std::size_t limit, AgePosition *resume, bool *at_end);
    // Tests and benchmarks: adds `n` complete-looking objects without data or file, with keys
    // "http://synthetic.test:80/<i>" and `stored` = `first` + i / `per_second`.
    void fill_for_test(std::size_t n, std::time_t first, unsigned per_second);
    // Deletes the object of `key` (file and mapping) when it exists and nobody uses it now; true
    // when it went.
    bool remove_unused(const std::string &key);
    // What cache_show prints of the object of `key` (looked up as an offline reader would, objects
    // marked CACHE_VIOLATION included); false when there is none or it is invalid.
    struct ObjectInfo {
        std::string store_directory; // empty for an object held in memory only
        std::size_t size = 0;
        std::time_t stored = 0;
        Freshness freshness;
        unsigned lastmod_min = 0, max_age = 0, default_age = 0, lastmod_factor = 0, min_fresh = 0;
        std::string md5;
        std::string flags;
        std::string header_text;
    };
    bool object_info(const std::string &key, ObjectInfo *out);

    // The cache's clock (utc_time()); tests set their own.
    std::time_t (*clock)() = nullptr;

    // Cleaning; caller holds the mutex.
    void clean();

private:
    friend struct CacheTestAccess;

    // ---- the table and the Vary registry (table.cpp, variants.cpp) ----
    CACHEMAP *object_new(const std::string &key);

    // ---- objects ----
    using HeaderPtr = std::unique_ptr<HEADER, void (*)(HEADER *)>;
    CACHEMAP *open_locked(CONNECTION_T *c, const std::string &url, const char *header_text, HeaderPtr &parsed,
                          int flags);
    std::string variant_key_for(CONNECTION_T *c, const std::string &url, const HEADER *response, std::string *names);
    CACHEMAP *variant_find(CONNECTION_T *c, const std::string &url);
    void drop_unlocked(CACHEMAP *cm);
    void variant_register(const std::string &url, const std::string &key, const std::string &names);
    void variant_forget(const CACHEMAP *cm);
    void invalidate_url_unlocked(const std::string &url, bool itself);
    bool check_unlocked(CACHEMAP *cm, const CacheControl &request);
    HitView hit_view_unlocked(CACHEMAP *cm);
    // One try of an opening, with the mutex held. Null: no object for the caller; `*again` when the
    // mutex was released meanwhile and the lookup is to be made again.
    CACHEMAP *open_unlocked(CONNECTION_T *c, const std::string &key, const char *header_text, HeaderPtr &parsed,
                            int flags, std::time_t now, bool *verify, bool *again);
    CACHEMAP *open_find(CONNECTION_T *c, const std::string &key, bool write, std::time_t now, bool *invalid);
    // Takes the opener's reference; false (the object invalidated, the reference gone) when a
    // refresh rule refuses the object or it is a discarded buffer older than a minute.
    bool open_reference(CACHEMAP *cm, const std::string &key, std::time_t now);
    // The write path: a new object holding the response header `parsed` (taken when it succeeds).
    CACHEMAP *open_write(CONNECTION_T *c, const std::string &key, const char *header_text, HeaderPtr &parsed,
                         int flags, std::time_t now);
    // The new object's header, freshness, store and first bytes; false when it was dropped (the
    // header `h` freed, the reference gone).
    bool writer_start(CONNECTION_T *c, CACHEMAP *cm, const char *header_text, HEADER *h);
    // The read path: the existing object for the request; `*verify` when its checksum is to be
    // checked.
    CACHEMAP *open_read(CONNECTION_T *c, const std::string &key, int flags, std::time_t now, bool *verify,
                        bool *again);
    // Whether the referenced object may serve this request (a readable stored header, no
    // violation unless allowed, the request's Vary values); false with the reference released.
    bool reader_admit(CONNECTION_T *c, CACHEMAP *cm, int flags, std::time_t now);
    void map_from_disk(CACHEMAP *cm);
    bool header_take(CACHEMAP *cm);
    int add_unlocked(CACHEMAP *cm, const char *data, std::size_t len);
    std::size_t grow_length(const CACHEMAP *cm, std::size_t n) const;
    void file_grow_failed(CACHEMAP *cm, int err);
    bool map_grow(CACHEMAP *cm, std::size_t length);
    int commit_unlocked(CACHEMAP *cm, std::size_t len);
    bool file_create(CACHEMAP *cm);
    void close_unlocked(CACHEMAP *cm, bool finished);
    void writer_seal(CACHEMAP *cm);
    void writer_finish(CACHEMAP *cm);
    void invalidate_unlocked(CACHEMAP *cm);
    void remove_object(CACHEMAP *cm);
    void mem_delete(CACHEMAP *cm);
    void disk_delete(CACHEMAP *cm);
    void touch_unlocked(CACHEMAP *cm, bool stored_too, bool journal);
    static void file_times_flush();
    void freshness_take(CACHEMAP *cm, const HEADER *h);
    void freshness_update(CACHEMAP *cm, std::time_t now);
    void select_refresh(CONNECTION_T *c, CACHEMAP *cm);
    Store *select_store(CONNECTION_T *c);
    void writer_end(CACHEMAP *cm);
    void wake(CACHEMAP *cm);
    bool md5_compute(const CACHEMAP *cm, char out[32]);
    std::time_t now();

    // ---- stores and journals ----
    std::string object_path(const Store *store, const std::string &key) const;
    void journal_add(CACHEMAP *cm);
    void journal_write(Store *store, bool force);
    // Rebuilds the store's part of the index from its journal.
    void journal_read(Store *store);
    std::FILE *journal_open(Store *store);
    void journal_take(Store *store, const JournalRecord &record);
    void journal_settle(Store *store);
    void journal_close(Store *store);
    void stores_update(std::list<Store> &previous);
    void unlink_list_add(const std::string &path);
    void unlink_list_zap(const std::string &path);
    void unlink_wait(const std::string &path);

    // ---- cleaning ----
    void clean_due_report(std::time_t now);
    void clean_targets(CleanInput *in);
    void clean_after_report();
    void clean_after_open(CACHEMAP *cm);
    unsigned percent(std::uint64_t used, std::uint64_t capacity) const;

    // Globals read under the mutex.
    const int *enabled_ = nullptr;
    const int *serve_uncacheable_ = nullptr;
    const std::uint32_t *memory_size_ = nullptr;
    const std::uint32_t *memory_free_extra_ = nullptr;
    const std::uint32_t *minsize_ = nullptr;
    const std::uint32_t *maxsize_ = nullptr;
    const int *prefetch_window_ = nullptr;
    const int *icpport_ = nullptr;
    const int *icptimeout_ = nullptr;
    const int *store_policy_ = nullptr;
    const std::uint32_t *journal_records_ = nullptr;
    const std::uint32_t *clean_interval_ = nullptr;

    CacheTable table_;

    // URLs whose responses vary: the request headers they vary on and the keys of their variants.
    struct Variants {
        std::string names;
        std::unordered_set<std::string> keys;
    };
    std::unordered_map<std::string, Variants> variants_;

    std::list<Store> stores_;
    std::vector<Refresh> refresh_;

    std::uint64_t mapped_bytes_ = 0;
    int mapped_objects_ = 0;

    // Cleaning state.
    std::time_t clean_threshold_ = 0;
    int clean_warning_ = 0;
    bool clean_running_ = false;
    bool underdimensioned_ = false;

    // Files waiting for the unlink thread; the one it deletes right now.
    std::list<std::string> unlink_list_;
    std::string unlink_inflight_;
    bool unlink_stop_ = false;
    pthread_cond_t unlink_cond_;
    pthread_cond_t unlink_done_;
    pthread_cond_t mapping_done_; // an object's file has been mapped (or failed to be)
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern CacheSection *cache_section;

// The service thread's body.
void *cache_unlink_thread(void *);
// The orderly stop's step: the journals are rewritten (not after a crash).
void cache_graceful_exit();
