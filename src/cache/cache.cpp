#include "cache/cache.h"

#include "config/profilematch.h"
#include "config/regexp.h"
#include "http/header.h"
#include "http/transfer.h"
#include "logging/performance.h"
#include "net/filebuf.h"
#include "net/hash.h"
#include "net/socket.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/stop.h"
#include "session/connection.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr const char *kModule = "src/cache.cpp";

CacheSection *cache_section = nullptr;

static int fallocate_default(int fd, off_t offset, off_t length) {
    int rc = posix_fallocate(fd, offset, length);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}
CacheFileOps cache_file_ops = {fallocate_default, ::fdatasync};

const FieldLayout CacheSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},           {1, "serve_uncacheable", FIELD_BOOL},
    {2, "memory_size", FIELD_FILE_SIZE},  {3, "memory_free_extra", FIELD_FILE_SIZE},
    {4, "minsize", FIELD_FILE_SIZE},      {5, "maxsize", FIELD_FILE_SIZE},
    {6, "prefetch_window", FIELD_INT},    {7, "icpport", FIELD_INT},
    {8, "icptimeout", FIELD_INT},         {9, "store_policy", FIELD_STRING_SELECT_ONE},
    {10, "journal_records", FIELD_UINT},  {11, "clean_interval", FIELD_UINT},
};
const FieldLayout CacheSection::STORE_FIELDS[] = {
    {0, "enabled", FIELD_BOOL},          {1, "comment", FIELD_STRING},
    {2, "profiles", FIELD_STRING_LIST},  {3, "directory", FIELD_STRING},
    {4, "size", FIELD_LONG_FILE_SIZE},   {5, "clean_amount", FIELD_FILE_SIZE},
    {6, "md5", FIELD_BOOL},
};
const FieldLayout CacheSection::REFRESH_FIELDS[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING},
    {2, "profiles", FIELD_STRING_LIST}, {3, "cache", FIELD_BOOL},
    {4, "lastmod_min", FIELD_UINT},     {5, "max_age", FIELD_UINT},
    {6, "default_age", FIELD_UINT},     {7, "lastmod_factor", FIELD_UINT},
    {8, "url", FIELD_STRING},           {9, "min_fresh", FIELD_UINT},
};

std::span<const FieldLayout> CacheSection::globals_layout() { return GLOBALS; }
std::span<const FieldLayout> CacheSection::entry_layout() { return STORE_FIELDS; }

// ---- the key index ---------------------------------------------------------------------------------

// SipHash-2-4 with a key drawn at start-up: URLs come from clients, and a hash they could predict
// would let them pile every object into one chain.
std::size_t CacheSection::KeyHash::operator()(std::string_view key) const {
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key.data());
    std::size_t n = key.size(), whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = whole; i < n; i++)
        last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        round();
    return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

