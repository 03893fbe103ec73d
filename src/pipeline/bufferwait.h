// A client that waits too long for a download held for the filters is let go with the
// "downloading" page while the download goes on into the cache (see buffering.h for the holding).
#pragma once

#include "http/transfer.h"

#include <chrono>
#include <cstddef>

struct CONNECTION_T;
class Filebuf;

// Watches a download held for the filters (body_read's tap, made before the body is read). Once the
// client has waited longer than the general section's bufferwait, it is answered with the
// "downloading" page and let go (CONN_DETACHED, its connection closed), and the download goes on
// into the cache alone, marked CACHE_BUFFERWAIT so that later requests for the URL get the same
// page until it is complete; the stored copy is filtered when it is served. Only a response the
// cache may keep, of a length announced within the download buffer, is let go, and no more than
// the general section's maxdetached at once, since each holds its worker to the end of the
// download; otherwise the client waits to the end, as without a bufferwait. The download stays
// bounded by the download buffer either way; once the client is let go, the held buffer is emptied
// after each read (its bytes are in the cache).
class BufferWait final : public BodyTap {
public:
    // `held` is the buffer the read fills; it holds every byte read so far when take is called.
    BufferWait(CONNECTION_T *connection, Filebuf *held);
    ~BufferWait();
    BufferWait(const BufferWait &) = delete;
    BufferWait &operator=(const BufferWait &) = delete;
    // False when the client was let go and the cache no longer keeps the object: nothing is left
    // to read for.
    bool take(const char *data, std::size_t len) override;
    // The client was let go: what the read took since went to the cache only.
    bool detached() const { return detached_; }
    // An object was opened for the response (CONN_STORING tells whether it is still kept): the
    // caller does not open another.
    bool store_tried() const { return store_tried_; }

private:
    void detach();

    CONNECTION_T *c_;
    Filebuf *held_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false; // a bufferwait is set and has not run out yet
    bool detached_ = false;
    bool store_tried_ = false;
};
