#include "http/header.h"

#include "runtime/log.h"
#include "net/socket.h"
#include "net/sockopt.h"
#include "runtime/assert.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "session/record.h"

#include <cerrno>
#include <memory>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/time.h>

static constexpr const char kModule[] = "src/header";

namespace {

// Bytes of empty lines accepted before a start line: a client may send a stray CRLF after a
// body, but a stream of them must not hold a worker forever.
constexpr std::size_t kLeadingEmptyMax = 64;
// Input taken into the watched socket's buffer while the other side is read; beyond it that
// socket is only watched for hang-ups, so a peer cannot make us buffer without limit.
constexpr std::size_t kWatchedInputMax = 256 * 1024;

enum Step { kMore, kEnd, kStop, kAgain };

struct Reader {
    CONNECTION_T *c;
    SocketPtr *server_socket;
    Socket *source;
    Socket *other;
    bool from_server;
    const char *peer;       // the source, for messages
    const char *other_name; // the watched socket, for messages
    int timeout;
    char *area;
    std::size_t used = 0;
    std::size_t skipped = 0; // bytes of empty lines dropped before the start line
    int lines = 0;
    int retries = 0;
    unsigned long unsent = ULONG_MAX; // server bytes unacknowledged at the last restart
    int outcome = HEADER_GET_PARTIAL;
    struct timeval started {};
    // The whole block must arrive within `timeout` of this moment (the start, or the last time a
    // server was still taking our request): a peer sending a line every few seconds cannot hold a
    // worker past it.
    struct timeval deadline_from {};
};

long ms_since(const struct timeval &then) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return timeval_diff_ms(&then, &now);
}

bool line_is_empty(const char *line, std::size_t len) {
    return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

// One line from the source into the area. kMore: a header line was taken; kEnd: the block is
// complete or cut; kAgain: no whole line yet; kStop: the peer closed or failed.
Step read_line(Reader &r) {
    std::size_t room = HEADER_TEXT_MAX - r.used;
    char *line = r.area + r.used;
    long n = r.source->GetLine(line, static_cast<long>(room + 1), -1);
    if (n < 1) {
        if (n < 0 && errno == EAGAIN)
            return kAgain;
        r.source->error = true;
        if (!r.from_server)
            r.c->keepalive_client = 0;
        return kStop;
    }
    // A line GetLine had to cut (longer than the room or than its own bound) ends without "\n".
    std::size_t len = static_cast<std::size_t>(n) == room + 1 ? room : static_cast<std::size_t>(n);
    bool whole = line[len - 1] == '\n';
    // A NUL would end the text early; in header lines it becomes a blank. In a client's start line
    // a blank would split the target and forward a shorter one: it becomes DEL, a control byte the
    // parser refuses.
    char nul_becomes = r.used == 0 && !r.from_server ? '\x7f' : ' ';
    for (std::size_t i = 0; i < len; i++)
        if (line[i] == '\0')
            line[i] = nul_becomes;
    r.lines++;
    if (whole && line_is_empty(line, len)) {
        if (r.used > 0) {
            r.outcome = HEADER_GET_DONE;
            return kEnd;
        }
        r.skipped += len;
        if (r.skipped <= kLeadingEmptyMax)
            return kMore;
        r.outcome = HEADER_GET_CUT;
        return kEnd;
    }
    if (!whole) {
        // The partial line is dropped: a value cut short must never be parsed as the whole value.
        // A client's request line that long holds a target far beyond what we carry.
        r.outcome = r.used == 0 && !r.from_server ? HEADER_GET_LONG_START : HEADER_GET_CUT;
        return kEnd;
    }
    r.used += len;
    if (r.used < HEADER_TEXT_MAX)
        return kMore;
    r.outcome = HEADER_GET_CUT;
    return kEnd;
}

// Input (or a hang-up) on the watched socket. kAgain to keep waiting, kStop to give up.
Step on_other(Reader &r, short revents) {
    if (revents & POLLIN) {
        long n = r.other->Read(nullptr, -1);
        if (n > 0 || (n < 0 && errno == EAGAIN))
            return kAgain;
        if (n == 0 && r.from_server) {
            // A client that shut its sending side after its request still waits for the answer;
            // only a reset or a failed write tells that it is gone. It is watched no more.
            putlog(LOG_DEBUG | LOG_NETWORK, "[IP:%s] client half-closed its connection", r.c->client_ip.c_str());
            r.c->keepalive_client = 0;
            r.other = nullptr;
            return kAgain;
        }
        int err = errno;
        putlog(LOG_ERROR | LOG_HEADER, "%s:%d %s %s", "header_get", __LINE__, r.other_name,
               n < 0 && err ? std::strerror(err) : "closed");
        if (r.from_server) {
            r.other->error = true;
            r.c->keepalive_client = 0;
            r.c->keepalive_server = 0;
        } else {
            r.server_socket->reset();
            r.other = nullptr;
        }
        return kStop;
    }
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        r.other->error = true;
        return kStop;
    }
    return kAgain;
}

// A quiet server that still has part of our request unacknowledged cannot answer yet: the wait
// restarts, but only while it keeps taking bytes, so a stalled server still times out.
bool server_still_taking(Reader &r) {
    unsigned long unsent = 0;
    if (!r.from_server || net_get_unsent(r.source->fd, unsent) != 1 || unsent >= r.unsent)
        return false;
    putlog(LOG_WARNING | LOG_NETWORK, "%s:%d unsent: %lu", "header_get", __LINE__, unsent);
    r.unsent = unsent;
    gettimeofday(&r.deadline_from, nullptr);
    return true;
}