CacheSection::CacheSection() : Section("cache", LOCK_MUTEX), buckets_(BUCKETS, nullptr) {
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
    std::uint64_t seed[2] = {0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
        putlog(LOG_WARNING | LOG_CACHE, "cache: no random key for the index: %s", strerror(errno));
    key_hash_ = KeyHash{seed[0], seed[1]};
    index_.assign(1024, nullptr);
    pthread_cond_init(&unlink_cond_, nullptr);
    pthread_cond_init(&unlink_done_, nullptr);
    pthread_cond_init(&mapping_done_, nullptr);
}

CacheSection::~CacheSection() {
    for (CACHEMAP *head : buckets_)
        while (head) {
            CACHEMAP *next = head->next;
            if (head->flags & CACHE_MEM)
                munmap(head->addr, head->mapped_length);
            if (head->fd >= 0)
                ::close(head->fd);
            if (head->cond) {
                pthread_cond_destroy(head->cond);
                delete head->cond;
            }
            EVP_MD_CTX_free(head->md5_context);
            delete head;
            head = next;
        }
    for (Store &store : stores_)
        journal_close(&store);
    pthread_cond_destroy(&unlink_cond_);
    pthread_cond_destroy(&unlink_done_);
    pthread_cond_destroy(&mapping_done_);
}

std::time_t CacheSection::now() { return clock ? clock() : utc_time(); }

bool CacheSection::serve_uncacheable_get() { return atomic_read(serve_uncacheable_) != 0; }
int CacheSection::icpport_get() { return atomic_read(icpport_); }
int CacheSection::icptimeout_get() { return atomic_read(icptimeout_); }

// ---- the table -------------------------------------------------------------------------------------

CACHEMAP *CacheSection::find_unlocked(std::string_view key) {
    for (CACHEMAP *cm = index_[key_hash_(key) & (index_.size() - 1)]; cm; cm = cm->index_next)
        if (cm->key == key)
            return cm;
    return nullptr;
}

void CacheSection::index_grow() {
    std::vector<CACHEMAP *> slots(index_.size() * 2, nullptr);
    for (CACHEMAP *head : index_)
        for (CACHEMAP *cm = head, *next; cm; cm = next) {
            next = cm->index_next;
            CACHEMAP *&slot = slots[key_hash_(cm->key) & (slots.size() - 1)];
            cm->index_next = slot;
            slot = cm;
        }
    index_.swap(slots);
}

// Appended at the end of its bucket's chain; the head's `prev` is the chain's tail.
void CacheSection::table_add(CACHEMAP *cm) {
    CACHEMAP *&head = buckets_[cm->bucket];
    cm->next = nullptr;
    if (!head) {
        head = cm;
        cm->prev = cm;
    } else {
        CACHEMAP *tail = head->prev;
        tail->next = cm;
        cm->prev = tail;
        head->prev = cm;
    }
    if (find_unlocked(cm->key))
        fatal_assertion(kModule, __LINE__, "table_add");
    if (index_count_ >= index_.size())
        index_grow();
    CACHEMAP *&slot = index_[key_hash_(cm->key) & (index_.size() - 1)];
    cm->index_next = slot;
    slot = cm;
    index_count_++;
}

void CacheSection::table_remove(CACHEMAP *cm) {
    CACHEMAP **link = &index_[key_hash_(cm->key) & (index_.size() - 1)];
    while (*link && *link != cm)
        link = &(*link)->index_next;
    if (!*link) {
        putlog(LOG_ERROR | LOG_CACHE, "cachemaplist[%u]: NULL", cm->bucket);
        return;
    }
    *link = cm->index_next;
    cm->index_next = nullptr;
    index_count_--;
    CACHEMAP *&head = buckets_[cm->bucket];
    if (cm == head) {
        head = cm->next;
        if (head)
            head->prev = cm->prev;
    } else {
        cm->prev->next = cm->next;
        if (cm->next)
            cm->next->prev = cm->prev;
        else
            head->prev = cm->prev;
    }
    cm->prev = cm->next = nullptr;
    age_forget(cm);
}

// ---- the age index ---------------------------------------------------------------------------------

static bool age_before(std::time_t stored_a, std::uint64_t number_a, std::time_t stored_b, std::uint64_t number_b) {
    return stored_a != stored_b ? stored_a < stored_b : number_a < number_b;
}

// Objects are stored at the present second, so a new place is nearly always the last one. One that
// is not (a clock stepped back, a file's time read back different) is inserted where it belongs;
// the journals' many are appended and sorted once (`defer`).
void CacheSection::age_place(CACHEMAP *cm, bool defer) {
    if (cm->age_number && cm->age_stored == cm->stored)
        return;
    if (defer && cm->age_number)
        age_unsorted_ = true; // its old slot no longer names it (numbers differ): the sort drops it
    else
        age_forget(cm);
    cm->age_stored = cm->stored;
    cm->age_number = ++age_numbered_;
    AgeSlot slot{cm->stored, cm->age_number, cm};
    if (age_.empty() || !age_before(cm->stored, cm->age_number, age_.back().stored, age_.back().number)) {
        age_.push_back(slot);
    } else if (defer || age_unsorted_) {
        age_.push_back(slot);
        age_unsorted_ = true;
    } else {
        auto at = std::upper_bound(age_.begin(), age_.end(), slot, [](const AgeSlot &a, const AgeSlot &b) {
            return age_before(a.stored, a.number, b.stored, b.number);
        });
        age_.insert(at, slot);
    }
}

void CacheSection::age_forget(CACHEMAP *cm) {
    if (!cm->age_number)
        return;
    age_sort();
    AgeSlot probe{cm->age_stored, cm->age_number, nullptr};
    auto at = std::lower_bound(age_.begin(), age_.end(), probe, [](const AgeSlot &a, const AgeSlot &b) {
        return age_before(a.stored, a.number, b.stored, b.number);
    });
    cm->age_number = 0;
    if (at == age_.end() || at->cm != cm) {
        putlog(LOG_ERROR | LOG_CACHE, "age index: %s missing", cm->key.c_str());
        return;
    }
    at->cm = nullptr;
    // A hole keeps its place, so that the index stays sorted and cursors still find their place;
    // the holes go in one pass when they are half the index (amortised: one move per removal).
    if (++age_holes_ > 1024 && age_holes_ * 2 > age_.size()) {
        std::erase_if(age_, [](const AgeSlot &a) { return a.cm == nullptr; });
        age_holes_ = 0;
    }
}

void CacheSection::age_sort() {
    if (!age_unsorted_)
        return;
    std::erase_if(age_, [](const AgeSlot &a) { return a.cm == nullptr || a.cm->age_number != a.number; });
    age_holes_ = 0;
    std::sort(age_.begin(), age_.end(),
              [](const AgeSlot &a, const AgeSlot &b) { return age_before(a.stored, a.number, b.stored, b.number); });
    age_unsorted_ = false;
}

CACHEMAP *CacheSection::object_new(const std::string &key) {
    CACHEMAP *cm = new CACHEMAP;
    cm->key = key;
    cm->bucket = static_cast<unsigned>(hash_key(BUCKETS, key.c_str()));
    table_add(cm);
    return cm;
}

// ---- helpers ---------------------------------------------------------------------------------------

// Keys become file names' sources and journal fields: control characters would forge records.
static bool key_valid(const std::string &key) {
    if (key.empty() || key.size() > CacheSection::KEY_MAX)
        return false;
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

static std::shared_ptr<const HEADER> header_share(HEADER *h) {
    return std::shared_ptr<const HEADER>(h, [](const HEADER *p) { http_header_free(const_cast<HEADER *>(p)); });
}

// Whether the object holds its whole body: a finished writer's header (and one read back from its
// file) announces what it holds. An object dropped after it was complete stays whole for those
// who already hold it (its mapping stays with their references); one whose writer failed does not.
static bool body_whole(const CACHEMAP *cm) {
    const HEADER *h = cm->header.get();
    return h && (h->flags & HEADER_LENGTH_KNOWN) && !h->chunked && h->content_length == cm->size - cm->body_offset;
}

void CacheSection::wake(CACHEMAP *cm) {
    if (cm->cond)
        pthread_cond_broadcast(cm->cond);
}

// What a stored header says once for every use: its freshness, and whether it varies.
void CacheSection::freshness_take(CACHEMAP *cm, const HEADER *h) {
    if (h->expires)
        putlog(LOG_DEBUG | LOG_CACHE, "file expires header: %s", h->expires);
    if (h->last_modified)
        putlog(LOG_DEBUG | LOG_CACHE, "file last-modified header: %s", h->last_modified);
    if (h->cache_control)
        putlog(LOG_DEBUG | LOG_CACHE, "file cache-control header: %s", h->cache_control);
    cm->freshness = freshness_compute(h, cm->stored, cm->lastmod_factor, gmtoffset);
    cm->varies = !header_values(h, "Vary").empty();
    if (cm->freshness.heuristic_expiry)
        putlog(LOG_DEBUG | LOG_CACHE, "lmtime factor: %lu",
               static_cast<unsigned long>(cm->freshness.heuristic_expiry - (cm->stored - cm->freshness.initial_age)));
}

void CacheSection::freshness_update(CACHEMAP *cm, std::time_t t) {
    cm->flags &= ~CACHE_EXPIRED;
    if (!cm->header)
        return;
    Freshness &f = cm->freshness;
    if (f.violation)
        cm->flags |= CACHE_VIOLATION;
    RefreshLimits limits{cm->lastmod_min, cm->max_age, cm->default_age, cm->min_fresh};
    if (freshness_expired(f, limits, cm->stored, t))
        cm->flags |= CACHE_EXPIRED;
}

// Parses the stored header at the start of the mapping (after a restart) and computes freshness.
bool CacheSection::header_take(CACHEMAP *cm) {
    if (!cm->header) {
        cm->body_offset = cm->addr ? header_length(cm->addr, cm->size) : 0;
        std::string_view block(cm->addr ? cm->addr : "", cm->body_offset);
        if (cm->body_offset == 0 || cm->body_offset > cm->size || !(block.ends_with("\n\n") || block.ends_with("\n\r\n")))
            return false;
        std::string text(cm->addr, cm->body_offset);
        HEADER *h = http_header_parse_response(text.c_str());
        if (!h)
            return false;
        // A body whose length differs from what the stored header announced was cut or changed.
        if ((h->flags & HEADER_LENGTH_KNOWN) && !h->chunked && h->content_length != cm->size - cm->body_offset) {
            http_header_free(h);
            return false;
        }
        h->content_length = cm->size - cm->body_offset;
        h->chunked = false;
        h->flags |= HEADER_LENGTH_KNOWN;
        cm->header = header_share(h);
        freshness_take(cm, h);
    }
    return cm->body_offset > 0 && cacheable(cm->header.get());
}

static std::string_view variant_url(std::string_view key);

void CacheSection::select_refresh(CONNECTION_T *c, CACHEMAP *cm) {
    // A variant is stored under its URL plus what it varies on; the rule is the URL's.
    std::string_view url = variant_url(cm->key);
    if (url.empty())
        url = cm->key;
    for (const Refresh &rule : refresh_) {
        if (!rule.enabled || rule.url_broken)
            continue;
        if (c ? !profile_find(c->profiles, rule.profiles) : !rule.profiles.empty())
            continue;
        if (rule.url && !rule.url->matches(url))
            continue;
        if (!rule.cache && !(cm->flags & CACHE_FORCE))
            cm->flags |= CACHE_INVALID;
        cm->lastmod_min = rule.lastmod_min;
        cm->max_age = rule.max_age;
        cm->default_age = rule.default_age;
        cm->lastmod_factor = rule.lastmod_factor;
        cm->min_fresh = rule.min_fresh;
        return;
    }
}

Store *CacheSection::select_store(CONNECTION_T *c) {
    Store *best = nullptr;
    double best_value = 0;
    for (Store &s : stores_) {
        if (!s.usable())
            continue;
        if (s.used > s.size)
            s.full = true;
        if (!profile_find(c ? c->profiles : StringList(), s.profiles) && !s.profiles.empty())
            continue;
        double value;
        if (*store_policy_ == 0)
            value = static_cast<double>(s.used);
        else if (*store_policy_ == 1)
            value = static_cast<double>(s.used) * 100.0 / static_cast<double>(s.size);
        else
            return nullptr;
        if (!best || value < best_value) {
            best = &s;
            best_value = value;
        }
    }
    return best;
}

// The first `count` lower-case hex digits of a digest, and a NUL, into `out`.
static void hex_digits(const unsigned char *digest, int count, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < count; i++)
        out[i] = hex[(digest[i / 2] >> ((i % 2) ? 0 : 4)) & 0xf];
    out[count] = '\0';
}

// The MD5 of `n` bytes as `count` hex digits (at most 32); false when the library failed.
static bool md5_hex(const void *data, std::size_t n, int count, char *out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr) != 1)
        return false;
    hex_digits(digest, count, out);
    return true;
}

