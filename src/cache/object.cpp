// An object's life: opening for reading or writing, the stored header's freshness, closing and
// removing.
#include "cache/cache.h"
#include "cache/internal.h"

#include "config/profilematch.h"
#include "config/regexp.h"
#include "http/header.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <openssl/evp.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// ---- helpers ---------------------------------------------------------------------------------------

bool cache_key_valid(const std::string &key) {
    if (key.empty() || key.size() > CacheSection::KEY_MAX)
        return false;
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::shared_ptr<const HEADER> cache_header_share(HEADER *h) {
    return std::shared_ptr<const HEADER>(h, [](const HEADER *p) { http_header_free(const_cast<HEADER *>(p)); });
}

bool cache_body_whole(const CACHEMAP *cm) {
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
        cm->header = cache_header_share(h);
        freshness_take(cm, h);
    }
    return cm->body_offset > 0 && cacheable(cm->header.get());
}



void CacheSection::select_refresh(CONNECTION_T *c, CACHEMAP *cm) {
    // A variant is stored under its URL plus what it varies on; the rule is the URL's.
    std::string_view url = cache_variant_url(cm->key);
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


// ---- opening ---------------------------------------------------------------------------------------

// What opening for reading and for writing share: the object of `key` (for a reader, the
// request's variant of it too), its prefetch window aged. Null when there is none, or (`*invalid`
// set) when it is invalid: a new one cannot take its key while its users hold it.
CACHEMAP *CacheSection::open_find(CONNECTION_T *c, const std::string &key, bool write, std::time_t t,
                                  bool *invalid) {
    CACHEMAP *cm = table_.find(key);
    if (!cm && !write && !variants_.empty())
        cm = variant_find(c, key);
    *invalid = cm && (cm->flags & CACHE_INVALID);
    if (*invalid) {
        putlog(LOG_DEBUG | LOG_CACHE, "object is invalid");
        return nullptr;
    }
    if (cm && (cm->flags & CACHE_PREFETCHED) && t - cm->stored > *prefetch_window_)
        cm->flags &= ~CACHE_PREFETCHED;
    return cm;
}

// The opener's reference, the other thing both ways share.
bool CacheSection::open_reference(CACHEMAP *cm, const std::string &key, std::time_t t) {
    cm->refcount++;
    if (cm->flags & CACHE_INVALID) {
        putlog(LOG_DEBUG | LOG_CACHE, "refresh: uncachable: %s", key.c_str());
        invalidate_unlocked(cm);
        return false;
    }
    if ((cm->flags & CACHE_DISCARD) && t - cm->stored > 60) {
        invalidate_unlocked(cm);
        return false;
    }
    cm->accessed = t;
    return true;
}

CACHEMAP *CacheSection::open_unlocked(CONNECTION_T *c, const std::string &key, const char *header_text,
                                      HeaderPtr &parsed, int flags, std::time_t t, bool *verify, bool *again) {
    if (!*enabled_ || !cache_key_valid(key))
        return nullptr;
    if (flags & CACHE_OPEN_WRITE)
        return open_write(c, key, header_text, parsed, flags, t);
    return open_read(c, key, flags, t, verify, again);
}

CACHEMAP *CacheSection::open_write(CONNECTION_T *c, const std::string &key, const char *header_text,
                                   HeaderPtr &parsed, int flags, std::time_t t) {
    if (c && (c->flags & CONN_CARP_PEER))
        return nullptr;
    bool invalid = false;
    if (CACHEMAP *old = open_find(c, key, true, t, &invalid)) {
        if (old->refcount > 0 || (old->flags & CACHE_PREFETCHED)) {
            if (old->flags & CACHE_PREFETCHED)
                putlog(LOG_CACHE, "attempted to recreate cached file within prefetch window");
            return nullptr;
        }
        putlog(LOG_DEBUG | LOG_CACHE, "recreating file");
        invalidate_unlocked(old);
    } else if (invalid) {
        return nullptr;
    }
    CACHEMAP *cm = object_new(key);
    cm->cond = new pthread_cond_t;
    pthread_cond_init(cm->cond, nullptr);
    cm->flags = (flags & (CACHE_PREFETCHED | CACHE_BUFFERWAIT | CACHE_DISCARD | CACHE_FORCE)) | CACHE_WRITING |
                CACHE_COND;
    select_refresh(c, cm);
    cm->stored = t;
    table_.age_place(cm);
    if (!open_reference(cm, key, t))
        return nullptr;
    return writer_start(c, cm, header_text, parsed.release()) ? cm : nullptr;
}

bool CacheSection::writer_start(CONNECTION_T *c, CACHEMAP *cm, const char *header_text, HEADER *h) {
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
        return false;
    }
    bool any = false;
    std::string vary = vary_values(h, c ? c->request : nullptr, &any);
    if (!vary.empty())
        cm->vary = std::make_unique<std::string>(std::move(vary));
    freshness_take(cm, h);
    cm->header = cache_header_share(h);
    cm->body_offset = text_len;
    cm->store = select_store(c);
    cm->md5_context = EVP_MD_CTX_new();
    if (cm->md5_context && EVP_DigestInit_ex(cm->md5_context, EVP_md5(), nullptr) == 1)
        EVP_DigestUpdate(cm->md5_context, header_text, text_len);
    if (add_unlocked(cm, header_text, text_len) != 0)
        return false;
    putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", cm->body_offset);
    return true;
}

