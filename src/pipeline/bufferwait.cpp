#include "pipeline/bufferwait.h"

#include "cache/cache.h"
#include "http/header.h"
#include "logging/logentry.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "pipeline/cachefetch.h"
#include "pipeline/general.h"
#include "pipeline/respond.h"
#include "runtime/log.h"
#include "session/record.h"

#include <atomic>
#include <sys/socket.h>

namespace {

// Downloads going on without their client; each holds a worker.
std::atomic<int> detached_downloads{0};

} // namespace

BufferWait::BufferWait(CONNECTION_T *c, Filebuf *held) : c_(c), held_(held) {
    int wait = general_section->bufferwait_get(c);
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffer timeout: %d", c->client_ip.c_str(), wait);
    // Only a client that is there to be answered, for a download the cache may take, of a length
    // announced within the download buffer (buffer_check saw to it): one of unknown length could
    // outgrow the buffer and be dropped, and the page's reloads would start it again and again.
    const HEADER *h = c->response;
    bool sized = h && (h->flags & HEADER_LENGTH_KNOWN) && !h->chunked;
    if (wait > 0 && sized && cache_section && !(c->flags & (CONN_DETACHED | CONN_INTERNAL | CONN_HEAD)) &&
        c->client_socket) {
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
        armed_ = true;
    }
}

BufferWait::~BufferWait() {
    if (detached_)
        detached_downloads.fetch_sub(1);
}

bool BufferWait::take(const char *data, std::size_t len) {
    if (detached_) {
        held_->Resize(0); // already in the cache: only the read's block is held, not the body
        CacheTap tap(c_);
        if (tap.take(data, len))
            return true;
        putlog(LOG_WARNING | LOG_CACHE, "[IP:%s] the cache dropped a download without its client: %s",
               c_->client_ip.c_str(), c_->request->url);
        return false;
    }
    // Looked at as the bytes come, as a slow download is one that trickles.
    if (armed_ && std::chrono::steady_clock::now() >= deadline_) {
        armed_ = false;
        detach();
    }
    return true;
}

void BufferWait::detach() {
    CONNECTION_T *c = c_;
    int most = general_section->maxdetached_get();
    if (detached_downloads.fetch_add(1) >= most) {
        detached_downloads.fetch_sub(1);
        putlog(LOG_WARNING | LOG_REQUEST,
               "[IP:%s] buffer timeout: %d downloads already go on without their client: "
               "the client waits",
               c->client_ip.c_str(), most);
        return;
    }
    // The object is written from here on and answers later requests with the "downloading" page;
    // marked as a prefetch, its complete copy is served without a new download for the cache's
    // prefetch window, so that the reload the page makes gets it.
    store_tried_ = true;
    cache_store_begin(c, true, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    CacheTap tap(c);
    if (!(c->flags & CONN_STORING) || !tap.take(held_->data(), held_->len())) {
        detached_downloads.fetch_sub(1);
        putlog(LOG_DEBUG | LOG_REQUEST,
               "[IP:%s] buffer timeout: the cache does not take %s: the client waits", c->client_ip.c_str(),
               c->request->url);
        return;
    }
    detached_ = true;
    putlog(LOG_REQUEST,
           "[IP:%s] buffer timeout: %s goes on into the cache without its client (%zu bytes so far)",
           c->client_ip.c_str(), c->request->url, held_->len());
    held_->Swap(nullptr); // nobody reads the held copy now
    // The page is all this client gets: its connection ends with it, and the worker goes on reading
    // for the cache alone.
    c->keepalive_client = 0;
    cache_downloading_send(c, c->cache_entry);
    c->log.set_cachecode(cache_code::TCP_MISS);
    log_response(c, c->log.status ? c->log.status : 200, c->log.size);
    if (Socket *client = c->client_socket) {
        client->Flush();
        ::shutdown(client->fd, SHUT_RDWR);
        client->error = true;
    }
    c->flags |= CONN_DETACHED;
}