bool CacheSection::md5_compute(const CACHEMAP *cm, char out[32]) { return md5_hex(cm->addr, cm->size, 31, out); }

std::string CacheSection::object_path(const Store *store, const std::string &key) const {
    char name[33];
    md5_hex(key.data(), key.size(), 32, name);
    char dir[8];
    std::snprintf(dir, sizeof dir, "%.2x", static_cast<unsigned>(hash_key(256, key.c_str())));
    return store->directory + "/" + dir + "/" + name;
}

// ---- the variants of a URL that varies ----------------------------------------------------------------

// A response that names request headers in Vary is stored under the URL, a blank (which no request
// URL holds), the header names and a digest of the request's values of them, so that each set of
// values keeps its own copy and the key alone says, after a restart, what the URL varies on.
static std::string variant_key(const std::string &url, const std::string &names, const std::string &values) {
    char digest[17];
    md5_hex(values.data(), values.size(), 16, digest);
    return url + " vary=" + names + ";" + digest;
}

static std::string_view variant_url(std::string_view key) {
    std::size_t at = key.find(" vary=");
    return at == std::string_view::npos ? std::string_view() : key.substr(0, at);
}

// The header names of a variant's key ("accept-encoding,accept-language").
static std::string variant_names(std::string_view key) {
    std::size_t at = key.find(" vary=");
    std::size_t end = key.rfind(';');
    return at == std::string_view::npos || end == std::string_view::npos || end < at + 6
               ? std::string()
               : std::string(key.substr(at + 6, end - at - 6));
}

// The names a Vary value lists, in lower case, joined by commas.
static std::string vary_names_normal(std::string_view vary) {
    std::string out;
    for (std::string_view name : string_list_items(vary)) {
        if (!out.empty())
            out += ',';
        out += ascii_lower(name);
    }
    return out;
}

// The request's values of `names` (as vary_values gives them).
static std::string variant_values(const std::string &names, const HEADER *request) {
    HEADER probe; // only its Vary line matters to vary_values
    probe.headers.push_back({true, "Vary", names});
    bool any = false;
    return vary_values(&probe, request, &any);
}

// ---- opening ---------------------------------------------------------------------------------------

namespace {

// A file mapped for reading, or why it was not.
struct FileMap {
    char *addr = nullptr;
    std::size_t length = 0;
    std::time_t mtime = 0;
    std::time_t atime = 0;
};

// Opens and maps an object's file; no lock is held. A file whose length differs from the one the
// journal holds for the object was cut or changed behind our back and is not taken.
FileMap file_map(const std::string &path, std::size_t expected, const std::string &key) {
    FileMap m;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", key.c_str());
        return m;
    }
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (ok && static_cast<std::size_t>(st.st_size) != expected) {
        putlog(LOG_ERROR | LOG_CACHE, "file meta information didn't match journaled data");
        ok = false;
    }
    void *addr = ok ? mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    int err = errno;
    ::close(fd);
    if (addr == MAP_FAILED) {
        if (ok)
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map", "cache_open", err,
                   strerror(err));
        return m;
    }
    madvise(addr, static_cast<std::size_t>(st.st_size), MADV_WILLNEED);
    m.addr = static_cast<char *>(addr);
    m.length = static_cast<std::size_t>(st.st_size);
    m.mtime = st.st_mtime;
    m.atime = st.st_atime;
    return m;
}

} // namespace

// The file work of mapping an object again runs without the mutex: after a restart every first
// hit maps a file, and under the mutex those system calls would queue every other request.
// The object is marked (CACHE_MAPPING) and referenced meanwhile; others asking for it wait.
void CacheSection::map_from_disk(CACHEMAP *cm) {
    if (!(cm->flags & CACHE_DISK) || cm->addr || cm->fd >= 0 || !cm->store || (cm->flags & CACHE_MAPPING))
        fatal_assertion(kModule, __LINE__, "cache_open");
    cm->flags |= CACHE_MAPPING;
    cm->refcount++;
    std::string path = object_path(cm->store, cm->key);
    std::size_t expected = cm->size;
    unlock();
    FileMap m = file_map(path, expected, cm->key);
    mutex_lock();
    cm->flags &= ~CACHE_MAPPING;
    pthread_cond_broadcast(&mapping_done_);
    if (m.addr && !(cm->flags & CACHE_INVALID) && !cm->addr && m.length == cm->size) {
        cm->addr = m.addr;
        cm->mapped_length = m.length;
        cm->stored = m.mtime + gmtoffset;
        age_place(cm);
        cm->accessed = m.atime + gmtoffset;
        cm->flags |= CACHE_MEM;
        cm->md5_verified = false;
        mapped_bytes_ += cm->size;
        mapped_objects_++;
        if (performance_log)
            performance_log->set_cache_mmaps_created(1);
        cm->refcount--;
        return;
    }
    if (m.addr)
        munmap(m.addr, m.length);
    invalidate_unlocked(cm); // drops our reference; the object goes unless others hold it
}

