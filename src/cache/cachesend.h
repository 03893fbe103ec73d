// Sending a stored body to a client: the only part of the cache that writes to sockets. It runs on
// the caller's side of the cache's façade, over the data the façade returns (a complete body's
// bytes, or the ranges a reader following a writer copies out); the cache's mutex is never held
// across a write.
#pragma once

#include "cache/cache.h"

#include <cstdint>

class Socket;

// How a body is framed: as stored, or in chunks whose last one ("0") goes out only after the whole
// body, so that a client following a writer that fails can tell the cut body from a whole one.
enum class CacheFraming { raw, chunked };

// Sends the body of `cm` (the caller holds a reference) to `to`, following a writer; returns the
// body bytes the client took. `*complete` tells whether the whole body went out (a writer that
// failed or went quiet ends it short).
std::uint64_t cache_send(CacheSection &cache, CACHEMAP *cm, Socket *to, bool *complete,
                         CacheFraming framing = CacheFraming::raw);
// Sends `length` body bytes from `first` of a complete object; 0 with `*complete` false when the
// object is not complete or the range is not within it.
std::uint64_t cache_send_range(CacheSection &cache, CACHEMAP *cm, Socket *to, std::uint64_t first,
                               std::uint64_t length, bool *complete);
// Sends a hit's body: straight from the view of a complete object, else following the writer.
std::uint64_t cache_send_view(CacheSection &cache, const CacheSection::HitView &view, Socket *to,
                              bool *complete, CacheFraming framing = CacheFraming::raw);
