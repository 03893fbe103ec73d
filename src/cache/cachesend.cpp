/*
 * Turns a cached body into socket writes. cache_send asks the cache's body_read whether the body
 * is absent, whole or still being written. It then either writes the mapped bytes in bounded
 * slices or loops on follow, which copies each new range into the transfer buffer.
 * cache_send_range and cache_send_view start from bytes the cache has already resolved and go
 * straight to the slice writer. Every path reports through *complete and returns the body bytes
 * the client took, less what the socket dropped.
 */
#include "cache/cachesend.h"

#include "http/transfer.h"
#include "net/socket.h"
#include "runtime/log.h"

#include <algorithm>
#include <cstdio>

namespace {

// The chunk size line is in hex: n = 300 gives "12c\r\n". 24 bytes hold any 64-bit size plus the
// CRLF and terminator.
void chunk_head(Socket *to, std::size_t n) {
    char line[24];
    int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    to->Write(line, len);
}

void chunk_tail(Socket *to) {
    to->Write("\r\n", 2);
}

void chunk_last(Socket *to) {
    to->Write("0\r\n\r\n", 5);
}

// The body bytes the client took of `sent`: what the socket dropped (a client that went away) is
// not counted.
std::uint64_t taken(const Socket *to, std::uint64_t dropped_before, std::size_t sent) {
    // Drops are counted across the whole call, so a client that left partway is credited only with
    // what it took. For example, 1000 sent with 400 dropped returns 600, and more dropped than
    // sent returns 0.
    std::uint64_t dropped = to->bytes_dropped - dropped_before;
    return sent > dropped ? sent - dropped : 0;
}

// Writes from the mapping in bounded slices: a slow client holds back the sending, not memory.
std::uint64_t send_bytes(const char *data, std::size_t n, Socket *to, bool *complete, CacheFraming framing) {
    std::uint64_t dropped_before = to->bytes_dropped;
    std::size_t sent = 0;
    constexpr std::size_t slice = 256 * 1024;
    bool chunked = framing == CacheFraming::chunked;
    // One chunk covers the whole body, so its size line goes out once before the slices. An empty
    // body gets no chunk, only the terminator.
    if (chunked && n > 0)
        chunk_head(to, n);
    while (sent < n && !to->error) {
        std::size_t part = std::min(slice, n - sent);
        to->Write(data + sent, static_cast<long>(part));
        sent += part;
        // Flushing after every slice keeps pending output near one slice, so a slow client stalls
        // this loop instead of growing the buffer.
        if (to->out_length() > 0)
            to->Flush();
    }
    if (chunked && !to->error) {
        if (n > 0)
            chunk_tail(to);
        chunk_last(to);
    }
    to->Flush();
    *complete = !to->error;
    return taken(to, dropped_before, sent);
}

// Following a writer: each new range is copied out by the cache (the writer may move the mapping
// as it grows) and sent here, without the cache's mutex.
std::uint64_t send_following(CacheSection &cache, CACHEMAP *cm, Socket *to, bool *complete,
                             CacheFraming framing) {
    putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
    std::uint64_t dropped_before = to->bytes_dropped;
    bool chunked = framing == CacheFraming::chunked;
    std::size_t block;
    char *buf = transfer_buffer(&block);
    // Each follow step waits up to the socket's timeout, or 60 seconds when the socket has none.
    int timeout = to->Get_timeout() > 0 ? to->Get_timeout() : 60;
    std::size_t sent = 0;
    CacheSection::FollowStep step;
    while (!to->error) {
        // follow copies the bytes past `sent` into buf. An n of 0 ends the loop, whether the
        // writer finished, failed or went quiet, and step.complete tells whether the body is
        // whole.
        step = cache.follow(cm, sent, buf, block, timeout);
        if (step.n == 0)
            break;
        if (chunked)
            chunk_head(to, step.n);
        to->Write(buf, static_cast<long>(step.n));
        if (chunked)
            chunk_tail(to);
        to->Flush();
        sent += step.n;
    }
    *complete = !to->error && step.n == 0 && step.complete;
    if (*complete && chunked)
        chunk_last(to);
    to->Flush();
    *complete = *complete && !to->error;
    return taken(to, dropped_before, sent);
}

} // namespace

std::uint64_t cache_send(CacheSection &cache, CACHEMAP *cm, Socket *to, bool *complete,
                         CacheFraming framing) {
    *complete = false;
    if (!cm || !to)
        return 0;
    to->nodelay_on();
    CacheSection::BodyRead body = cache.body_read(cm);
    switch (body.kind) {
    case CacheSection::BodyRead::none:
        return 0;
    case CacheSection::BodyRead::whole:
        // A whole body marked cut sends nothing and leaves *complete false.
        return body.cut ? 0 : send_bytes(body.data, body.n, to, complete, framing);
    case CacheSection::BodyRead::follow:
        break;
    }
    return send_following(cache, cm, to, complete, framing);
}

std::uint64_t cache_send_range(CacheSection &cache, CACHEMAP *cm, Socket *to, std::uint64_t first,
                               std::uint64_t length, bool *complete) {
    *complete = false;
    if (!cm || !to)
        return 0;
    // range_data returns null when the object is incomplete or the range falls outside it; the
    // caller then gets 0 and *complete false.
    const char *data = cache.range_data(cm, first, length);
    if (!data)
        return 0;
    to->nodelay_on();
    return send_bytes(data, static_cast<std::size_t>(length), to, complete, CacheFraming::raw);
}

std::uint64_t cache_send_view(CacheSection &cache, const CacheSection::HitView &view, Socket *to,
                              bool *complete, CacheFraming framing) {
    *complete = false;
    // A view without data has no complete body to send directly, so the full path runs on the
    // view's object, following the writer.
    if (!view.data)
        return cache_send(cache, view.cm, to, complete, framing);
    to->nodelay_on();
    return send_bytes(view.data, view.body, to, complete, framing);
}
