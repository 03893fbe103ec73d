// Responses held whole for the filters that read bodies (keyword scoring, rewriting and the
// antivirus scan): whether a response must be held, and what happens to a held body before it is
// sent - decoded, checked, modified, encoded for the client and sent with its final length.
//
// Holding is bounded by the download buffer (the general section's maxdbuffer, or its maxpbuffer
// with the URL command "process"): a body announced larger passes unfiltered, and one that outgrows
// it while being read goes out as it came. A client that waits too long for a held download may be
// let go with the "downloading" page while the download goes on into the cache (BufferWait).
#pragma once

#include "http/transfer.h"

#include <chrono>
#include <cstdint>

struct CONNECTION_T;
class Filebuf;

// The most of a response body held for the filters: the general section's download buffer, raised
// to its process buffer (maxpbuffer) by the URL command "process" (0: nothing is held).
std::uint64_t download_buffer(CONNECTION_T *connection);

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

// Whether the filters need the whole body of the connection's response (from the origin or the
// cache): response processing is on for the request (CONN_PROCESSING), the response has a body
// that fits the download buffer (download_buffer), and a `buffcheck` processor asks for it. A body
// announced larger than the buffer is logged (a warning when a filter wanted it) and passes
// unfiltered.
bool buffer_check(CONNECTION_T *connection);

// The response checks and modifiers over a held body: the `respcheck` processors (one that blocks
// has answered the client: the record gets TCP_DENIED and 403, and false is returned), then every
// `respmod` processor; the cache entry is marked clean when clamd found the body so
// (CONN_VIRUS_CHECKED). True when the body may be sent.
bool process_response(CONNECTION_T *connection, Filebuf *body);

// Runs a whole held body through the filters and answers the client: the body is decoded (every
// layer of gzip, deflate, br and zstd, Filebuf::Decode), the `prerespmod` hooks may answer instead,
// then process_response, the `postrespmod` hooks, the coding the client takes (compression towards
// the client when the general section asks for it) and the header with the body's final length. A
// partial answer (206) is checked as it is, never decoded, modified or encoded. A body that cannot
// be decoded within the buffer (a 206 with a coding included) is refused with the "undecodable"
// page and 502 (TCP_DENIED), unless the general section's passundecodable lets it go as it came,
// unfiltered, to a client that reads its coding. Writes both access-log records (a hook that
// answers writes its own).
void held_response_send(CONNECTION_T *connection, Filebuf *body);