// Waits for input on the source. kMore when it is readable, kAgain to wait again, kStop to give up.
Step wait_input(Reader &r) {
    // A pending socket error shows in poll's revents below: asking the kernel for it before every
    // wait would cost two system calls a line for nothing.
    if (r.source->error || (r.other && r.other->error))
        return kStop;
    int ms = -1;
    if (r.timeout >= 0) {
        long left = static_cast<long>(r.timeout) * 1000 - ms_since(r.deadline_from);
        if (left <= 0 && r.timeout > 0)
            return kStop;
        ms = left > 0 ? static_cast<int>(left) : 0;
    }
    struct pollfd fds[2] = {{r.source->fd, POLLIN, 0}, {-1, 0, 0}};
    if (r.other)
        fds[1] = {r.other->fd, static_cast<short>(r.other->in_length() < kWatchedInputMax ? POLLIN : 0), 0};
    int n;
    while ((n = poll(fds, r.other ? 2 : 1, ms)) < 0 && (errno == EINTR || errno == EINPROGRESS)) {
    }
    if (n == 0)
        return server_still_taking(r) ? kAgain : kStop;
    if (n < 0)
        return kStop;
    if (r.other && fds[1].revents && on_other(r, fds[1].revents) == kStop)
        return kStop;
    short got = fds[0].revents;
    if (got & POLLIN)
        return kMore;
    if (got & (POLLHUP | POLLERR | POLLNVAL)) {
        r.source->error = true;
        if (!r.from_server)
            r.c->keepalive_client = 0;
        return kStop;
    }
    return kAgain;
}

// Nothing arrived: a server connection left in this state is closed abortively.
char *finish_empty(Reader &r) {
    Socket *server = r.server_socket ? r.server_socket->get() : nullptr;
    if (server) {
        net_linger_off(server->fd);
        server->error = true;
    }
    bool client_error = r.c->client_socket && r.c->client_socket->error;
    if ((!r.from_server && r.c->requests > 0) || (r.from_server && !client_error))
        putlog(LOG_ERROR | LOG_HEADER, "%s:%d got NULL headers from %s in %ld msec after %d retries",
               "header_get", __LINE__, r.peer, ms_since(r.started), r.retries);
    return nullptr;
}

char *finish(Reader &r) {
    if (r.outcome == HEADER_GET_CUT || r.outcome == HEADER_GET_LONG_START) {
        putlog(LOG_WARNING | LOG_SECURITY, "%s:%d header block from %s cut at %zu bytes", "header_get",
               __LINE__, r.peer, r.used + r.skipped);
        r.c->flags |= CONN_TRANSFER_FAILED;
        r.c->keepalive_client = 0;
        r.c->keepalive_server = 0;
    }
    if (r.used == 0) {
        if (r.outcome != HEADER_GET_CUT && r.outcome != HEADER_GET_LONG_START)
            r.outcome = HEADER_GET_NOTHING;
        return finish_empty(r);
    }
    if (r.outcome == HEADER_GET_PARTIAL) {
        r.area[r.used] = '\0';
        putlog(LOG_WARNING | LOG_HEADER,
               "%s:%d got %zu byte %d line headers from %s in %ld msec after %d retries:", "header_get",
               __LINE__, r.used, r.lines, r.peer, ms_since(r.started), r.retries);
    } else {
        std::memcpy(r.area + r.used, "\r\n", 3);
        r.used += 2;
        putlog(LOG_DEBUG | LOG_HEADER,
               "%s:%d got %zu byte %d line headers from %s in %ld msec after %d retries", "header_get",
               __LINE__, r.used, r.lines, r.peer, ms_since(r.started), r.retries);
    }
    char *text = xstrndup(r.area, r.used);
    if (!text)
        fatal_assertion(kModule, __LINE__, "header_get", r.used + 1);
    return text;
}

} // namespace

char *header_get(CONNECTION_T *c, SocketPtr *server_socket, const char *server_host, int from_server,
                 int timeout, int *outcome) {
    Socket *server = server_socket ? server_socket->get() : nullptr;
    const char *server_name = server_host ? server_host : "server";
    Reader r{c,
             server_socket,
             from_server ? server : c->client_socket,
             from_server ? c->client_socket : server,
             from_server != 0,
             from_server ? server_name : c->client_ip.c_str(),
             from_server ? c->client_ip.c_str() : server_name,
             timeout,
             nullptr};
    if (outcome)
        *outcome = HEADER_GET_NOTHING;
    if (!r.source)
        return nullptr;
    // One area per thread, reused and never cleared: every block is read into it and copied out at
    // its exact length, so a request costs no 80 KiB allocation and zero-fill.
    static thread_local std::unique_ptr<char[]> area;
    if (!area)
        area.reset(new char[HEADER_AREA]);
    r.area = area.get();
    gettimeofday(&r.started, nullptr);
    r.deadline_from = r.started;
    // Non-blocking reads: a line is taken once whole, and every wait is our own bounded poll.
    r.source->Blocking(false);
    if (r.other)
        r.other->Blocking(false);
    for (;;) {
        Step step = read_line(r);
        if (step == kMore)
            continue;
        if (step != kAgain)
            break;
        do
            r.retries++;
        while ((step = wait_input(r)) == kAgain);
        if (step == kStop)
            break;
    }
    char *text = finish(r);
    if (outcome)
        *outcome = r.outcome;
    return text;
}
