// The cache section: its configuration, and the façade the rest of the proxy calls. The parts
// behind it: the object table (table.cpp) and the Vary registry (variants.cpp), opening and closing
// objects (object.cpp), the stores and the objects' memory (store.cpp, journal.cpp), cleaning
// (clean.cpp). What goes to a client's socket is written by cachesend.cpp over the data this
// façade returns.
#include "cache/cache.h"
#include "cache/internal.h"

#include "http/header.h"
#include "net/filebuf.h"
#include "net/hash.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// Null until the section is created; the free functions declared beside the class reach the cache
// through this pointer.
CacheSection *cache_section = nullptr;

// The first number of each layout entry is its index into `globals`. The constructor binds its
// pointers by those same indices, so moving an entry here means changing the matching `globals[n]`
// there too.
const FieldLayout CacheSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},           {1, "serve_uncacheable", FIELD_BOOL},
    {2, "memory_size", FIELD_FILE_SIZE},  {3, "memory_free_extra", FIELD_FILE_SIZE},
    {4, "minsize", FIELD_FILE_SIZE},      {5, "maxsize", FIELD_FILE_SIZE},
    {6, "prefetch_window", FIELD_INT},    {7, "icpport", FIELD_INT},
    {8, "icptimeout", FIELD_INT},         {9, "store_policy", FIELD_STRING_SELECT_ONE},
    {10, "journal_records", FIELD_UINT},  {11, "clean_interval", FIELD_UINT},
};
// The fields of one `stores` entry, in the order the Store members repeat them. entry_layout hands
// this table out as the section's entry kind.
const FieldLayout CacheSection::STORE_FIELDS[] = {
    {0, "enabled", FIELD_BOOL},          {1, "comment", FIELD_STRING},
    {2, "profiles", FIELD_STRING_LIST},  {3, "directory", FIELD_STRING},
    {4, "size", FIELD_LONG_FILE_SIZE},   {5, "clean_amount", FIELD_FILE_SIZE},
    {6, "md5", FIELD_BOOL},
};
// A second entry kind, registered as entry list 1 by the constructor. Its fields mirror the
// Refresh struct.
const FieldLayout CacheSection::REFRESH_FIELDS[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING},
    {2, "profiles", FIELD_STRING_LIST}, {3, "cache", FIELD_BOOL},
    {4, "lastmod_min", FIELD_UINT},     {5, "max_age", FIELD_UINT},
    {6, "default_age", FIELD_UINT},     {7, "lastmod_factor", FIELD_UINT},
    {8, "url", FIELD_STRING},           {9, "min_fresh", FIELD_UINT},
};

std::span<const FieldLayout> CacheSection::globals_layout() { return GLOBALS; }
std::span<const FieldLayout> CacheSection::entry_layout() { return STORE_FIELDS; }

// The bool, int and select fields are read through `value` and the size and count fields through
// `uvalue`, matching the `int` and `uint32_t` pointer types in the header. For example,
// `memory_size_` points at `globals[2].uvalue`.
CacheSection::CacheSection() : Section("cache", LOCK_MUTEX) {
    layout_require(GLOBALS, STORE_FIELDS);
    layout_require_entries(1, REFRESH_FIELDS);
    enabled_ = &globals[0].value;
    serve_uncacheable_ = &globals[1].value;
    memory_size_ = &globals[2].uvalue;
    memory_free_extra_ = &globals[3].uvalue;
    minsize_ = &globals[4].uvalue;
    maxsize_ = &globals[5].uvalue;
    prefetch_window_ = &globals[6].value;
    icpport_ = &globals[7].value;
    icptimeout_ = &globals[8].value;
    store_policy_ = &globals[9].value;
    journal_records_ = &globals[10].uvalue;
    clean_interval_ = &globals[11].uvalue;
    // These three condition variables live as long as the section; the destructor destroys them
    // after the last object and journal are gone.
    pthread_cond_init(&unlink_cond_, nullptr);
    pthread_cond_init(&unlink_done_, nullptr);
    pthread_cond_init(&mapping_done_, nullptr);
}

