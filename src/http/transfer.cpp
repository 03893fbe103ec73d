#include "http/transfer.h"

#include "http/chunked.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

// One read's worth, on the heap: BLOCKSIZE may be large, and worker stacks are not.
char *transfer_buffer(std::size_t *size) {
    static thread_local std::unique_ptr<char[]> block;
    static thread_local std::size_t block_size = 0;
    if (block_size < static_cast<std::size_t>(BLOCKSIZE)) {
        block_size = static_cast<std::size_t>(BLOCKSIZE);
        block.reset(new char[block_size]);
    }
    *size = block_size;
    return block.get();
}

namespace {

constexpr std::int64_t kSpliceMin = 64 * 1024;

// Reads at most `want` bytes, waiting at most `timeout` seconds. >0 bytes, 0 end of stream,
// -1 failure or silence.
long read_some(Socket *from, char *buf, std::size_t want, int timeout) {
    return from->Read(buf, static_cast<long>(want), from->Pending() ? -1 : timeout);
}

// Writes to the destination; pushes its queue out when it grows past one read. False when the
// destination failed (it is then marked in error and dropped by the caller).
bool deliver(Socket *to, const char *buf, long n, std::size_t block) {
    if (!to || to->error)
        return false;
    if (to->Write(buf, n) == -1 && errno != EAGAIN)
        return false;
    if (to->out_length() > block)
        to->Flush();
    return !to->error;
}

// Gathered bytes (Socket::Hold) leave before a wait on the source: a slow stream is passed on as
// it comes, never kept back behind data that has not arrived.
void release_before_wait(Socket *from, Socket *to) {
    if (to && to->holding() && !from->Pending())
        to->Flush();
}

// Moves `size` bytes (-1: until close); used by the sized and the chunked relays. `*tap` is
// cleared when it stops taking bytes.
void relay_bytes(Socket *from, Socket *&to, std::int64_t size, int timeout, TransferResult *r, BodyTap *&tap) {
    std::size_t block;
    char *buf = transfer_buffer(&block);
    std::int64_t left = size;
    while (size < 0 || left > 0) {
        std::size_t want = size < 0 ? block : static_cast<std::size_t>(std::min<std::int64_t>(left, block));
        release_before_wait(from, to);
        // Large bodies pass inside the kernel when nothing needs to see their bytes; a small one
        // goes the plain way, where it leaves in one packet with the header.
        bool spliced = to && !tap && (size < 0 || left >= kSpliceMin) && from->CanSpliceTo(to) &&
                       Socket::SplicePipeReady();
        long n = spliced ? from->SpliceTo(to, want, from->Pending() ? -1 : timeout)
                         : read_some(from, buf, want, timeout);
        if (n <= 0) {
            if (size < 0 && n == 0)
                r->complete = true; // a body delimited by the close ended normally
            return;
        }
        r->moved += static_cast<std::uint64_t>(n);
        left -= n;
        if (tap && !tap->take(buf, static_cast<std::size_t>(n)))
            tap = nullptr;
        // A destination that failed ends the relay unless a copy is being kept: reading the rest
        // would only hold the worker and the origin for bytes nobody takes.
        if (to && (spliced ? to->error : !deliver(to, buf, n, block))) {
            to = nullptr;
            r->dest_failed = true;
        }
        if (r->dest_failed && !tap)
            return;
    }
    r->complete = true;
}

} // namespace

TransferResult body_relay(Socket *from, Socket *to, std::int64_t size, int timeout, BodyTap *tap) {
    TransferResult r;
    relay_bytes(from, to, size, timeout, &r, tap);
    if (to)
        to->Flush();
    return r;
}

