// The disk stores and the objects' memory: choosing a store, the objects' files and mappings
// (mapping again after a restart, growing while written, deleting), file times, the unlink thread.
// Each store's journal is in journal.cpp.
#include "cache/cache.h"
#include "cache/internal.h"

#include "config/profilematch.h"
#include "http/header.h"
#include "logging/performance.h"
#include "net/hash.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/stop.h"
#include "session/record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int fallocate_default(int fd, off_t offset, off_t length) {
    int rc = posix_fallocate(fd, offset, length);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}
CacheFileOps cache_file_ops = {fallocate_default, ::fdatasync};

// ---- choosing a store ------------------------------------------------------------------------------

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

// ---- names and checksums ---------------------------------------------------------------------------

void cache_hex_digits(const unsigned char *digest, int count, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < count; i++)
        out[i] = hex[(digest[i / 2] >> ((i % 2) ? 0 : 4)) & 0xf];
    out[count] = '\0';
}

bool cache_md5_hex(const void *data, std::size_t n, int count, char *out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr) != 1)
        return false;
    cache_hex_digits(digest, count, out);
    return true;
}

bool CacheSection::md5_compute(const CACHEMAP *cm, char out[32]) { return cache_md5_hex(cm->addr, cm->size, 31, out); }

std::string CacheSection::object_path(const Store *store, const std::string &key) const {
    char name[33];
    cache_md5_hex(key.data(), key.size(), 32, name);
    char dir[8];
    std::snprintf(dir, sizeof dir, "%.2x", static_cast<unsigned>(hash_key(256, key.c_str())));
    return store->directory + "/" + dir + "/" + name;
}

// ---- mapping a stored file again -------------------------------------------------------------------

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
        fatal_assertion(kCacheModule, __LINE__, "cache_open");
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
        table_.age_place(cm);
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

// ---- appending (growing file and mapping) -------------------------------------------------------------------------------------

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


void CacheSection::mem_delete(CACHEMAP *cm) {
    if (!(cm->flags & CACHE_MEM) || !cm->addr)
        fatal_assertion(kCacheModule, __LINE__, "mem_delete");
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
        fatal_assertion(kCacheModule, __LINE__, "disk_delete");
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
        table_.age_place(cm);
    }
    if (!journal)
        return;
    cm->journaled = t;
    if ((cm->flags & CACHE_DISK) && cm->store && pending_times.size() < 64)
        pending_times.push_back({object_path(cm->store, cm->key),
                                 {{cm->accessed - gmtoffset, 0}, {cm->stored - gmtoffset, 0}}});
    journal_add(cm);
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