// Frees every object still in the table, whatever its reference count, without taking the mutex.
// Each object's mapping, file, condition and digest context are released before the object itself;
// the journals are closed after that.
CacheSection::~CacheSection() {
    table_.each([](CACHEMAP *cm) {
        if (cm->flags & CACHE_MEM)
            munmap(cm->addr, cm->mapped_length);
        if (cm->fd >= 0)
            ::close(cm->fd);
        if (cm->cond) {
            pthread_cond_destroy(cm->cond);
            delete cm->cond;
        }
        // EVP_MD_CTX_free does nothing on a null context, so objects that never computed a digest
        // need no test here.
        EVP_MD_CTX_free(cm->md5_context);
        delete cm;
    });
    for (Store &store : stores_)
        journal_close(&store);
    pthread_cond_destroy(&unlink_cond_);
    pthread_cond_destroy(&unlink_done_);
    pthread_cond_destroy(&mapping_done_);
}

// Tests install `clock` to drive freshness and ages; otherwise the real UTC time is used.
std::time_t CacheSection::now() { return clock ? clock() : utc_time(); }

// Read with atomic_read rather than under the mutex.
bool CacheSection::serve_uncacheable_get() { return atomic_read(serve_uncacheable_) != 0; }
int CacheSection::icpport_get() { return atomic_read(icpport_); }
int CacheSection::icptimeout_get() { return atomic_read(icptimeout_); }

// Waits for the writer in rounds of up to 60 seconds. A round that times out is forgiven as long
// as the size grew during it. For example, a writer adding bytes every 10 seconds is waited for to
// its end, but one silent for 60 seconds ends the wait with CACHE_WRITING still set, so the result
// is null.
Filebuf *CacheSection::read_filebuf(CACHEMAP *cm) {
    mutex_lock();
    bool logged = false;
    while ((cm->flags & CACHE_WRITING) && !(cm->flags & CACHE_INVALID)) {
        if (!logged)
            putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written");
        logged = true;
        struct timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 60;
        std::size_t before = cm->size;
        if (cond_timedwait(cm->cond, &deadline) != 0 && cm->size == before)
            break;
    }
    Filebuf *fb = nullptr;
    // A Filebuf is made only for a finished, valid, mapped body: the bytes from body_offset up to
    // size.
    if (!(cm->flags & (CACHE_WRITING | CACHE_INVALID)) && (cm->flags & CACHE_MEM)) {
        fb = new Filebuf;
        fb->Add(cm->addr + cm->body_offset, cm->size - cm->body_offset);
    }
    unlock();
    return fb;
}

std::shared_ptr<const HEADER> CacheSection::header_get(CACHEMAP *cm) {
    mutex_lock();
    std::shared_ptr<const HEADER> h = cm->header;
    unlock();
    return h;
}

std::string CacheSection::cachemap_headers(CACHEMAP *cm) {
    mutex_lock();
    // The std::min keeps the text within the bytes held while fewer than body_offset bytes have
    // arrived.
    std::string text = cm->addr ? std::string(cm->addr, std::min(cm->body_offset, cm->size)) : std::string();
    unlock();
    return text;
}

std::size_t CacheSection::get_cachemap_size(CACHEMAP *cm) {
    mutex_lock();
    // Zero both when nothing is mapped and when no body byte has arrived yet.
    std::size_t n = cm->addr && cm->size > cm->body_offset ? cm->size - cm->body_offset : 0;
    unlock();
    return n;
}

std::time_t CacheSection::get_mtime(CACHEMAP *cm) {
    mutex_lock();
    std::time_t t = cm->stored;
    unlock();
    return t;
}

int CacheSection::flag_get(CACHEMAP *cm) {
    mutex_lock();
    int f = cm->flags;
    unlock();
    return f;
}

int CacheSection::flag_set(CACHEMAP *cm, int bits) {
    mutex_lock();
    int f = cm->flags |= bits;
    unlock();
    return f;
}

int CacheSection::flag_unset(CACHEMAP *cm, int bits) {
    mutex_lock();
    int f = cm->flags &= ~bits;
    unlock();
    return f;
}

// Besides reporting the count, reading exactly 1 marks the object CACHE_INVALID.
int CacheSection::refcount(CACHEMAP *cm) {
    mutex_lock();
    int n = cm->refcount;
    if (n == 1)
        cm->flags |= CACHE_INVALID;
    unlock();
    return n;
}

bool CacheSection::stale_allowed(CACHEMAP *cm) {
    mutex_lock();
    bool allowed = !cm->freshness.no_stale;
    unlock();
    return allowed;
}

