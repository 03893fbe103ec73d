// The cache: stored responses in memory mappings, optionally backed by one file each on disk stores
// whose journals rebuild the index at start-up; freshness by refresh rule and response headers;
// cleaning by least recent use.
//
// One mutex (the section's, lock kind 1) guards the table, every object's members, the stores'
// counters and the unlink list. Nothing blocks on a socket while holding it: readers take a
// reference and send from the mapping without the mutex; a reader following a writer copies each
// new range out under the mutex and sends it after releasing it.
#pragma once

#include "cache/freshness.h"
#include "config/section.h"
#include "session/cacheview.h"

#include <cstdint>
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
class Socket;
struct CONNECTION_T;
struct HEADER;
struct evp_md_ctx_st;

// Object flags; flag_string prints the named ones in this order.
enum : int {
    CACHE_WRITING = 0x1,
    CACHE_INVALID = 0x2,
    CACHE_EXPIRED = 0x4,
    CACHE_VALIDATE = 0x8,
    CACHE_PREFETCHED = 0x10,
    CACHE_VIOLATION = 0x20,
    CACHE_OFFLINE = 0x40,
    CACHE_DISK = 0x80,
    CACHE_MEM = 0x100,
    CACHE_COND = 0x200, // cond is initialised (not printed)
    CACHE_CLEAN = 0x400,
    CACHE_BUFFERWAIT = 0x800,
    CACHE_DISCARD = 0x1000,
    CACHE_FORCE = 0x2000,
    CACHE_MAPPING = 0x10000, // its file is being mapped (not printed, not journaled)
};

// cache_open's flags besides the object flags above.
constexpr int CACHE_OPEN_WRITE = 0x1;

struct Store;

// One cached object. Every member is guarded by the cache mutex, except what the writer alone
// touches (md5 context) and the mapping's bytes below `size`, which never change once written.
struct CACHEMAP {
    pthread_cond_t *cond = nullptr; // writers only: readers wait here for more data or the end
    int fd = -1;                    // the file while it is being written
    std::string key;                // "%s://%s:%d%s"
    char *addr = nullptr;
    int refcount = 0;
    std::size_t size = 0;           // header text plus body held
    std::size_t mapped_length = 0;
    std::size_t body_offset = 0;    // length of the stored header text
    int flags = 0;
    // The parsed stored header; replaced whole when a 304 refreshes it, so a reader's copy stays valid.
    std::shared_ptr<const HEADER> header;
    Store *store = nullptr;
    char md5[32] = "0";
    std::time_t accessed = 0;
    std::time_t stored = 0;
    unsigned lastmod_min = 0;
    unsigned max_age = 0;
    unsigned default_age = 0;
    unsigned lastmod_factor = 0;
    unsigned min_fresh = 0;         // seconds fresh after storing whatever the header says

    // From `header`: expires, heuristic_expiry and last_modified among the rest.
    Freshness freshness;
    // The request's values of the Vary headers; null without Vary (most objects).
    std::unique_ptr<std::string> vary;
    evp_md_ctx_st *md5_context = nullptr; // the writer's running checksum
    std::time_t journaled = 0;      // last journal record of a reader's touch
    unsigned bucket = 0;            // hash_key(104729, key): the walk order
    bool md5_verified = false;      // checked since it was mapped
    bool varies = false;            // the stored header names request headers in Vary
    CACHEMAP *prev = nullptr;       // neighbours in the bucket's chain
    CACHEMAP *next = nullptr;
    CACHEMAP *index_next = nullptr; // the next object in the key index's slot
    // Its place in the age index (by `stored`): the time it was placed at and its number there.
    std::time_t age_stored = 0;
    std::uint64_t age_number = 0;
};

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

    static constexpr unsigned BUCKETS = 104729;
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
    // How send frames the body: as stored, or in chunks whose last one ("0") goes out only after
    // the whole body, so that a client following a writer that fails can tell the cut body from a
    // whole one.
    enum class Framing { raw, chunked };
    // Sends the body to `to`, following a writer; returns the body bytes the client took.
    // `*complete` tells whether the whole body went out (a writer that failed or went quiet ends it
    // short).
    std::uint64_t send(CACHEMAP *cm, Socket *to, bool *complete, Framing framing = Framing::raw);
    // Sends `length` body bytes from `first` of a complete object.
    std::uint64_t send_range(CACHEMAP *cm, Socket *to, std::uint64_t first, std::uint64_t length, bool *complete);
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
    // Sends a hit's body: straight from the view of a complete object, else following the writer.
    std::uint64_t send_view(const HitView &view, Socket *to, bool *complete, Framing framing = Framing::raw);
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

    // ---- the table ----
    CACHEMAP *find_unlocked(std::string_view key);
    // The age index: every object by (stored, number), oldest first. A removed object leaves a
    // hole (null) until the holes are half the index, then one pass closes them.
    struct AgeSlot {
        std::time_t stored;
        std::uint64_t number;
        CACHEMAP *cm;
    };
    void age_place(CACHEMAP *cm, bool defer = false);
    void age_forget(CACHEMAP *cm);
    // After the journals placed objects in their order, not that of `stored`.
    void age_sort();
    void table_add(CACHEMAP *cm);
    void table_remove(CACHEMAP *cm);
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
    CACHEMAP *open_unlocked(CONNECTION_T *c, const std::string &key, const char *header_text, HeaderPtr &parsed,
                            int flags, std::time_t now, bool *verify, bool *again);
    void map_from_disk(CACHEMAP *cm);
    bool header_take(CACHEMAP *cm);
    int add_unlocked(CACHEMAP *cm, const char *data, std::size_t len);
    std::size_t grow_length(const CACHEMAP *cm, std::size_t n) const;
    void file_grow_failed(CACHEMAP *cm, int err);
    bool map_grow(CACHEMAP *cm, std::size_t length);
    int commit_unlocked(CACHEMAP *cm, std::size_t len);
    bool file_create(CACHEMAP *cm);
    void close_unlocked(CACHEMAP *cm, bool finished);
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
    static std::uint64_t send_bytes(const char *data, std::size_t n, Socket *to, bool *complete,
                                    Framing framing = Framing::raw);
    std::time_t now();

    // ---- stores and journals ----
    std::string object_path(const Store *store, const std::string &key) const;
    void journal_add(CACHEMAP *cm);
    void journal_write(Store *store, bool force);
    void journal_read(Store *store);
    void journal_close(Store *store);
    void stores_update(std::list<Store> &previous);
    void unlink_list_add(const std::string &path);
    void unlink_list_zap(const std::string &path);
    void unlink_wait(const std::string &path);

    // ---- cleaning ----
    void clean_due_report(std::time_t now);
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

    struct KeyHash {
        std::uint64_t k0, k1;
        std::size_t operator()(std::string_view key) const;
    };
    std::vector<CACHEMAP *> buckets_;
    // The key index: slots of singly linked objects (index_next), a power of two that doubles as
    // objects come; no allocation per object.
    KeyHash key_hash_{};
    std::vector<CACHEMAP *> index_;
    std::size_t index_count_ = 0;
    void index_grow();
    std::vector<AgeSlot> age_;
    std::size_t age_holes_ = 0;
    std::uint64_t age_numbered_ = 0;
    bool age_unsorted_ = false;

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
