// Moving message bodies between sockets: sized, until-close and chunked, relayed or buffered.
//
// Every wait is bounded by `timeout` seconds of silence; a body that stops half-way is a failure,
// never taken as complete.
#pragma once

#include <cstddef>
#include <cstdint>

class Filebuf;
class Socket;

struct TransferResult {
    std::uint64_t moved = 0;  // body bytes taken from the source
    bool complete = false;    // the whole body arrived (a sized body in full, a chunked one to its end)
    bool malformed = false;   // the framing was not valid (chunked coding)
    bool too_large = false;   // a buffered body went past its limit
    bool dest_failed = false; // the destination stopped taking bytes: the relay ended there
    std::uint64_t chunk_left = 0; // a chunked read stopped at its limit: bytes of the chunk whose size
                                  // line was taken but whose data was not (chunked_relay goes on)
};

// Receives a copy of every body byte a relay moves (the cache's writer). When it stops taking them
// (take returns false) the relay goes on without it. While it takes them, a destination that fails
// does not end the relay: the source is read to its end (each wait bounded by the timeout), so that
// the copy is whole.
class BodyTap {
public:
    virtual bool take(const char *data, std::size_t len) = 0;

protected:
    ~BodyTap() = default;
};

// The calling thread's transfer area, BLOCKSIZE bytes (or more) on the heap, reused by every relay.
char *transfer_buffer(std::size_t *size);

// Relays `size` bytes (-1: until the source closes) from `from` to `to`; a null `to` (a client
// that went away) reads and drops. The destination's queue is pushed out whenever it grows past
// one read, so a slow reader holds back the source instead of memory; each push waits at most the
// destination's own timeout. A destination that fails ends the relay (dest_failed).
TransferResult body_relay(Socket *from, Socket *to, std::int64_t size, int timeout, BodyTap *tap = nullptr);
// Relays a chunked body, writing it to `to` in chunked coding again (the framing the destination
// sees is ours, whatever the source sent), or with `rechunk` false as plain bytes whose end the
// caller marks by closing; trailers are read and dropped. A non-zero `chunk_left` resumes a body
// inside a chunk whose size line was already read (TransferResult::chunk_left).
TransferResult chunked_relay(Socket *from, Socket *to, int timeout, bool rechunk = true,
                             std::uint64_t chunk_left = 0, BodyTap *tap = nullptr);
// Reads a body into `fb` (null: drop it): `size` bytes, -1 until close, or chunked when `chunked`.
// More than `limit` bytes (0: no limit) is a failure with too_large set: a sized body announced
// larger is not read at all, a chunked one stops before the chunk that would pass the limit
// (chunk_left), one read until close keeps the read that passed it in `fb`, so that a caller can
// send what was read and relay the rest. A `tap` sees each read's bytes once they are in `fb`; one
// that stops taking them (take returns false) ends the read there, incomplete.
TransferResult body_read(Socket *from, Filebuf *fb, std::int64_t size, bool chunked, int timeout,
                         std::uint64_t limit, BodyTap *tap = nullptr);