CACHEMAP *CacheSection::open_unlocked(CONNECTION_T *c, const std::string &key, const char *header_text,
                                      HeaderPtr &parsed, int flags, std::time_t t, bool *verify, bool *again) {
    bool write = flags & CACHE_OPEN_WRITE;
    if (!*enabled_ || !key_valid(key))
        return nullptr;
    if (write && c && (c->flags & CONN_CARP_PEER))
        return nullptr;
    CACHEMAP *cm = find_unlocked(key);
    if (!cm && !write && !variants_.empty())
        cm = variant_find(c, key);
    if (cm && (cm->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, "object is invalid");
        return nullptr;
    }
    if (cm) {
        if ((cm->flags & CACHE_PREFETCHED) && t - cm->stored > *prefetch_window_)
            cm->flags &= ~CACHE_PREFETCHED;
        if (write) {
            if (cm->refcount > 0 || (cm->flags & CACHE_PREFETCHED)) {
                if (cm->flags & CACHE_PREFETCHED)
                    putlog(LOG_CACHE, "attempted to recreate cached file within prefetch window");
                return nullptr;
            }
            putlog(LOG_DEBUG | LOG_CACHE, "recreating file");
            invalidate_unlocked(cm);
            cm = nullptr;
        } else if (cm->flags & CACHE_DISCARD) {
            return nullptr; // a buffer of one request's response serves no other
        } else if ((cm->flags & CACHE_WRITING) && (cm->flags & CACHE_BUFFERWAIT)) {
            cm->refcount++;
            cm->accessed = t;
            return cm;
        } else if (cm->flags & CACHE_MEM) {
            *verify = !(cm->flags & CACHE_WRITING) && cm->store && cm->store->md5 && !cm->md5_verified;
        } else if (cm->flags & CACHE_WRITING) {
            // A writer that has neither its memory nor its file yet (it waits for the old file's
            // unlink with the mutex released): there is nothing to follow, and nothing on disk to
            // map. The request is a miss.
            return nullptr;
        } else if (cm->flags & CACHE_MAPPING) {
            cond_wait(&mapping_done_); // another request maps it right now
            *again = true;
            return nullptr;
        } else if (cm->store) {
            map_from_disk(cm); // the mutex was released: look again
            *again = true;
            return nullptr;
        } else {
            putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", key.c_str());
            invalidate_unlocked(cm);
            return nullptr;
        }
    }
    if (!cm) {
        if (!write)
            return nullptr;
        cm = object_new(key);
        cm->cond = new pthread_cond_t;
        pthread_cond_init(cm->cond, nullptr);
        cm->flags = (flags & (CACHE_PREFETCHED | CACHE_BUFFERWAIT | CACHE_DISCARD | CACHE_FORCE)) | CACHE_WRITING |
                    CACHE_COND;
        select_refresh(c, cm);
        cm->stored = t;
        age_place(cm);
    }
    cm->refcount++;
    if (cm->flags & CACHE_INVALID) {
        putlog(LOG_DEBUG | LOG_CACHE, "refresh: uncachable: %s", key.c_str());
        invalidate_unlocked(cm);
        return nullptr;
    }
    if ((cm->flags & CACHE_DISCARD) && t - cm->stored > 60) {
        invalidate_unlocked(cm);
        return nullptr;
    }
    cm->accessed = t;
    if (write) {
        HEADER *h = parsed.release();
        std::size_t text_len = std::strlen(header_text);
        // The object is its header and its body, as the limit is checked while it grows: a body
        // that fits only without its header would be copied whole and then dropped.
        std::uint64_t limit = *maxsize_;
        if (limit && (h->flags & HEADER_LENGTH_KNOWN) &&
            (h->content_length > limit || text_len > limit - h->content_length) && !(cm->flags & CACHE_FORCE)) {
            putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu exceeds maxsize: %u",
                   static_cast<std::size_t>(h->content_length), *maxsize_);
            http_header_free(h);
            invalidate_unlocked(cm);
            return nullptr;
        }
        bool any = false;
        std::string vary = vary_values(h, c ? c->request : nullptr, &any);
        if (!vary.empty())
            cm->vary = std::make_unique<std::string>(std::move(vary));
        freshness_take(cm, h);
        cm->header = header_share(h);
        cm->body_offset = text_len;
        cm->store = select_store(c);
        cm->md5_context = EVP_MD_CTX_new();
        if (cm->md5_context && EVP_DigestInit_ex(cm->md5_context, EVP_md5(), nullptr) == 1)
            EVP_DigestUpdate(cm->md5_context, header_text, text_len);
        if (add_unlocked(cm, header_text, text_len) != 0)
            return nullptr;
        putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", cm->body_offset);
        return cm;
    }
    if (!header_take(cm)) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", cm->key.c_str());
        *verify = false;
        invalidate_unlocked(cm);
        return nullptr;
    }
    freshness_update(cm, t);
    if (!(flags & CACHE_OFFLINE) && (cm->flags & CACHE_VIOLATION) && !*serve_uncacheable_) {
        *verify = false;
        close_unlocked(cm, false);
        return nullptr;
    }
    // An object stored for one set of request headers serves only requests that have the same;
    // one stored before a restart no longer knows them, and serves none.
    if (cm->vary || cm->varies) {
        bool any = false;
        std::string wanted = vary_values(cm->header.get(), c ? c->request : nullptr, &any);
        // Without the values kept (after a restart) a variant's key still tells them apart.
        std::string_view url = variant_url(cm->key);
        bool same = cm->vary ? wanted == *cm->vary
                             : !url.empty() && variant_key(std::string(url), variant_names(cm->key), wanted) == cm->key;
        if (any || !c || !same) {
            *verify = false;
            close_unlocked(cm, false);
            return nullptr;
        }
    }
    return cm;
}

void CacheSection::clean_after_open(CACHEMAP *cm) {
    std::time_t t = now();
    unsigned interval = *clean_interval_ ? *clean_interval_ : 30;
    bool due = !clean_threshold_ || clean_threshold_ + interval <= t;
    std::uint64_t extra_mark = *memory_size_ > *memory_free_extra_ ? *memory_size_ - *memory_free_extra_ : 0;
    if (mapped_bytes_ > extra_mark && !due && clean_warning_ <= 2)
        clean_warning_ = 3;
    bool store_over = false;
    if (cm && cm->store && cm->store->used > cm->store->size) {
        cm->store->full = true;
        store_over = true;
    }
    if (mapped_objects_ >= MAX_MEMENTRIES || mapped_bytes_ > *memory_size_ || store_over)
        clean();
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *c, const std::string &key, const char *header_text, int flags) {
    // A new object's header is parsed once, before the mutex.
    HeaderPtr parsed(nullptr, http_header_free);
    if (flags & CACHE_OPEN_WRITE) {
        parsed.reset(header_text ? http_header_parse_response(header_text) : nullptr);
        if (!parsed)
            return nullptr;
    }
    mutex_lock();
    CACHEMAP *cm = open_locked(c, key, header_text, parsed, flags);
    clean_after_open(cm);
    unlock();
    file_times_flush();
    return cm;
}

CACHEMAP *CacheSection::lookup(CONNECTION_T *c, const std::string &key, bool offline, const HEADER *request,
                               HitView *view) {
    if (!offline && request->cache_control)
        putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s", request->cache_control);
    CacheControl cc = offline ? CacheControl() : cache_control_parse(request->cache_control);
    mutex_lock();
    HeaderPtr none(nullptr, http_header_free);
    CACHEMAP *cm = open_locked(c, key, nullptr, none, offline ? CACHE_OFFLINE : 0);
    if (cm) {
        if (!offline)
            check_unlocked(cm, cc);
        *view = hit_view_unlocked(cm);
    }
    clean_after_open(cm);
    unlock();
    file_times_flush();
    return cm;
}

// The key a new object is stored under: a response with Vary is stored as a variant of its URL.
std::string CacheSection::variant_key_for(CONNECTION_T *c, const std::string &url, const HEADER *response,
                                          std::string *names) {
    *names = vary_names_normal(header_values(response, "Vary"));
    bool any = false;
    std::string values = vary_values(response, c ? c->request : nullptr, &any);
    return names->empty() || any ? url : variant_key(url, *names, values);
}

// A lookup of a URL that holds no object itself but is known to vary: the variant of the request's
// values.
CACHEMAP *CacheSection::variant_find(CONNECTION_T *c, const std::string &url) {
    auto known = variants_.find(url);
    if (known == variants_.end() || known->second.names.empty() || !c || !c->request)
        return nullptr;
    const std::string &names = known->second.names;
    return find_unlocked(variant_key(url, names, variant_values(names, c->request)));
}

// Marks an object invalid for good; it goes now unless it has users, then with its last one.
void CacheSection::drop_unlocked(CACHEMAP *cm) {
    if (cm->flags & CACHE_INVALID)
        return;
    putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", cm->key.c_str());
    cm->flags |= CACHE_INVALID;
    journal_add(cm);
    if (cm->refcount == 0)
        remove_object(cm);
}

