// One cached object and its flags: what the object table, the stores and the façade all hold.
// Types only.
#pragma once

#include "cache/freshness.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <string>

struct HEADER;
struct Store;
struct evp_md_ctx_st;

// Object flags; flag_string prints the named ones in this order.
enum : int {
    CACHE_WRITING = 0x1,
    CACHE_INVALID = 0x2,
    CACHE_EXPIRED = 0x4,
    CACHE_VALIDATE = 0x8,
    CACHE_PREFETCHED = 0x10,
    CACHE_VIOLATION = 0x20,
    CACHE_OFFLINE = 0x40,
    CACHE_DISK = 0x80,
    CACHE_MEM = 0x100,
    CACHE_COND = 0x200, // cond is initialised (not printed)
    CACHE_CLEAN = 0x400,
    CACHE_BUFFERWAIT = 0x800,
    CACHE_DISCARD = 0x1000,
    CACHE_FORCE = 0x2000,
    CACHE_MAPPING = 0x10000, // its file is being mapped (not printed, not journaled)
};

// cache_open's flags besides the object flags above.
constexpr int CACHE_OPEN_WRITE = 0x1;

// One cached object. Every member is guarded by the cache mutex, except what the writer alone
// touches (md5 context) and the mapping's bytes below `size`, which never change once written.
struct CACHEMAP {
    pthread_cond_t *cond = nullptr; // writers only: readers wait here for more data or the end
    int fd = -1;                    // the file while it is being written
    std::string key;                // "%s://%s:%d%s"
    char *addr = nullptr;
    int refcount = 0;
    std::size_t size = 0;           // header text plus body held
    std::size_t mapped_length = 0;
    std::size_t body_offset = 0;    // length of the stored header text
    int flags = 0;
    // The parsed stored header; replaced whole when a 304 refreshes it, so a reader's copy stays valid.
    std::shared_ptr<const HEADER> header;
    Store *store = nullptr;
    char md5[32] = "0";
    std::time_t accessed = 0;
    std::time_t stored = 0;
    unsigned lastmod_min = 0;
    unsigned max_age = 0;
    unsigned default_age = 0;
    unsigned lastmod_factor = 0;
    unsigned min_fresh = 0;         // seconds fresh after storing whatever the header says

    // From `header`: expires, heuristic_expiry and last_modified among the rest.
    Freshness freshness;
    // The request's values of the Vary headers; null without Vary (most objects).
    std::unique_ptr<std::string> vary;
    evp_md_ctx_st *md5_context = nullptr; // the writer's running checksum
    std::time_t journaled = 0;      // last journal record of a reader's touch
    unsigned bucket = 0;            // hash_key(104729, key): the walk order
    bool md5_verified = false;      // checked since it was mapped
    bool varies = false;            // the stored header names request headers in Vary
    CACHEMAP *prev = nullptr;       // neighbours in the bucket's chain
    CACHEMAP *next = nullptr;
    CACHEMAP *index_next = nullptr; // the next object in the key index's slot
    // Its place in the age index (by `stored`): the time it was placed at and its number there.
    std::time_t age_stored = 0;
    std::uint64_t age_number = 0;
};
