// The cache's object table: every object by key (a hashed index), by bucket (the order of the
// walks: journal rewrites, cleaning, reconfiguration) and by the time it was stored (the age index
// the cache page pages through).
//
// Not locked itself: every call is made with the cache section's mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

struct CACHEMAP;

class CacheTable {
public:
    static constexpr unsigned BUCKETS = 104729;

    // Draws the index's hash key (falls back to a fixed one, logged, when the system has none).
    CacheTable();

    // The object of `key`; null when there is none.
    CACHEMAP *find(std::string_view key) const;
    // Adds an object not in the table yet (its `key` and `bucket` set); a second object of the same
    // key is a broken invariant (fatal).
    void add(CACHEMAP *cm);
    // Takes the object out of the index, its bucket and the age index; it is not freed.
    void remove(CACHEMAP *cm);
    std::size_t count() const { return count_; }

    // Calls `visit(cm)` for every object in bucket order; `visit` may remove (and free) the object
    // it is given, no other.
    template <class F> void each(F visit) {
        for (CACHEMAP *head : buckets_)
            for (CACHEMAP *cm = head, *next; cm; cm = next) {
                next = cm_next(cm);
                visit(cm);
            }
    }

    // ---- the age index: every object by (stored, number), oldest first ----
    // Places the object at its `stored` time (again, when that changed). `defer`: many are placed
    // out of order (the journals) and sorted once by age_sort.
    void age_place(CACHEMAP *cm, bool defer = false);
    // Takes the object's place out of the index; its slot stays as a hole for a while.
    void age_forget(CACHEMAP *cm);
    void age_sort();
    void age_reserve(std::size_t more) { age_.reserve(age_.size() + more); }
    // Walks back from the place before (stored, number) ({0, 0}: from the newest), visiting at most
    // `budget` places, holes included, while `more()` says so. `visit(stored, number, cm)` gets
    // every place visited (cm null for a hole). Returns whether the walk reached the oldest place.
    template <class More, class Visit>
    bool age_walk_back(std::time_t stored, std::uint64_t number, std::size_t budget, More more, Visit visit) {
        age_sort();
        std::size_t at = stored == 0 && number == 0 ? age_.size() : age_lower(stored, number);
        std::size_t visits = 0;
        while (at > 0 && more() && visits < budget) {
            const AgeSlot &slot = age_[--at];
            visits++;
            visit(slot.stored, slot.number, slot.cm);
        }
        return at == 0;
    }

private:
    struct KeyHash {
        std::uint64_t k0, k1;
        std::size_t operator()(std::string_view key) const;
    };
    struct AgeSlot {
        std::time_t stored;
        std::uint64_t number;
        CACHEMAP *cm;
    };
    static CACHEMAP *cm_next(const CACHEMAP *cm);
    void index_grow();
    std::size_t age_lower(std::time_t stored, std::uint64_t number) const;

    std::vector<CACHEMAP *> buckets_;
    // The key index: slots of singly linked objects (index_next), a power of two that doubles as
    // objects come; no allocation per object.
    KeyHash key_hash_{};
    std::vector<CACHEMAP *> index_;
    std::size_t count_ = 0;
    // A removed object leaves a hole (null) until the holes are half the index, then one pass
    // closes them.
    std::vector<AgeSlot> age_;
    std::size_t age_holes_ = 0;
    std::uint64_t age_numbered_ = 0;
    bool age_unsorted_ = false;
};
