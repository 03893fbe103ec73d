// Cleaning: giving memory and disk space back, least recently used objects first. The choice of
// victims is a pure function of a snapshot (cache_clean_choose); CacheSection::clean takes the
// snapshot under the mutex, logs, and removes what was chosen.
#include "cache/clean.h"

#include "cache/cache.h"
#include "cache/internal.h"
#include "runtime/assert.h"
#include "runtime/log.h"

#include <algorithm>
#include <vector>

// ---- the choice --------------------------------------------------------------------------------------

void cache_clean_span(const std::vector<CleanCandidate> &candidates, std::time_t *oldest, std::time_t *newest) {
    *oldest = *newest = 0;
    // oldest and newest become the lowest and highest access times. A 0 in oldest counts as unset,
    // so an empty list leaves both at 0.
    for (const CleanCandidate &c : candidates) {
        if (!*oldest || c.accessed < *oldest)
            *oldest = c.accessed;
        if (c.accessed > *newest)
            *newest = c.accessed;
    }
}

namespace {

// What a victim gives back, counted off before the next one is chosen.
struct Remaining {
    std::uint64_t mapped_bytes;
    int mapped_objects;
    std::vector<CleanStore> stores;

    void unmap(const CleanCandidate &c) {
        // Clamped at zero so that a size larger than the remaining count never wraps the unsigned
        // value.
        mapped_bytes = mapped_bytes > c.size ? mapped_bytes - c.size : 0;
        mapped_objects--;
    }
    // A dropped object gives back its mapping if it is mapped and its store bytes if it is on
    // disk.
    void drop(const CleanCandidate &c) {
        if (c.mem)
            unmap(c);
        if (c.disk) {
            std::uint64_t &used = stores[static_cast<std::size_t>(c.store)].used;
            used = used > c.size ? used - c.size : 0;
        }
    }
};

} // namespace

CleanChoice cache_clean_choose(const CleanInput &in) {
    CleanChoice choice;
    choice.relieved.assign(in.stores.size(), false);
    std::time_t oldest = 0, newest = 0;
    cache_clean_span(in.candidates, &oldest, &newest);
    // The step at which a walk by rising thresholds would first take each object.
    std::time_t step = (newest - oldest) / 128 + 1;
    // The span is cut into at most 128 steps. For example, with oldest 1000 and newest 1300, step
    // = 300/128+1 = 3, last_step = (1300+3-1000)/3 = 101, and threshold = 1000+303 = 1303, just
    // past the newest access.
    std::time_t last_step = (newest + step - oldest) / step;
    choice.threshold = oldest + last_step * step;
    struct Taken {
        std::time_t step;
        const CleanCandidate *c;
    };
    std::vector<Taken> order;
    order.reserve(in.candidates.size());
    for (const CleanCandidate &c : in.candidates) {
        if (c.discard) {
            // Discarded objects all go first at step 1, but only once they were stored more than a
            // minute ago; younger ones are not taken at all.
            if (in.now - c.stored > 60)
                order.push_back({1, &c});
            continue;
        }
        // An object's step is its access time rounded up to a step boundary, and at least 1. For
        // example, with oldest 1000 and step 3, an access at 1007 gives ceil(7/3) = 3.
        std::time_t k = std::max<std::time_t>(1, (c.accessed - oldest + step - 1) / step);
        if (k <= last_step)
            order.push_back({k, &c});
    }
    // stable_sort keeps snapshot order among objects of the same step, so objects of equal age are
    // taken in table order.
    std::stable_sort(order.begin(), order.end(), [](const Taken &a, const Taken &b) { return a.step < b.step; });

    Remaining left{in.mapped_bytes, in.mapped_objects, in.stores};
    // Each victim is decided against what is left after the earlier ones, so objects stop being
    // taken once the targets are met.
    for (const Taken &taken : order) {
        const CleanCandidate &c = *taken.c;
        if (c.discard) {
            choice.victims.push_back({c.id, CleanAction::drop});
            left.drop(c);
            continue;
        }
        if (c.disk) {
            std::size_t s = static_cast<std::size_t>(c.store);
            // A disk object is dropped while its store is still over target. Once the store is
            // within target, its later objects only mark it relieved and stay on disk.
            if (left.stores[s].used > left.stores[s].target) {
                choice.victims.push_back({c.id, CleanAction::drop});
                left.drop(c);
                continue;
            }
            choice.relieved[s] = true;
        }
        // Memory pressure counts both bytes and objects. An object that is also on disk only loses
        // its mapping; one held only in memory is dropped.
        if (c.mem && (left.mapped_bytes > in.memory_target || left.mapped_objects > in.object_limit)) {
            if (c.disk) {
                choice.victims.push_back({c.id, CleanAction::unmap});
                left.unmap(c);
            } else {
                choice.victims.push_back({c.id, CleanAction::drop});
                left.drop(c);
            }
        }
    }
    return choice;
}

// ---- the cleaning ------------------------------------------------------------------------------------

// The snapshot's record of an unused object. An object that is neither mapped nor on a disk, or
// on a disk without a store, is a broken invariant; a discarded buffer the cleaning leaves alone
// (younger than a minute) is not looked at.
static CleanCandidate candidate(const CACHEMAP *cm, std::size_t id, const std::vector<Store *> &stores,
                                std::time_t now) {
    CleanCandidate c;
    c.id = id;
    c.accessed = cm->accessed;
    c.stored = cm->stored;
    c.size = cm->size;
    c.mem = cm->flags & CACHE_MEM;
    c.disk = cm->flags & CACHE_DISK;
    c.discard = cm->flags & CACHE_DISCARD;
    for (std::size_t i = 0; i < stores.size(); i++)
        if (stores[i] == cm->store)
            c.store = static_cast<int>(i);
    bool looked_at = !c.discard || now - c.stored > 60;
    if (looked_at && (!(c.mem || c.disk) || (c.disk && c.store < 0)))
        fatal_assertion(kCacheModule, __LINE__, "clean");
    return c;
}

