/*
 * A fixed-size chained hash table from C-string keys to owned values: hash_key picks the bucket,
 * bucket_of applies it to a table, and insert, search and purge each walk that one chain comparing
 * keys without regard to case. Entries, with their key copy and value, are freed only through
 * entry_free, which purge, expire and destroy all use.
 */
#include "net/hash.h"

#include "runtime/assert.h"
#include "runtime/mem.h"

#include <cstdint>
#include <strings.h>

static constexpr const char kModule[] = "src/hash";

namespace {

HASH_ENTRY **bucket_of(HASH_TABLE *table, const char *key) {
    // The int size is passed as unsigned; hash_key returns a value in [0, size), so the index
    // stays inside buckets.
    return &table->buckets[hash_key(static_cast<unsigned>(table->size), key)];
}

void entry_free(HASH_ENTRY *entry) {
    // Key and value are both freed here, so both must be set; hash_insert never makes an entry
    // without them.
    FATAL_ASSERT(entry->key != nullptr && entry->value != nullptr);
    xfree(entry->key);
    xfree(entry->value);
    xfree(entry);
}

} // namespace

int hash_key(unsigned size, const char *text) {
    FATAL_ASSERT(size > 0);
    if (!text)
        return 0;
    // Unsigned accumulation wraps exactly like the historical 32-bit signed sum, without its
    // undefined overflow; the shifts act on the signed byte value (arithmetic in C++20).
    std::uint32_t sum = 0;
    for (const char *p = text; *p; p++) {
        int b = static_cast<signed char>(*p);
        // Worked example: for "a", b = 97 adds 1940 + 24 + 6 + 8111 = 10081, which in a table of
        // 10 buckets is bucket 1. A byte of -1 adds -20 - 1 - 1 + 8111 = 8089.
        sum += static_cast<std::uint32_t>(b * 20 + (b >> 2) + (b >> 4) + 8111);
    }
    return static_cast<int>(sum % size);
}

HASH_TABLE *hash_create(int size) {
    FATAL_ASSERT(size > 0);
    auto *table = static_cast<HASH_TABLE *>(xmalloc(sizeof(HASH_TABLE)));
    if (!table)
        fatal_assertion(kModule, __LINE__, __func__, sizeof(HASH_TABLE));
    std::size_t bytes = sizeof(HASH_ENTRY *) * static_cast<std::size_t>(size);
    table->size = size;
    table->buckets = static_cast<HASH_ENTRY **>(xmalloc(bytes)); // zero-filled: empty chains
    if (!table->buckets)
        fatal_assertion(kModule, __LINE__, __func__, bytes);
    return table;
}

HASH_ENTRY *hash_search(HASH_TABLE *table, const char *key) {
    FATAL_ASSERT(table != nullptr);
    if (!key)
        return nullptr;
    // Only the key's own bucket is searched, so a stored key that differs in case is found only
    // when both spellings hash to the same bucket.
    for (HASH_ENTRY *entry = *bucket_of(table, key); entry; entry = entry->next)
        if (strcasecmp(entry->key, key) == 0)
            return entry;
    return nullptr;
}

HASH_ENTRY *hash_insert(HASH_TABLE *table, const char *key, void *value) {
    FATAL_ASSERT(table != nullptr && value != nullptr);
    if (!key) {
        xfree(value);
        return nullptr;
    }
    HASH_ENTRY **link = bucket_of(table, key);
    // link stops either at a matching entry or at the null next pointer of the last entry, which
    // is where the new entry is hooked on.
    for (; *link; link = &(*link)->next) {
        if (strcasecmp((*link)->key, key) == 0) {
            xfree(value);
            return *link;
        }
    }
    auto *entry = static_cast<HASH_ENTRY *>(xmalloc(sizeof(HASH_ENTRY)));
    char *copy = entry ? xstrdup(key) : nullptr;
    if (!copy)
        fatal_assertion(kModule, __LINE__, __func__, sizeof(HASH_ENTRY));
    *entry = HASH_ENTRY{nullptr, 0, copy, value};
    *link = entry;
    return entry;
}

void hash_purge(HASH_TABLE *table, const char *key) {
    FATAL_ASSERT(table != nullptr);
    if (!key)
        return;
    // Stops at the first match; hash_insert refuses a second equal key in a chain, so there is at
    // most one.
    for (HASH_ENTRY **link = bucket_of(table, key); *link; link = &(*link)->next) {
        if (strcasecmp((*link)->key, key) == 0) {
            HASH_ENTRY *gone = *link;
            *link = gone->next;
            entry_free(gone);
            return;
        }
    }
}

int hash_expire(HASH_TABLE *table, unsigned age) {
    return hash_expire(table, age, std::time(nullptr));
}

int hash_expire(HASH_TABLE *table, unsigned age, std::time_t now) {
    FATAL_ASSERT(table != nullptr);
    // An entry goes when stamp <= now - age: with now 1000 and age 60 the cutoff is 940, so stamp
    // 940 is removed and 941 kept. Entries still at their insertion stamp 0 go whenever now >=
    // age.
    std::time_t cutoff = now - static_cast<std::time_t>(age);
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        HASH_ENTRY **link = &table->buckets[i];
        while (*link) {
            HASH_ENTRY *entry = *link;
            if (entry->stamp > cutoff) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            entry_free(entry);
            removed++;
        }
    }
    return removed;
}

void hash_destroy(HASH_TABLE *table) {
    FATAL_ASSERT(table != nullptr);
    for (int i = 0; i < table->size; i++) {
        HASH_ENTRY *entry = table->buckets[i];
        while (entry) {
            HASH_ENTRY *next = entry->next;
            entry_free(entry);
            entry = next;
        }
    }
    xfree(table->buckets);
    xfree(table);
}
