// What serving a cache hit needs, read at once under the cache's mutex (CacheSection::HitView):
// the request's lookup leaves it in the record's per-request block and the hit is served from it.
// Types only: this folder knows the cache's objects by name alone.
#pragma once

#include <cstddef>
#include <memory>

struct CACHEMAP;
struct HEADER;

struct CacheHitView {
    CACHEMAP *cm = nullptr;
    std::shared_ptr<const HEADER> header;
    int flags = 0;
    std::size_t body = 0;       // body bytes held
    const char *data = nullptr; // the body of a complete object (it stays while referenced)
    long age = 0;
};