// Caller holds the mutex. A prefetched object is never flagged here. Once CACHE_VALIDATE is set it
// stays until validated() clears it, so the result is also true for an object flagged by an
// earlier request.
bool CacheSection::check_unlocked(CACHEMAP *cm, const CacheControl &cc) {
    if (!(cm->flags & CACHE_PREFETCHED) &&
        freshness_request_validate(cc, cm->freshness, cm->flags & CACHE_EXPIRED, cm->stored, now()))
        cm->flags |= CACHE_VALIDATE;
    return cm->flags & CACHE_VALIDATE;
}

// The Cache-Control text is parsed before the mutex is taken, so only the check itself runs under
// it.
int CacheSection::check(CACHEMAP *cm, const HEADER *request) {
    if (request->cache_control)
        putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s", request->cache_control);
    CacheControl cc = cache_control_parse(request->cache_control);
    mutex_lock();
    check_unlocked(cm, cc);
    int flags = cm->flags;
    unlock();
    return flags;
}

// Caller holds the mutex. `body` is always filled, but `data` is set only for a mapped, finished
// body that is either valid or whole. A hit that is still being written therefore comes back with
// a length but no data pointer.
CacheSection::HitView CacheSection::hit_view_unlocked(CACHEMAP *cm) {
    HitView v;
    v.cm = cm;
    v.header = cm->header;
    v.flags = cm->flags;
    v.body = cm->addr && cm->size > cm->body_offset ? cm->size - cm->body_offset : 0;
    if ((cm->flags & CACHE_MEM) && !(cm->flags & CACHE_WRITING) && (!(cm->flags & CACHE_INVALID) || cache_body_whole(cm)))
        v.data = cm->addr + cm->body_offset;
    v.age = freshness_age(cm->freshness, cm->stored, now());
    return v;
}

CacheSection::HitView CacheSection::hit_view(CACHEMAP *cm) {
    mutex_lock();
    HitView v = hit_view_unlocked(cm);
    unlock();
    return v;
}


// ---- what the sending reads -------------------------------------------------------------------------

CacheSection::BodyRead CacheSection::body_read(CACHEMAP *cm) {
    // `cut` marks a finished body whose writer failed before the whole body arrived. Its data and
    // length are still returned, but nothing of it is to be sent.
    BodyRead body;
    mutex_lock();
    if (!(cm->flags & CACHE_MEM)) {
        body.kind = BodyRead::none;
    } else if (!(cm->flags & CACHE_WRITING)) {
        // Complete: the mapping stays put while the reference is held.
        body.kind = BodyRead::whole;
        body.data = cm->addr + cm->body_offset;
        body.n = cm->size - cm->body_offset;
        body.cut = (cm->flags & CACHE_INVALID) && !cache_body_whole(cm);
    } else {
        body.kind = BodyRead::follow;
    }
    unlock();
    return body;
}

// `at` is the position in the mapping, past the stored header. With body_offset 300, pos 1000,
// size 1500 and block 4096, it copies 200 bytes starting at mapping offset 1300 and returns at
// once.
CacheSection::FollowStep CacheSection::follow(CACHEMAP *cm, std::size_t pos, char *buf, std::size_t block,
                                              int timeout) {
    FollowStep step;
    mutex_lock();
    std::size_t at = cm->body_offset + pos;
    for (;;) {
        if (at < cm->size) {
            step.n = std::min(block, cm->size - at);
            std::memcpy(buf, cm->addr + at, step.n);
            unlock();
            return step;
        }
        // No bytes are left beyond `at` and the writer is done or failed: the body ends here and
        // `n` stays 0.
        if ((cm->flags & CACHE_INVALID) || !(cm->flags & CACHE_WRITING))
            break;
        struct timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += timeout;
        std::size_t before = cm->size;
        int rc = 0;
        // Waits until the size changes, the writer stops, or a wait fails. A failed wait after
        // growth still loops back and copies the new bytes.
        while (cm->size == before && (cm->flags & CACHE_WRITING) && rc == 0)
            rc = cond_timedwait(cm->cond, &deadline);
        if (rc != 0 && cm->size == before)
            break; // the writer went quiet for a whole timeout
    }
    // Whole only when the writer finished, the object is valid, and `pos` is exactly the body's
    // end.
    step.complete = !(cm->flags & (CACHE_INVALID | CACHE_WRITING)) && at == cm->size;
    unlock();
    return step;
}