CACHEMAP *CacheSection::open_read(CONNECTION_T *c, const std::string &key, int flags, std::time_t t, bool *verify,
                                  bool *again) {
    bool invalid = false;
    CACHEMAP *cm = open_find(c, key, false, t, &invalid);
    if (!cm || (cm->flags & CACHE_DISCARD))
        return nullptr; // a buffer of one request's response serves no other
    if ((cm->flags & CACHE_WRITING) && (cm->flags & CACHE_BUFFERWAIT)) {
        cm->refcount++;
        cm->accessed = t;
        return cm;
    }
    if (cm->flags & CACHE_MEM) {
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
    if (!open_reference(cm, key, t))
        return nullptr;
    if (!reader_admit(c, cm, flags, t)) {
        *verify = false;
        return nullptr;
    }
    return cm;
}

bool CacheSection::reader_admit(CONNECTION_T *c, CACHEMAP *cm, int flags, std::time_t t) {
    if (!header_take(cm)) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", cm->key.c_str());
        invalidate_unlocked(cm);
        return false;
    }
    freshness_update(cm, t);
    if (!(flags & CACHE_OFFLINE) && (cm->flags & CACHE_VIOLATION) && !*serve_uncacheable_) {
        close_unlocked(cm, false);
        return false;
    }
    // An object stored for one set of request headers serves only requests that have the same;
    // one stored before a restart no longer knows them, and serves none.
    if (cm->vary || cm->varies) {
        bool any = false;
        std::string wanted = vary_values(cm->header.get(), c ? c->request : nullptr, &any);
        // Without the values kept (after a restart) a variant's key still tells them apart.
        std::string_view url = cache_variant_url(cm->key);
        bool same = cm->vary ? wanted == *cm->vary
                             : !url.empty() && cache_variant_key(std::string(url), cache_variant_names(cm->key),
                                                                 wanted) == cm->key;
        if (any || !c || !same) {
            close_unlocked(cm, false);
            return false;
        }
    }
    return true;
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

// ---- closing and removing --------------------------------------------------------------------------

void CacheSection::writer_end(CACHEMAP *cm) {
    if (cm->fd >= 0) {
        ::close(cm->fd);
        cm->fd = -1;
    }
    EVP_MD_CTX_free(cm->md5_context);
    cm->md5_context = nullptr;
}

// The mapping cut to what the object holds and its header announcing that length.
void CacheSection::writer_seal(CACHEMAP *cm) {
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
    cm->header = cache_header_share(h);
    if (cm->fd >= 0)
        msync(cm->addr, cm->mapped_length, MS_ASYNC);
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
    if (writer && cm->addr && !(cm->flags & CACHE_INVALID))
        writer_seal(cm);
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
    writer_finish(cm);
}

// The writer's object is whole: no longer written, kept when it is large enough, its checksum and
// freshness taken.
void CacheSection::writer_finish(CACHEMAP *cm) {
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
            cache_hex_digits(digest, 31, cm->md5);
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


void CacheSection::remove_object(CACHEMAP *cm) {
    variant_forget(cm);
    if (cm->flags & CACHE_MEM)
        mem_delete(cm);
    if (cm->flags & CACHE_DISK)
        disk_delete(cm);
    table_.remove(cm);
    writer_end(cm);
    if (cm->cond) {
        pthread_cond_destroy(cm->cond);
        delete cm->cond;
    }
    delete cm;
}

