// HASH_TABLE: a string-keyed chained hash table whose entries carry a time stamp for expiry.
//
// The functions take no lock: each user guards its own table. Keys are hashed case-sensitively
// but compared ignoring case, so users store normalised (e.g. lower-cased) keys. A null table is
// a fatal assertion (module "src/hash") in every function that takes one.
#pragma once

#include <ctime>

// One entry of a chain. Plain record.
struct HASH_ENTRY {
    HASH_ENTRY *next;  // next entry of the same chain
    std::time_t stamp; // seconds, set by the table's user; 0 on insertion
    char *key;         // owned copy of the key
    void *value;       // owned; allocated with xmalloc (freed with xfree), never null
};

struct HASH_TABLE {
    int size;             // number of buckets
    HASH_ENTRY **buckets; // `size` chain heads
};

// Table with `size` (> 0) empty buckets. Never null (failed allocation is fatal). The caller owns
// it (hash_destroy).
HASH_TABLE *hash_create(int size);
// The entry whose key equals `key` ignoring case; null when absent or when key is null. The entry
// stays valid until it is purged, expired or the table destroyed.
HASH_ENTRY *hash_search(HASH_TABLE *table, const char *key);
// Adds key -> value at the end of its chain and returns the new entry (stamp 0). Takes ownership
// of value in every case: when the key exists the new value is freed and the existing entry is
// returned unchanged; when key is null the value is freed and the result is null.
HASH_ENTRY *hash_insert(HASH_TABLE *table, const char *key, void *value);
// Removes and frees the entry (key, value, entry) if present; a null key does nothing.
void hash_purge(HASH_TABLE *table, const char *key);
// Removes every entry stamped `age` or more seconds before `now` (by default the current time),
// keeping the others in order. Returns the number removed.
int hash_expire(HASH_TABLE *table, unsigned age);
int hash_expire(HASH_TABLE *table, unsigned age, std::time_t now);
// Frees every entry, the buckets and the table.
void hash_destroy(HASH_TABLE *table);
// Bucket of `text` in a table of `size` (> 0) buckets: the 32-bit wrapping sum over the bytes b
// (signed) of b*20 + (b>>2) + (b>>4) + 8111, taken as unsigned, modulo size. Null or empty text
// gives 0. Also names cache files, so it must never change.
int hash_key(unsigned size, const char *text);