const char *CacheSection::range_data(CACHEMAP *cm, std::uint64_t first, std::uint64_t length) {
    mutex_lock();
    // The range must end at or before the body end. With a 1000-byte body, first 900 and length
    // 100 is accepted; length 101 gives null.
    bool usable = (cm->flags & CACHE_MEM) && !(cm->flags & (CACHE_WRITING | CACHE_INVALID)) &&
                  first + length <= cm->size - cm->body_offset;
    const char *data = usable ? cm->addr + cm->body_offset + first : nullptr;
    unlock();
    return data;
}

// Header fields a 304 may not change in the stored response.
static bool not_updated(const std::string &name) {
    // Compared case-insensitively; none of these names is ever taken from a 304.
    static const char *const kept[] = {"Content-Length", "Transfer-Encoding", "Set-Cookie", "Set-Cookie2",
                                       "Content-Encoding", "Content-Range", "Connection", "Keep-Alive",
                                       "Proxy-Connection", "TE", "Trailer", "Upgrade"};
    for (const char *k : kept)
        if (strcasecmp(name.c_str(), k) == 0)
            return true;
    return false;
}

// The stored header is never changed in place. A copy is edited and swapped in under the mutex,
// and the file times are flushed after the mutex is released.
void CacheSection::validated(CACHEMAP *cm, const HEADER *not_modified) {
    mutex_lock();
    cm->flags &= ~CACHE_VALIDATE;
    touch_unlocked(cm, true, true);
    if (not_modified && cm->header) {
        HEADER *h = http_header_dup(cm->header.get());
        char *HEADER::*const typed[] = {&HEADER::cache_control, &HEADER::expires, &HEADER::last_modified,
                                        &HEADER::age, &HEADER::content_type, &HEADER::mime_type, &HEADER::location};
        for (char *HEADER::*field : typed) {
            if (!(not_modified->*field) && field != &HEADER::age)
                continue; // what the 304 does not say stays as stored; its age is the copy's now
            xfree(h->*field);
            h->*field = xstrdup(not_modified->*field);
        }
        // Every stored line with a name the 304 carries is removed first, then the 304's lines are
        // appended in a second pass. A name the 304 repeats thus keeps all its occurrences;
        // removing and appending in one pass would let the second occurrence erase the first.
        for (const HTTP_HEADER &line : not_modified->headers) {
            if (not_updated(line.name))
                continue;
            std::erase_if(h->headers, [&](const HTTP_HEADER &old) {
                return strcasecmp(old.name.c_str(), line.name.c_str()) == 0;
            });
        }
        for (const HTTP_HEADER &line : not_modified->headers)
            if (!not_updated(line.name))
                h->headers.push_back(line);
        // Freshness is re-derived from the merged header before it is published, then recomputed
        // from the stored time.
        freshness_take(cm, h);
        // Readers that took the previous header through header_get keep their shared copy; later
        // readers see the merged one.
        cm->header = cache_header_share(h);
    }
    freshness_update(cm, cm->stored);
    unlock();
    file_times_flush();
}

