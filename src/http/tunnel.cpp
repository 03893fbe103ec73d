#include "http/tunnel.h"

#include "http/transfer.h"
#include "runtime/log.h"
#include "net/socket.h"
#include "runtime/settings.h"
#include "session/record.h"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr std::uint64_t kSpliceAfter = 64 * 1024;

// One direction of the tunnel.
struct Direction {
    Direction(Socket *source, Socket *destination) : from(source), to(destination) {}

    Socket *from;
    Socket *to;
    bool open = true; // `from` may still send
    std::uint64_t moved = 0;
    // The bytes of a tunnel are nobody's business: once a direction carries a download (and
    // nothing is buffered on either side) they pass through this pipe inside the kernel. Bytes in
    // it are the direction's queue. A handshake's few small flights never pay for making it.
    SplicePipe pipe;

    std::size_t queued() const { return to->out_length() + pipe.held(); }
};

// Moves what `d.from` has to `d.to`. Returns the bytes moved, or -1 when the tunnel must end.
long pump(Direction &d, std::int64_t budget) {
    std::size_t size;
    char *buf = transfer_buffer(&size);
    if (budget >= 0 && static_cast<std::int64_t>(size) > budget)
        size = static_cast<std::size_t>(budget);
    if (d.moved >= kSpliceAfter && d.from->CanSpliceTo(d.to) && d.pipe.Open()) {
        long n = d.pipe.Fill(d.from, size);
        if (n > 0) {
            d.moved += static_cast<std::uint64_t>(n);
            if (d.pipe.Drain(d.to) < 0 && errno != EAGAIN)
                return -1;
            return n;
        }
        if (n < 0)
            return errno == EAGAIN ? 0 : -1;
        d.open = false;
        d.to->Flush();
        shutdown(d.to->fd, SHUT_WR);
        return 0;
    }
    long n = d.from->Read(buf, static_cast<long>(size));
    if (n == 0) {
        // The sender finished: pass the half-close on once the queued bytes are out.
        d.open = false;
        d.to->Flush();
        shutdown(d.to->fd, SHUT_WR);
        return 0;
    }
    if (n < 0)
        return errno == EAGAIN ? 0 : -1;
    d.moved += static_cast<std::uint64_t>(n);
    if (d.to->Write(buf, n) == -1 && errno != EAGAIN)
        return -1;
    return n;
}

} // namespace

std::int64_t net_proxy(CONNECTION_T *c, std::int64_t limit) {
    Socket *client = c->client_socket;
    Socket *server = c->server_socket.get();
    if (!client || !server)
        return 0;
    client->Blocking(false);
    server->Blocking(false);
    // A TLS handshake crosses in several small flights: Nagle's wait for an ACK between them
    // would add a delayed-ACK timeout to every tunnel.
    client->nodelay_on();
    server->nodelay_on();
    Direction up{client, server};
    Direction down{server, client};
    std::int64_t total = 0;
    int idle_ms = (c->timeout > 0 ? c->timeout : 60) * 1000;

    while ((up.open || down.open) && !client->error && !server->error) {
        if (limit >= 0 && total >= limit)
            break;
        struct pollfd fds[2];
        Direction *dirs[2] = {&up, &down};
        for (int i = 0; i < 2; i++) {
            Direction &d = *dirs[i];
            fds[i].fd = d.from->fd;
            // Backpressure: a source is read only while its destination has taken everything.
            Direction &towards = *dirs[1 - i]; // the direction whose destination is d.from
            fds[i].events = static_cast<short>((d.open && d.queued() == 0 ? POLLIN : 0) |
                                               (towards.queued() > 0 ? POLLOUT : 0));
            fds[i].revents = 0;
            if (fds[i].events == 0)
                fds[i].fd = -1; // a finished side would report its hang-up for ever
        }
        bool buffered = (up.open && client->Pending()) || (down.open && server->Pending());
        int n = poll(fds, 2, buffered ? 0 : idle_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && !buffered) {
            putlog(LOG_NETWORK, "[IP:%s] tunnel idle for %d seconds, closed", c->client_ip.c_str(), idle_ms / 1000);
            break;
        }
        bool failed = false;
        for (int i = 0; i < 2 && !failed; i++) {
            Direction &d = *dirs[i];
            if (fds[i].revents & POLLOUT) { // push the queue towards this side
                Direction &towards = *dirs[1 - i];
                if (towards.pipe.held() > 0 && towards.pipe.Drain(d.from) < 0 && errno != EAGAIN) {
                    failed = true;
                    break;
                }
                d.from->Write(nullptr, -1);
            }
            bool readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || (d.open && d.from->Pending());
            if (!d.open || !readable || d.queued() > 0)
                continue;
            long moved = pump(d, limit >= 0 ? limit - total : -1);
            if (moved < 0)
                failed = true;
            else
                total += moved;
        }
        if (failed)
            break;
    }
    down.pipe.DrainAll(client);
    up.pipe.DrainAll(server);
    client->Flush();
    server->Flush();
    return total;
}