TransferResult chunked_relay(Socket *from, Socket *to, int timeout, bool rechunk, std::uint64_t chunk_left,
                             BodyTap *tap) {
    TransferResult r;
    for (;;) {
        std::uint64_t size = chunk_left;
        int rc = CHUNK_OK;
        if (chunk_left == 0) {
            release_before_wait(from, to);
            rc = chunk_size_read(from, timeout, &size);
        }
        chunk_left = 0;
        if (rc != CHUNK_OK) {
            r.malformed = rc == CHUNK_MALFORMED;
            break;
        }
        if (size == 0) {
            rc = chunk_trailer_read(from, timeout);
            r.malformed = rc == CHUNK_MALFORMED;
            if (rc == CHUNK_OK && to && !to->error && rechunk) {
                to->Write("0\r\n\r\n", 5);
                r.complete = true;
            } else if (rc == CHUNK_OK) {
                r.complete = true;
            }
            break;
        }
        if (to && !to->error && rechunk) {
            to->Hold(); // the chunk's size line leaves with its data
            char head[32];
            int len = std::snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(size));
            if (to->Write(head, len) == -1 && errno != EAGAIN) {
                r.dest_failed = true;
                if (!tap)
                    return r;
                to = nullptr;
            }
        }
        TransferResult piece;
        piece.dest_failed = r.dest_failed;
        relay_bytes(from, to, static_cast<std::int64_t>(size), timeout, &piece, tap);
        r.moved += piece.moved;
        r.dest_failed = piece.dest_failed;
        if (!piece.complete)
            break;
        rc = chunk_end_read(from, timeout);
        if (rc != CHUNK_OK) {
            r.malformed = rc == CHUNK_MALFORMED;
            break;
        }
        if (to && !to->error && rechunk) {
            to->Hold(); // and the line end with the next chunk
            if (to->Write("\r\n", 2) == -1 && errno != EAGAIN) {
                r.dest_failed = true;
                if (!tap)
                    return r;
                to = nullptr;
            }
        }
    }
    // An incomplete chunked body gets no terminating chunk: the destination must see it fail.
    if (to)
        to->Flush();
    return r;
}

TransferResult body_read(Socket *from, Filebuf *fb, std::int64_t size, bool chunked, int timeout,
                         std::uint64_t limit, BodyTap *tap) {
    TransferResult r;
    std::size_t block;
    char *buf = transfer_buffer(&block);
    auto take = [&](std::int64_t count) { // reads `count` bytes (-1: until close) into fb
        std::int64_t left = count;
        while (count < 0 || left > 0) {
            std::size_t want = count < 0 ? block : static_cast<std::size_t>(std::min<std::int64_t>(left, block));
            long n = read_some(from, buf, want, timeout);
            if (n <= 0)
                return count < 0 && n == 0;
            r.moved += static_cast<std::uint64_t>(n);
            left -= n;
            // Kept even past the limit: a caller that goes on relaying the body sends them first.
            if (fb)
                fb->Add(buf, static_cast<std::size_t>(n));
            if (limit && r.moved > limit) {
                r.too_large = true;
                return false;
            }
            if (tap && !tap->take(buf, static_cast<std::size_t>(n)))
                return false;
        }
        return true;
    };
    if (!chunked) {
        if (limit && size > 0 && static_cast<std::uint64_t>(size) > limit) {
            r.too_large = true;
            return r;
        }
        r.complete = take(size);
        return r;
    }
    for (;;) {
        std::uint64_t chunk = 0;
        int rc = chunk_size_read(from, timeout, &chunk);
        if (rc == CHUNK_OK && chunk == 0)
            rc = chunk_trailer_read(from, timeout);
        if (rc != CHUNK_OK) {
            r.malformed = rc == CHUNK_MALFORMED;
            return r;
        }
        if (chunk == 0) {
            r.complete = true;
            return r;
        }
        if (limit && r.moved + chunk > limit) {
            r.too_large = true;
            r.chunk_left = chunk;
            return r;
        }
        if (!take(static_cast<std::int64_t>(chunk)))
            return r;
        rc = chunk_end_read(from, timeout);
        if (rc != CHUNK_OK) {
            r.malformed = rc == CHUNK_MALFORMED;
            return r;
        }
    }
}