unsigned CacheSection::percent(std::uint64_t used, std::uint64_t capacity) const {
    if (used == 0 || capacity == 0)
        return 0;
    // The arithmetic is done in double so that used*100 cannot overflow for large stores; 750 of
    // 1000 gives 75.
    return static_cast<unsigned>(static_cast<double>(used) * 100.0 / static_cast<double>(capacity));
}

// Not due: says once per cleaning why nothing is freed now.
void CacheSection::clean_due_report(std::time_t t) {
    // A configured interval of 0 means the default of 30 seconds.
    unsigned interval = *clean_interval_ ? *clean_interval_ : 30;
    // Any nonzero clean_warning_ means a warning was already given since the last cleaning, or
    // that the last cleaning left memory underdimensioned. The warnings are therefore logged at
    // most once between cleanings.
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
}

// Each store's target (its size, or what it holds less its clean amount when it is full), logged
// with what it holds; the stores' figures into the snapshot.
void CacheSection::clean_targets(CleanInput *in) {
    for (Store &s : stores_) {
        if (!s.directory.empty()) {
            putlog(LOG_CACHE,
                   "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
                   s.directory.c_str(), s.objects, static_cast<unsigned long long>(s.used), percent(s.used, s.size),
                   s.full);
            // A store within its size aims at that size. A full or oversized store must come down
            // by at least 10000000 bytes, or by its clean amount if that is larger. For example,
            // used 50000000 with a clean amount of 0 gives a target of 40000000.
            if (!s.full && s.used <= s.size)
                s.target = s.size;
            else {
                std::uint64_t amount = s.clean_amount > 9999999 ? s.clean_amount : 10000000;
                s.target = s.used > amount ? s.used - amount : 0;
            }
        }
        // Every store gets an entry, even one with no directory, so snapshot indices match stores_
        // and the pointer list built in clean.
        in->stores.push_back({s.used, s.target});
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %llu, used: %u%%", mapped_objects_,
           static_cast<unsigned long long>(mapped_bytes_), percent(mapped_bytes_, *memory_size_));
    in->mapped_bytes = mapped_bytes_;
    in->mapped_objects = mapped_objects_;
    // Memory within its size aims at the size. Memory over its size aims at the size minus the
    // free-extra margin, with a floor of 0.
    in->memory_target = mapped_bytes_ <= *memory_size_
                            ? *memory_size_
                            : (*memory_size_ > *memory_free_extra_ ? *memory_size_ - *memory_free_extra_ : 0);
}

void CacheSection::clean_after_report() {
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
}

void CacheSection::clean() {
    std::time_t t = now();
    // The object limit is MAX_MEMENTRIES while 500 more objects would still fit under it, and 500
    // otherwise.
    int limit = mapped_objects_ + 500 < MAX_MEMENTRIES ? MAX_MEMENTRIES : 500;
    if (clean_running_)
        return;
    unsigned interval = *clean_interval_ ? *clean_interval_ : 30;
    // Cleaning runs at most once per interval counted from clean_threshold_. Inside the interval
    // only the report runs.
    if (clean_threshold_ && clean_threshold_ + static_cast<std::time_t>(interval) > t) {
        clean_due_report(t);
        return;
    }
    clean_threshold_ = t;
    putlog(LOG_CACHE, "cleaning triggered");
    clean_running_ = true;

    // One snapshot in table order replaces the walks of the whole table, one per threshold step.
    std::vector<CACHEMAP *> unused;
    CleanInput in;
    std::vector<Store *> stores;
    for (Store &s : stores_)
        stores.push_back(&s);
    table_.each([&](CACHEMAP *cm) {
        // Objects with a reference are never candidates.
        if (cm->refcount > 0)
            return;
        // A candidate's id is its index in `unused`, which maps each chosen victim back to its
        // object.
        in.candidates.push_back(candidate(cm, unused.size(), stores, t));
        unused.push_back(cm);
    });
    std::time_t oldest = 0, newest = 0;
    cache_clean_span(in.candidates, &oldest, &newest);
    clean_threshold_ = oldest;
    // When every access time is 0, clean_threshold_ stays 0, so the next call is not held back by
    // the interval.
    if (newest == 0) {
        putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
        clean_running_ = false;
        return;
    }
    clean_targets(&in);
    in.object_limit = limit;
    in.now = t;
    CleanChoice choice = cache_clean_choose(in);
    // Unmapping keeps the disk copy. Dropped victims go through invalidate_unlocked because clean
    // already runs under the mutex.
    for (const CleanVictim &victim : choice.victims) {
        if (victim.action == CleanAction::unmap)
            mem_delete(unused[victim.id]);
        else
            invalidate_unlocked(unused[victim.id]);
    }
    // A store that was brought within its target is no longer marked full.
    for (std::size_t i = 0; i < stores.size(); i++)
        if (choice.relieved[i])
            stores[i]->full = false;
    // The next cleaning's interval counts from the threshold, which lies just past the newest
    // access seen.
    clean_threshold_ = choice.threshold;
    clean_after_report();
    clean_running_ = false;
}