// Lists the set bits by name in this table's order, joined by ", "; the result is empty when no
// bit is set. flag_get takes the mutex itself, so this must be called without holding it.
std::string CacheSection::flag_string(CACHEMAP *cm) {
    static const struct {
        int bit;
        const char *name;
    } names[] = {{CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
                 {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
                 {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
                 {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
                 {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
                 {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
                 {CACHE_FORCE, "CACHE_FORCE"}};
    int flags = flag_get(cm);
    std::string out;
    for (const auto &n : names)
        if (flags & n.bit)
            out.append(n.name).append(", ");
    if (!out.empty())
        out.resize(out.size() - 2);
    return out;
}

void CacheSection::status_values(CACHEMAP *cm, std::size_t *transferred, std::time_t *mtime,
                                 std::uint64_t *announced) {
    mutex_lock();
    *transferred = cm->addr && cm->size > cm->body_offset ? cm->size - cm->body_offset : 0;
    *mtime = cm->stored;
    const HEADER *h = cm->header.get();
    *announced = h && (h->flags & HEADER_LENGTH_KNOWN) && (cm->flags & CACHE_WRITING) ? h->content_length : 0;
    unlock();
}

CacheSection::Totals CacheSection::totals() {
    mutex_lock();
    Totals t;
    t.mapped_bytes = mapped_bytes_;
    t.mapped_objects = mapped_objects_;
    t.objects = table_.count();
    t.unlink_waiting = unlink_list_.size();
    unlock();
    return t;
}

std::vector<CacheSection::StoreTotals> CacheSection::store_totals() {
    mutex_lock();
    std::vector<StoreTotals> out;
    for (const Store &s : stores_)
        out.push_back({s.directory, s.objects, s.used, s.full, s.size});
    unlock();
    return out;
}

std::uint64_t CacheSection::memory_size() {
    mutex_lock();
    std::uint64_t size = memory_size_ ? *memory_size_ : 0;
    unlock();
    return size;
}

// The reservation is capped at 1024 rows so a huge `limit` allocates nothing up front. The walk
// visits at most 4 x `limit` places. *resume follows every visited place, holes and invalid
// objects included, so the next slice does not revisit them. For example, with `limit` 50, up to
// 200 places are looked at.
std::vector<CacheSection::ObjectRow> CacheSection::object_page(AgePosition before, std::size_t limit,
                                                              AgePosition *resume, bool *at_end) {
    std::vector<ObjectRow> rows;
    rows.reserve(std::min<std::size_t>(limit, 1024));
    mutex_lock();
    *at_end = table_.age_walk_back(
        before.stored, before.number, limit * 4, [&] { return rows.size() < limit; },
        [&](std::time_t stored, std::uint64_t number, const CACHEMAP *cm) {
            *resume = {stored, number};
            if (cm && !(cm->flags & CACHE_INVALID))
                rows.push_back({cm->key, cm->size, cm->flags, cm->refcount, cm->stored, cm->accessed,
                                {stored, number}});
        });
    unlock();
    return rows;
}

void CacheSection::fill_for_test(std::size_t n, std::time_t first, unsigned per_second) {
    mutex_lock();
    table_.age_reserve(n);
    for (std::size_t i = 0; i < n; i++) {
        CACHEMAP *cm = new CACHEMAP;
        cm->key = "http://synthetic.test:80/" + std::to_string(i);
        // The key's bucket must be set before table_.add, which files the object by it.
        cm->bucket = static_cast<unsigned>(hash_key(BUCKETS, cm->key.c_str()));
        table_.add(cm);
        cm->size = 1000 + i % 5000;
        // A `per_second` of 0 counts as 1. With 3, objects 0 to 2 are stored at `first`, objects 3
        // to 5 at `first` + 1, and so on.
        cm->stored = cm->accessed = first + static_cast<std::time_t>(i / (per_second ? per_second : 1));
        table_.age_place(cm, true);
    }
    // Objects are placed unsorted in the loop; the age index is sorted once at the end.
    table_.age_sort();
    unlock();
}

// Removes an object only when it is valid and no reference is held.
bool CacheSection::remove_unused(const std::string &key) {
    mutex_lock();
    CACHEMAP *cm = table_.find(key);
    bool removed = cm && cm->refcount == 0 && !(cm->flags & CACHE_INVALID);
    if (removed) {
        // Our own reference for the moment: invalidating the last one removes file and mapping.
        cm->refcount++;
        invalidate_unlocked(cm);
    }
    unlock();
    return removed;
}

bool CacheSection::object_info(const std::string &key, ObjectInfo *out) {
    // Opens the object as an offline reader, which holds a reference until cache_close below.
    CACHEMAP *cm = cache_open(nullptr, key, nullptr, CACHE_OFFLINE);
    if (!cm)
        return false;
    // Called before mutex_lock because flag_string takes the mutex itself.
    std::string flags = flag_string(cm);
    mutex_lock();
    out->store_directory = cm->store ? cm->store->directory : std::string();
    out->size = cm->size;
    out->stored = cm->stored;
    out->freshness = cm->freshness;
    out->lastmod_min = cm->lastmod_min;
    out->max_age = cm->max_age;
    out->default_age = cm->default_age;
    out->lastmod_factor = cm->lastmod_factor;
    out->min_fresh = cm->min_fresh;
    // strnlen bounds the length by the fixed-size array, so a digest filling the array without a
    // terminating null is still read correctly.
    out->md5.assign(cm->md5, strnlen(cm->md5, sizeof cm->md5));
    out->header_text = cm->addr ? std::string(cm->addr, std::min(cm->body_offset, cm->size)) : std::string();
    unlock();
    out->flags = std::move(flags);
    cache_close(cm, false);
    return true;
}