void CacheSection::variant_register(const std::string &url, const std::string &key, const std::string &names) {
    Variants &v = variants_[url];
    if (!names.empty())
        v.names = names;
    v.keys.insert(key);
    // The URL started to vary: a copy under the URL itself is no longer the answer.
    if (CACHEMAP *plain = find_unlocked(url))
        drop_unlocked(plain);
}

void CacheSection::variant_forget(const CACHEMAP *cm) {
    std::string_view url = variant_url(cm->key);
    if (url.empty())
        return;
    auto v = variants_.find(std::string(url));
    if (v == variants_.end())
        return;
    v->second.keys.erase(cm->key);
    if (v->second.keys.empty())
        variants_.erase(v);
}

// cache_open's work; the mutex is held on entry and on return, and released on the way only for
// file and checksum work on an object it references.
CACHEMAP *CacheSection::open_locked(CONNECTION_T *c, const std::string &url, const char *header_text, HeaderPtr &parsed,
                                    int flags) {
    bool verify = false, again = false;
    CACHEMAP *cm = nullptr;
    std::string vary_names;
    std::string key = parsed ? variant_key_for(c, url, parsed.get(), &vary_names) : url;
    // An object mapped from its file meanwhile, or by another request, is looked up again.
    for (int tries = 0; tries < 1000; tries++) {
        again = false;
        cm = open_unlocked(c, key, header_text, parsed, flags, now(), &verify, &again);
        if (!again)
            break;
    }
    if (cm && (flags & CACHE_OPEN_WRITE) && key != url)
        variant_register(url, key, vary_names);
    else if (cm && (flags & CACHE_OPEN_WRITE))
        invalidate_url_unlocked(url, false); // the URL stopped varying: its variants are old answers
    if (cm && verify) {
        // The checksum is taken without the mutex: the reference keeps the mapping where it is.
        unlock();
        char got[32];
        bool computed = md5_compute(cm, got);
        mutex_lock();
        if (computed && cm->md5[0] != '0' && cm->md5[0] != '(' && std::strcmp(cm->md5, got) != 0) {
            putlog(LOG_ERROR | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check", cm->md5, got);
            invalidate_unlocked(cm);
            cm = nullptr;
        } else if (computed) {
            if (cm->md5[0] == '0' || cm->md5[0] == '(')
                std::memcpy(cm->md5, got, sizeof got);
            cm->md5_verified = true;
        }
    }
    return cm;
}

bool CacheSection::exists(const std::string &key) {
    mutex_lock();
    bool found = find_unlocked(key) != nullptr;
    unlock();
    return found;
}

void CacheSection::invalidate_key(const std::string &key) {
    mutex_lock();
    invalidate_url_unlocked(key, true);
    unlock();
}

// Marks the URL's object (when `itself`) and every variant of it invalid; those without users go.
void CacheSection::invalidate_url_unlocked(const std::string &url, bool itself) {
    std::vector<std::string> keys;
    if (itself)
        keys.push_back(url);
    if (auto v = variants_.find(url); v != variants_.end())
        keys.insert(keys.end(), v->second.keys.begin(), v->second.keys.end());
    for (const std::string &k : keys)
        if (CACHEMAP *cm = find_unlocked(k))
            drop_unlocked(cm);
}

// ---- appending -------------------------------------------------------------------------------------

bool CacheSection::file_create(CACHEMAP *cm) {
    std::string path = object_path(cm->store, cm->key);
    unlink_list_zap(path);
    unlink_wait(path);
    // The mutex was released while the old file went: the object may have been dropped, or its
    // store reconfigured away, meanwhile.
    if (cm->flags & CACHE_INVALID)
        return false;
    Store *store = cm->store;
    if (!store)
        return true; // kept in memory only
    std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0755) == 0) {
        chmod(dir.c_str(), 0755);
    } else if (errno != EEXIST) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", dir.c_str(), err, strerror(err));
        if (err == ENOSPC)
            store->full = true;
        else
            putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure",
                   store->directory.c_str());
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", store->directory.c_str(), err, strerror(err));
        if (err == ENOSPC) {
            store->full = true;
            return false;
        }
        cm->store = nullptr; // kept in memory only
        return true;
    }
    fchmod(fd, 0644);
    cm->fd = fd;
    store->objects++;
    cm->flags |= CACHE_DISK;
    journal_add(cm);
    return true;
}

// The mapping length that makes room for `n` more bytes, or 0 when there is room already.
std::size_t CacheSection::grow_length(const CACHEMAP *cm, std::size_t n) const {
    std::size_t need = cm->size + n;
    if (cm->addr && need <= cm->mapped_length)
        return 0;
    constexpr std::size_t step = 65536;
    constexpr std::size_t announced_at_once = 64u << 20;
    const HEADER *h = cm->header.get();
    std::size_t announced = h && (h->flags & HEADER_LENGTH_KNOWN) && !h->chunked
                                ? cm->body_offset + static_cast<std::size_t>(h->content_length)
                                : 0;
    // A download of known size is mapped once; a length nobody could store in one go is not taken
    // on trust (an origin may announce any length).
    if (announced >= need && announced - cm->size <= announced_at_once)
        return announced;
    return (std::max(need, cm->size + cm->size / 4) + step - 1) / step * step;
}

// Grows a disk object's file to `length` before its mapping does: a full device is an error here,
// never a fault when the bytes are copied in. Needs no lock; returns 0 or the error number.
static int file_grow(const std::string &key, int fd, std::size_t from, std::size_t length) {
    if (cache_file_ops.fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(length - from)) == 0)
        return 0;
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: ftruncate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
           key.c_str(), err, strerror(err), length - from, from, length);
    return err;
}

// A file that could not grow: a full device makes its store full.
void CacheSection::file_grow_failed(CACHEMAP *cm, int err) {
    if ((err == ENOSPC || err == EDQUOT) && cm->store)
        cm->store->full = true;
    invalidate_unlocked(cm);
}

bool CacheSection::map_grow(CACHEMAP *cm, std::size_t length) {
    void *addr;
    if (!cm->addr)
        addr = cm->fd >= 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, cm->fd, 0)
                           : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        addr = mremap(cm->addr, cm->mapped_length, length, MREMAP_MAYMOVE);
    if (addr == MAP_FAILED) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: %s:%d:%s] unable to create memory map", cm->key.c_str(),
               cm->addr ? "p_mremap" : "mmap", err, strerror(err));
        putlog(LOG_ERROR | LOG_CACHE,
               "cache: memory: %d objects, %llu bytes, Memory cache size: %u bytes, Memory free extra: %u bytes",
               mapped_objects_, static_cast<unsigned long long>(mapped_bytes_), *memory_size_, *memory_free_extra_);
        return false;
    }
    if (!cm->addr) {
        cm->flags |= CACHE_MEM;
        mapped_objects_++;
        if (performance_log)
            performance_log->set_cache_mmaps_created(1);
    }
    cm->addr = static_cast<char *>(addr);
    cm->mapped_length = length;
    madvise(cm->addr, cm->mapped_length, MADV_WILLNEED);
    return true;
}

