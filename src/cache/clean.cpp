// Cleaning: giving memory and disk space back, least recently used objects first.
#include "cache/cache.h"

#include "runtime/assert.h"
#include "runtime/log.h"

#include <algorithm>
#include <vector>

static constexpr const char *kModule = "src/cache.cpp";

unsigned CacheSection::percent(std::uint64_t used, std::uint64_t capacity) const {
    if (used == 0 || capacity == 0)
        return 0;
    return static_cast<unsigned>(static_cast<double>(used) * 100.0 / static_cast<double>(capacity));
}

void CacheSection::clean() {
    std::time_t t = now();
    int limit = mapped_objects_ + 500 < MAX_MEMENTRIES ? MAX_MEMENTRIES : 500;
    if (clean_running_)
        return;
    unsigned interval = *clean_interval_ ? *clean_interval_ : 30;
    if (clean_threshold_ && clean_threshold_ + static_cast<std::time_t>(interval) > t) {
        // Not due: say once per cleaning why nothing is freed now.
        if (clean_warning_ > 0) {
            clean_warning_ = 1;
            return;
        }
        if (mapped_bytes_ > *memory_size_ || mapped_objects_ >= MAX_MEMENTRIES) {
            putlog(LOG_WARNING | LOG_CACHE,
                   "memory: [objects:bytes max_size:free_extra - %d:%llu %u:%u] can not clean for next %d seconds",
                   mapped_objects_, static_cast<unsigned long long>(mapped_bytes_), *memory_size_, *memory_free_extra_,
                   static_cast<int>(clean_threshold_ + interval - t));
            putlog(LOG_WARNING | LOG_CACHE,
                   "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if system has more free "
                   "memory - increase Memory cache size, else increase Memory free extra",
                   *memory_size_, *memory_free_extra_);
        }
        for (const Store &s : stores_)
            if (!s.directory.empty() && s.used > s.size) {
                putlog(LOG_WARNING | LOG_CACHE, "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
                       s.directory.c_str(), s.objects, static_cast<unsigned long long>(s.used), percent(s.used, s.size));
                putlog(LOG_WARNING | LOG_CACHE, "disk store %s is underdimensioned, please consider increasing it",
                       s.directory.c_str());
            }
        clean_warning_ = 1;
        return;
    }
    clean_threshold_ = t;
    putlog(LOG_CACHE, "cleaning triggered");
    clean_running_ = true;

    // One snapshot in table order replaces the walks of the whole table, one per threshold step.
    std::vector<CACHEMAP *> unused;
    std::time_t oldest = 0, newest = 0;
    for (CACHEMAP *head : buckets_)
        for (CACHEMAP *cm = head; cm; cm = cm->next) {
            if (cm->refcount > 0)
                continue;
            unused.push_back(cm);
            if (!oldest || cm->accessed < oldest)
                oldest = cm->accessed;
            if (cm->accessed > newest)
                newest = cm->accessed;
        }
    clean_threshold_ = oldest;
    if (newest == 0) {
        putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
        clean_running_ = false;
        return;
    }
    for (Store &s : stores_) {
        if (s.directory.empty())
            continue;
        putlog(LOG_CACHE, "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
               s.directory.c_str(), s.objects, static_cast<unsigned long long>(s.used), percent(s.used, s.size), s.full);
        if (!s.full && s.used <= s.size)
            s.target = s.size;
        else {
            std::uint64_t amount = s.clean_amount > 9999999 ? s.clean_amount : 10000000;
            s.target = s.used > amount ? s.used - amount : 0;
        }
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %llu, used: %u%%", mapped_objects_,
           static_cast<unsigned long long>(mapped_bytes_), percent(mapped_bytes_, *memory_size_));
    std::uint64_t memory_target = mapped_bytes_ <= *memory_size_
                                      ? *memory_size_
                                      : (*memory_size_ > *memory_free_extra_ ? *memory_size_ - *memory_free_extra_ : 0);

    // The step at which the stepped walk would first take each object; within a step, table order.
    std::time_t step = (newest - oldest) / 128 + 1;
    std::time_t last_step = (newest + step - oldest) / step;
    struct Taken {
        std::time_t step;
        CACHEMAP *cm;
    };
    std::vector<Taken> order;
    order.reserve(unused.size());
    for (CACHEMAP *cm : unused) {
        if (cm->flags & CACHE_DISCARD) {
            if (t - cm->stored > 60)
                order.push_back({1, cm});
            continue;
        }
        std::time_t k = std::max<std::time_t>(1, (cm->accessed - oldest + step - 1) / step);
        if (k <= last_step)
            order.push_back({k, cm});
    }
    std::stable_sort(order.begin(), order.end(), [](const Taken &a, const Taken &b) { return a.step < b.step; });
    for (const Taken &taken : order) {
        CACHEMAP *cm = taken.cm;
        clean_threshold_ = oldest + taken.step * step;
        if (!(cm->flags & (CACHE_MEM | CACHE_DISK)) || ((cm->flags & CACHE_DISK) && !cm->store))
            fatal_assertion(kModule, __LINE__, "clean");
        if (cm->flags & CACHE_DISCARD) {
            invalidate_unlocked(cm);
            continue;
        }
        if (cm->flags & CACHE_DISK) {
            if (cm->store->used > cm->store->target) {
                invalidate_unlocked(cm);
                continue;
            }
            cm->store->full = false;
        }
        if ((cm->flags & CACHE_MEM) && (mapped_bytes_ > memory_target || mapped_objects_ > limit)) {
            if (cm->flags & CACHE_DISK)
                mem_delete(cm);
            else
                invalidate_unlocked(cm);
        }
    }
    clean_threshold_ = oldest + last_step * step;

    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %llu, used: %u%%", mapped_objects_,
           static_cast<unsigned long long>(mapped_bytes_), percent(mapped_bytes_, *memory_size_));
    std::uint64_t extra_mark = *memory_size_ > *memory_free_extra_ ? *memory_size_ - *memory_free_extra_ : 0;
    if (mapped_bytes_ > extra_mark) {
        underdimensioned_ = true;
        clean_warning_ = 2;
        putlog(LOG_WARNING | LOG_CACHE, "memory cache: underdimensioned, please consider increasing memory cache size");
    } else {
        clean_warning_ = 0;
    }
    for (const Store &s : stores_)
        if (!s.directory.empty())
            putlog(LOG_CACHE, "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
                   s.directory.c_str(), s.objects, static_cast<unsigned long long>(s.used), percent(s.used, s.size),
                   s.full);
    clean_running_ = false;
}
