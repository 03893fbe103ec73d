// The object table: the key index, the walk order by bucket and the age index.
#include "cache/table.h"

#include "cache/cachemap.h"
#include "runtime/assert.h"
#include "runtime/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

static constexpr const char *kModule = "src/cache.cpp";

CacheTable::CacheTable() : buckets_(BUCKETS, nullptr) {
    std::uint64_t seed[2] = {0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
        putlog(LOG_WARNING | LOG_CACHE, "cache: no random key for the index: %s", strerror(errno));
    key_hash_ = KeyHash{seed[0], seed[1]};
    index_.assign(1024, nullptr);
}

CACHEMAP *CacheTable::cm_next(const CACHEMAP *cm) { return cm->next; }

// ---- the key index ---------------------------------------------------------------------------------

// SipHash-2-4 with a key drawn at start-up: URLs come from clients, and a hash they could predict
// would let them pile every object into one chain.
std::size_t CacheTable::KeyHash::operator()(std::string_view key) const {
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

CACHEMAP *CacheTable::find(std::string_view key) const {
    for (CACHEMAP *cm = index_[key_hash_(key) & (index_.size() - 1)]; cm; cm = cm->index_next)
        if (cm->key == key)
            return cm;
    return nullptr;
}

void CacheTable::index_grow() {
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
void CacheTable::add(CACHEMAP *cm) {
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
    if (find(cm->key))
        fatal_assertion(kModule, __LINE__, "table_add");
    if (count_ >= index_.size())
        index_grow();
    CACHEMAP *&slot = index_[key_hash_(cm->key) & (index_.size() - 1)];
    cm->index_next = slot;
    slot = cm;
    count_++;
}

void CacheTable::remove(CACHEMAP *cm) {
    CACHEMAP **link = &index_[key_hash_(cm->key) & (index_.size() - 1)];
    while (*link && *link != cm)
        link = &(*link)->index_next;
    if (!*link) {
        putlog(LOG_ERROR | LOG_CACHE, "cachemaplist[%u]: NULL", cm->bucket);
        return;
    }
    *link = cm->index_next;
    cm->index_next = nullptr;
    count_--;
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
void CacheTable::age_place(CACHEMAP *cm, bool defer) {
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

void CacheTable::age_forget(CACHEMAP *cm) {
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

void CacheTable::age_sort() {
    if (!age_unsorted_)
        return;
    std::erase_if(age_, [](const AgeSlot &a) { return a.cm == nullptr || a.cm->age_number != a.number; });
    age_holes_ = 0;
    std::sort(age_.begin(), age_.end(),
              [](const AgeSlot &a, const AgeSlot &b) { return age_before(a.stored, a.number, b.stored, b.number); });
    age_unsorted_ = false;
}

std::size_t CacheTable::age_lower(std::time_t stored, std::uint64_t number) const {
    AgeSlot probe{stored, number, nullptr};
    return static_cast<std::size_t>(
        std::lower_bound(age_.begin(), age_.end(), probe,
                         [](const AgeSlot &a, const AgeSlot &b) {
                             return age_before(a.stored, a.number, b.stored, b.number);
                         }) -
        age_.begin());
}