// Counts `len` bytes copied in after `size`; -1 (the object invalidated) past the largest size.
int CacheSection::commit_unlocked(CACHEMAP *cm, std::size_t len) {
    cm->size += len;
    mapped_bytes_ += len;
    if (cm->store && (cm->flags & CACHE_DISK)) {
        cm->store->used += len;
        if (cm->store->used > cm->store->size)
            cm->store->full = true;
    }
    if (*maxsize_ && cm->size > *maxsize_ && !(cm->flags & (CACHE_INVALID | CACHE_FORCE))) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u", cm->size, *maxsize_);
        invalidate_unlocked(cm);
        return -1;
    }
    if (cm->refcount > 1)
        wake(cm);
    return 0;
}

// The first bytes of an object (its header text), with the mutex held throughout.
int CacheSection::add_unlocked(CACHEMAP *cm, const char *data, std::size_t len) {
    if (cm->flags & CACHE_INVALID) {
        invalidate_unlocked(cm);
        return -1;
    }
    if (!cm->addr && cm->size == 0) {
        if (cm->store) {
            if (!file_create(cm)) {
                invalidate_unlocked(cm);
                return -1;
            }
        } else {
            putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory");
        }
    }
    if (std::size_t length = grow_length(cm, len)) {
        int err = cm->fd >= 0 ? file_grow(cm->key, cm->fd, cm->mapped_length, length) : 0;
        if (err) {
            file_grow_failed(cm, err);
            return -1;
        }
        if (!map_grow(cm, length)) {
            invalidate_unlocked(cm);
            return -1;
        }
    }
    std::memcpy(cm->addr + cm->size, data, len);
    return commit_unlocked(cm, len);
}

// The body as it arrives. Only the writer grows the file and the mapping and writes past `size`,
// and readers read below it: the file grows and the bytes are copied without the mutex, which only
// guards moving the mapping and counting the bytes in.
int CacheSection::add(CACHEMAP *cm, const char *data, std::size_t len) {
    if (len == 0)
        return 0;
    if (cm->md5_context)
        EVP_DigestUpdate(cm->md5_context, data, len);
    mutex_lock();
    if (cm->flags & CACHE_INVALID) {
        invalidate_unlocked(cm);
        unlock();
        return -1;
    }
    if (std::size_t length = grow_length(cm, len)) {
        if (cm->fd >= 0) {
            int fd = cm->fd;
            std::size_t from = cm->mapped_length;
            unlock();
            int err = file_grow(cm->key, fd, from, length);
            mutex_lock();
            if (err) {
                file_grow_failed(cm, err);
                unlock();
                return -1;
            }
        }
        if (!map_grow(cm, length)) {
            invalidate_unlocked(cm);
            unlock();
            return -1;
        }
    }
    char *to = cm->addr + cm->size;
    unlock();
    std::memcpy(to, data, len);
    mutex_lock();
    int rc = commit_unlocked(cm, len);
    unlock();
    return rc;
}

// ---- closing and removing --------------------------------------------------------------------------

void CacheSection::writer_end(CACHEMAP *cm) {
    if (cm->fd >= 0) {
        ::close(cm->fd);
        cm->fd = -1;
    }
    EVP_MD_CTX_free(cm->md5_context);
    cm->md5_context = nullptr;
}

void CacheSection::close_unlocked(CACHEMAP *cm, bool finished) {
    cm->refcount--;
    bool writer = cm->flags & CACHE_WRITING;
    if (writer && !finished)
        return;
    if (writer)
        wake(cm);
    if (cm->flags & CACHE_BUFFERWAIT)
        return;
    std::time_t t = now();
    if (writer && cm->addr && !(cm->flags & CACHE_INVALID)) {
        if (cm->mapped_length > cm->size) {
            // The file was cut to `size` already (cache_close, without the mutex).
            void *addr = mremap(cm->addr, cm->mapped_length, cm->size, 0);
            if (addr != MAP_FAILED) {
                cm->addr = static_cast<char *>(addr);
                cm->mapped_length = cm->size;
            }
        }
        HEADER *h = http_header_dup(cm->header.get());
        h->content_length = cm->size - cm->body_offset;
        h->chunked = false;
        h->flags |= HEADER_LENGTH_KNOWN;
        cm->header = header_share(h);
        if (cm->fd >= 0)
            msync(cm->addr, cm->mapped_length, MS_ASYNC);
    }
    if ((cm->flags & CACHE_INVALID) && cm->refcount == 0) {
        remove_object(cm);
        return;
    }
    if (cm->flags & CACHE_INVALID)
        return;
    if (!writer) {
        // At most one file-time update and journal record per object and second.
        touch_unlocked(cm, false, cm->journaled != t);
        return;
    }
    cm->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    if (cm->cond && cm->refcount == 0) {
        pthread_cond_destroy(cm->cond);
        delete cm->cond;
        cm->cond = nullptr;
        cm->flags &= ~CACHE_COND;
    }
    if (cm->size == 0 || (*minsize_ && cm->size < *minsize_)) {
        if (*minsize_)
            putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu less than minsize: %u", cm->size, *minsize_);
        cm->flags |= CACHE_INVALID;
        writer_end(cm);
        if (cm->refcount == 0)
            remove_object(cm);
        return;
    }
    if (cm->store && cm->store->md5 && cm->md5_context) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        if (EVP_DigestFinal_ex(cm->md5_context, digest, &len) == 1)
            hex_digits(digest, 31, cm->md5);
    } else {
        std::strcpy(cm->md5, "0");
    }
    cm->md5_verified = true;
    writer_end(cm);
    touch_unlocked(cm, true, true);
    freshness_take(cm, cm->header.get());
    freshness_update(cm, cm->stored);
    if (cm->refcount > 0)
        wake(cm);
}

void CacheSection::cache_close(CACHEMAP *cm, bool finished) {
    if (!cm)
        return;
    mutex_lock();
    if (finished && (cm->flags & CACHE_WRITING) && !(cm->flags & (CACHE_INVALID | CACHE_BUFFERWAIT)) &&
        cm->fd >= 0) {
        // The data reaches the disk before the journal calls the object complete; the file is cut
        // to what it holds and synced without the mutex, the writer's reference keeping the object.
        int fd = cm->fd;
        std::size_t size = cm->size;
        bool cut = cm->mapped_length > size;
        unlock();
        if (cut && ftruncate(fd, static_cast<off_t>(size)) != 0)
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: ftruncate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
                   cm->key.c_str(), errno, strerror(errno), std::size_t{0}, size, size);
        if (cache_file_ops.fdatasync(fd) != 0)
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fdatasync:%d:%s] unable to write cache file", cm->key.c_str(),
                   errno, strerror(errno));
        mutex_lock();
    }
    close_unlocked(cm, finished);
    unlock();
    file_times_flush();
}

void CacheSection::invalidate_unlocked(CACHEMAP *cm) {
    if (!(cm->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", cm->key.c_str());
        cm->flags |= CACHE_INVALID;
        journal_add(cm);
    }
    if (cm->refcount <= 1) {
        remove_object(cm);
        return;
    }
    cm->refcount--;
    if (cm->flags & CACHE_WRITING) {
        cm->flags &= ~CACHE_WRITING;
        wake(cm);
    }
}

void CacheSection::invalidate(CACHEMAP *cm) {
    if (!cm)
        return;
    mutex_lock();
    invalidate_unlocked(cm);
    if (mapped_objects_ >= MAX_MEMENTRIES)
        clean();
    unlock();
}

void CacheSection::superseded(CACHEMAP *cm) {
    if (!cm)
        return;
    mutex_lock();
    if ((cm->flags & CACHE_WRITING) && !(cm->flags & CACHE_INVALID))
        close_unlocked(cm, false);
    else
        invalidate_unlocked(cm);
    unlock();
}

void CacheSection::mem_delete(CACHEMAP *cm) {
    if (!(cm->flags & CACHE_MEM) || !cm->addr)
        fatal_assertion(kModule, __LINE__, "mem_delete");
    cm->header.reset();
    madvise(cm->addr, cm->mapped_length, MADV_DONTNEED);
    if (cm->fd >= 0 && !(cm->flags & CACHE_WRITING)) {
        ::close(cm->fd);
        cm->fd = -1;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", cm->key.c_str());
    munmap(cm->addr, cm->mapped_length);
    cm->addr = nullptr;
    cm->mapped_length = 0;
    mapped_bytes_ = mapped_bytes_ > cm->size ? mapped_bytes_ - cm->size : 0;
    mapped_objects_--;
    cm->flags &= ~CACHE_MEM;
    cm->md5_verified = false;
    if (performance_log)
        performance_log->set_cache_mmaps_deleted(1);
}

void CacheSection::disk_delete(CACHEMAP *cm) {
    if (!(cm->flags & CACHE_DISK) || cm->addr || !cm->store)
        fatal_assertion(kModule, __LINE__, "disk_delete");
    putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", cm->key.c_str());
    if (cm->fd >= 0) {
        ::close(cm->fd);
        cm->fd = -1;
    }
    if (!cm->store->directory.empty())
        unlink_list_add(object_path(cm->store, cm->key));
    cm->store->used = cm->store->used > cm->size ? cm->store->used - cm->size : 0;
    cm->store->objects--;
    cm->flags &= ~CACHE_DISK;
}

void CacheSection::remove_object(CACHEMAP *cm) {
    variant_forget(cm);
    if (cm->flags & CACHE_MEM)
        mem_delete(cm);
    if (cm->flags & CACHE_DISK)
        disk_delete(cm);
    table_remove(cm);
    writer_end(cm);
    if (cm->cond) {
        pthread_cond_destroy(cm->cond);
        delete cm->cond;
    }
    delete cm;
}

namespace {

// File times noted under the mutex and set after it is released (file_times_flush): the system
// call waits for the file system, and every other request would wait with it.
struct FileTimes {
    std::string path;
    struct timespec times[2];
};
thread_local std::vector<FileTimes> pending_times;

} // namespace

void CacheSection::file_times_flush() {
    for (const FileTimes &f : pending_times)
        utimensat(AT_FDCWD, f.path.c_str(), f.times, AT_SYMLINK_NOFOLLOW);
    pending_times.clear();
}

void CacheSection::touch_unlocked(CACHEMAP *cm, bool stored_too, bool journal) {
    std::time_t t = now();
    cm->accessed = t;
    if (stored_too) {
        cm->stored = t;
        age_place(cm);
    }
    if (!journal)
        return;
    cm->journaled = t;
    if ((cm->flags & CACHE_DISK) && cm->store && pending_times.size() < 64)
        pending_times.push_back({object_path(cm->store, cm->key),
                                 {{cm->accessed - gmtoffset, 0}, {cm->stored - gmtoffset, 0}}});
    journal_add(cm);
}

// ---- readers ---------------------------------------------------------------------------------------

namespace {

void chunk_head(Socket *to, std::size_t n) {
    char line[24];
    int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    to->Write(line, len);
}

void chunk_tail(Socket *to) { to->Write("\r\n", 2); }

void chunk_last(Socket *to) { to->Write("0\r\n\r\n", 5); }

} // namespace

std::uint64_t CacheSection::send(CACHEMAP *cm, Socket *to, bool *complete, Framing framing) {
    *complete = false;
    if (!cm || !to)
        return 0;
    to->nodelay_on();
    mutex_lock();
    if (!(cm->flags & CACHE_MEM)) {
        unlock();
        return 0;
    }
    std::uint64_t dropped_before = to->bytes_dropped;
    if (!(cm->flags & CACHE_WRITING)) {
        // Complete: the mapping stays put while the reference is held.
        const char *body = cm->addr + cm->body_offset;
        std::size_t n = cm->size - cm->body_offset;
        bool cut = (cm->flags & CACHE_INVALID) && !body_whole(cm);
        unlock();
        return cut ? 0 : send_bytes(body, n, to, complete, framing);
    }
    bool chunked = framing == Framing::chunked;
    // Following a writer: each new range is copied out under the mutex (the writer may move the
    // mapping as it grows) and sent without it.
    putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
    std::size_t block;
    char *buf = transfer_buffer(&block);
    std::size_t pos = cm->body_offset;
    for (;;) {
        while (pos < cm->size && !to->error) {
            std::size_t part = std::min(block, cm->size - pos);
            std::memcpy(buf, cm->addr + pos, part);
            unlock();
            if (chunked)
                chunk_head(to, part);
            to->Write(buf, static_cast<long>(part));
            if (chunked)
                chunk_tail(to);
            to->Flush();
            mutex_lock();
            pos += part;
        }
        if (to->error || (cm->flags & CACHE_INVALID) || !(cm->flags & CACHE_WRITING))
            break;
        struct timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += to->Get_timeout() > 0 ? to->Get_timeout() : 60;
        std::size_t before = cm->size;
        int rc = 0;
        while (cm->size == before && (cm->flags & CACHE_WRITING) && rc == 0)
            rc = cond_timedwait(cm->cond, &deadline);
        if (rc != 0 && cm->size == before)
            break; // the writer went quiet for a whole timeout
    }
    *complete = !to->error && !(cm->flags & (CACHE_INVALID | CACHE_WRITING)) && pos == cm->size;
    std::size_t sent = pos - cm->body_offset;
    unlock();
    if (*complete && chunked)
        chunk_last(to);
    to->Flush();
    *complete = *complete && !to->error;
    std::uint64_t dropped = to->bytes_dropped - dropped_before;
    return sent > dropped ? sent - dropped : 0;
}

// Writes from the mapping in bounded slices: a slow client holds back the sending, not memory.
std::uint64_t CacheSection::send_bytes(const char *data, std::size_t n, Socket *to, bool *complete,
                                       Framing framing) {
    std::uint64_t dropped_before = to->bytes_dropped;
    std::size_t sent = 0;
    constexpr std::size_t slice = 256 * 1024;
    bool chunked = framing == Framing::chunked;
    if (chunked && n > 0)
        chunk_head(to, n);
    while (sent < n && !to->error) {
        std::size_t part = std::min(slice, n - sent);
        to->Write(data + sent, static_cast<long>(part));
        sent += part;
        if (to->out_length() > 0)
            to->Flush();
    }
    if (chunked && !to->error) {
        if (n > 0)
            chunk_tail(to);
        chunk_last(to);
    }
    to->Flush();
    *complete = !to->error;
    std::uint64_t dropped = to->bytes_dropped - dropped_before;
    return sent > dropped ? sent - dropped : 0;
}

std::uint64_t CacheSection::send_range(CACHEMAP *cm, Socket *to, std::uint64_t first, std::uint64_t length,
                                       bool *complete) {
    *complete = false;
    if (!cm || !to)
        return 0;
    mutex_lock();
    bool usable = (cm->flags & CACHE_MEM) && !(cm->flags & (CACHE_WRITING | CACHE_INVALID)) &&
                  first + length <= cm->size - cm->body_offset;
    const char *data = usable ? cm->addr + cm->body_offset + first : nullptr;
    unlock();
    if (!usable)
        return 0;
    to->nodelay_on();
    return send_bytes(data, static_cast<std::size_t>(length), to, complete);
}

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
    std::string text = cm->addr ? std::string(cm->addr, std::min(cm->body_offset, cm->size)) : std::string();
    unlock();
    return text;
}

std::size_t CacheSection::get_cachemap_size(CACHEMAP *cm) {
    mutex_lock();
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

bool CacheSection::check_unlocked(CACHEMAP *cm, const CacheControl &cc) {
    if (!(cm->flags & CACHE_PREFETCHED) &&
        freshness_request_validate(cc, cm->freshness, cm->flags & CACHE_EXPIRED, cm->stored, now()))
        cm->flags |= CACHE_VALIDATE;
    return cm->flags & CACHE_VALIDATE;
}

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

CacheSection::HitView CacheSection::hit_view_unlocked(CACHEMAP *cm) {
    HitView v;
    v.cm = cm;
    v.header = cm->header;
    v.flags = cm->flags;
    v.body = cm->addr && cm->size > cm->body_offset ? cm->size - cm->body_offset : 0;
    if ((cm->flags & CACHE_MEM) && !(cm->flags & CACHE_WRITING) && (!(cm->flags & CACHE_INVALID) || body_whole(cm)))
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

std::uint64_t CacheSection::send_view(const HitView &view, Socket *to, bool *complete, Framing framing) {
    *complete = false;
    if (!view.data)
        return send(view.cm, to, complete, framing);
    to->nodelay_on();
    return send_bytes(view.data, view.body, to, complete, framing);
}

// Header fields a 304 may not change in the stored response.
static bool not_updated(const std::string &name) {
    static const char *const kept[] = {"Content-Length", "Transfer-Encoding", "Set-Cookie", "Set-Cookie2",
                                       "Content-Encoding", "Content-Range", "Connection", "Keep-Alive",
                                       "Proxy-Connection", "TE", "Trailer", "Upgrade"};
    for (const char *k : kept)
        if (strcasecmp(name.c_str(), k) == 0)
            return true;
    return false;
}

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
        freshness_take(cm, h);
        cm->header = header_share(h);
    }
    freshness_update(cm, cm->stored);
    unlock();
    file_times_flush();
}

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
    t.objects = index_count_;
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

std::vector<CacheSection::ObjectRow> CacheSection::object_page(AgePosition before, std::size_t limit,
                                                              AgePosition *resume, bool *at_end) {
    std::vector<ObjectRow> rows;
    rows.reserve(std::min<std::size_t>(limit, 1024));
    mutex_lock();
    age_sort();
    std::size_t end = age_.size();
    if (!before.newest()) {
        AgeSlot probe{before.stored, before.number, nullptr};
        end = static_cast<std::size_t>(
            std::lower_bound(age_.begin(), age_.end(), probe,
                             [](const AgeSlot &a, const AgeSlot &b) {
                                 return age_before(a.stored, a.number, b.stored, b.number);
                             }) -
            age_.begin());
    }
    std::size_t at = end, visits = 0, budget = limit * 4;
    while (at > 0 && rows.size() < limit && visits < budget) {
        const AgeSlot &slot = age_[--at];
        visits++;
        *resume = {slot.stored, slot.number};
        const CACHEMAP *cm = slot.cm;
        if (cm && !(cm->flags & CACHE_INVALID))
            rows.push_back({cm->key, cm->size, cm->flags, cm->refcount, cm->stored, cm->accessed,
                            {slot.stored, slot.number}});
    }
    *at_end = at == 0;
    unlock();
    return rows;
}

void CacheSection::fill_for_test(std::size_t n, std::time_t first, unsigned per_second) {
    mutex_lock();
    age_.reserve(age_.size() + n);
    for (std::size_t i = 0; i < n; i++) {
        CACHEMAP *cm = new CACHEMAP;
        cm->key = "http://synthetic.test:80/" + std::to_string(i);
        cm->bucket = static_cast<unsigned>(hash_key(BUCKETS, cm->key.c_str()));
        table_add(cm);
        cm->size = 1000 + i % 5000;
        cm->stored = cm->accessed = first + static_cast<std::time_t>(i / (per_second ? per_second : 1));
        age_place(cm, true);
    }
    age_sort();
    unlock();
}

bool CacheSection::remove_unused(const std::string &key) {
    mutex_lock();
    CACHEMAP *cm = find_unlocked(key);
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
    CACHEMAP *cm = cache_open(nullptr, key, nullptr, CACHE_OFFLINE);
    if (!cm)
        return false;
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
    out->md5.assign(cm->md5, strnlen(cm->md5, sizeof cm->md5));
    out->header_text = cm->addr ? std::string(cm->addr, std::min(cm->body_offset, cm->size)) : std::string();
    unlock();
    out->flags = std::move(flags);
    cache_close(cm, false);
    return true;
}

// ---- the unlink thread -----------------------------------------------------------------------------

void CacheSection::unlink_list_add(const std::string &path) {
    unlink_list_.push_back(path);
    pthread_cond_signal(&unlink_cond_);
}

void CacheSection::unlink_list_zap(const std::string &path) {
    auto it = std::find(unlink_list_.begin(), unlink_list_.end(), path);
    if (it != unlink_list_.end())
        unlink_list_.erase(it);
}

// A file being deleted right now must be gone before a new object of the same key creates it.
void CacheSection::unlink_wait(const std::string &path) {
    while (!unlink_inflight_.empty() && unlink_inflight_ == path)
        cond_wait(&unlink_done_);
}

void CacheSection::unlink_thread() {
    mutex_lock();
    for (;;) {
        while (unlink_list_.empty() && !unlink_stop_)
            cond_wait(&unlink_cond_);
        if (unlink_stop_)
            break;
        unlink_inflight_ = std::move(unlink_list_.front());
        unlink_list_.pop_front();
        unlock();
        bool failed = ::unlink(unlink_inflight_.c_str()) != 0 && errno != ENOENT;
        mutex_lock();
        if (failed)
            putlog(LOG_ERROR | LOG_CACHE, "%s: delete failed, another %zu to be deleted", unlink_inflight_.c_str(),
                   unlink_list_.size());
        unlink_inflight_.clear();
        pthread_cond_broadcast(&unlink_done_);
        unlock();
        usleep(10000);
        mutex_lock();
    }
    unlock();
}

void CacheSection::unlink_thread_stop() {
    mutex_lock();
    unlink_stop_ = true;
    pthread_cond_broadcast(&unlink_cond_);
    unlock();
}

void *cache_unlink_thread(void *) {
    cache_section->unlink_thread();
    return nullptr;
}

void CacheSection::graceful_exit() {
    mutex_lock();
    putlog(LOG_CACHE, "starting graceful exit");
    for (const std::string &path : unlink_list_)
        ::unlink(path.c_str());
    unlink_list_.clear();
    for (Store &store : stores_)
        if (!store.directory.empty() && store.journal_fd >= 0)
            journal_write(&store, true);
    putlog(LOG_CACHE, "graceful exit done");
    unlock();
}

void cache_graceful_exit() {
    // After a crash the table may be what broke: the journals on disk are the better record.
    if (cache_section && process_stop_status() == 0)
        cache_section->graceful_exit();
}
