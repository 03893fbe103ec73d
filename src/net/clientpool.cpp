/*
 * Holds idle keep-alive client connections on one pool thread until they send more data, hang up
 * or time out, then passes each to a worker through process_new. Add queues a connection under
 * incoming_lock_ and wakes the thread through an eventfd. PollOnce moves the queue into the pooled
 * set under lock_ (taken before incoming_lock_), waits on epoll, and hands over the ready
 * connections. Deadlines live in a wheel of per-second slots that is swept after each wait. by_fd_
 * and a per-descriptor generation map epoll events back to connections.
 */
#include "net/clientpool.h"

#include "runtime/log.h"
#include "logging/performance.h"
#include "net/filebuf.h"
#include "net/listeners.h"
#include "net/socket.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/threads.h"
#include "session/record.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

static constexpr const char kModule[] = "src/clientpool";

// The wake-up descriptor's events carry this tag instead of a descriptor and generation.
static constexpr std::uint64_t WAKE_TAG = ~std::uint64_t{0};

// Packs the generation into the high 32 bits and the descriptor into the low 32. PollOnce can then
// tell an event from an earlier registration of a reused descriptor apart from a current one.
static std::uint64_t event_tag(int fd, unsigned generation) {
    return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

// Starts the sweep clock at construction time. Failing to make the epoll or eventfd descriptor is
// fatal. The wake descriptor is level-triggered, so it keeps reporting until PollOnce drains it.
ClientPool::ClientPool() : last_sweep_(std::time(nullptr)) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0)
        fatal_assertion(kModule, __LINE__, "ClientPool");
    struct epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_TAG;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
        fatal_assertion(kModule, __LINE__, "ClientPool");
}

// Adds one to the eventfd counter, which makes epoll_wait return. Returns 1 when all 8 bytes are
// written, else -1.
int ClientPool::Wakeup() {
    std::uint64_t one = 1;
    return write(wake_fd_, &one, sizeof one) == sizeof one ? 1 : -1;
}

// Counts only connections already in the wheel, not those still queued in incoming_.
std::size_t ClientPool::size() {
    std::lock_guard guard(lock_);
    return pooled_;
}

// ---- adding --------------------------------------------------------------------------------------

int ClientPool::Add(CONNECTION_T *c) {
    // A connection marked -1 goes straight to a worker instead of the pool, with the mark cleared
    // to 0. When no worker takes it, it is closed, and if it served no request it is recorded as
    // handled in the performance log.
    if (c->keepalive_client == -1) {
        thread_set_clientid(c->client_id);
        c->keepalive_client = 0;
        if (process_new(c) < 0) {
            if (performance_log && c->requests == 0)
                performance_log->set_connections_handled(c->client_id);
            c->client_socket->error = true;
            net_close(c);
        }
        thread_set_clientid(0);
        return 0;
    }
    std::time_t now = std::time(nullptr);
    c->pool.since = now;
    // The idle limit is keepalive_timeout after at least one request, else timeout. A zero or
    // negative limit gives a deadline of now, which the next sweep expires.
    int idle = c->requests >= 1 ? c->keepalive_timeout : c->timeout;
    c->pool.deadline = now + (idle > 0 ? idle : 0);
    // An idle connection should cost the kernel's socket and a few hundred bytes, no buffers.
    c->client_socket->ReleaseIdle();
    c->client_socket->Blocking(false);
    bool wake;
    {
        std::lock_guard guard(incoming_lock_);
        incoming_.push_back(c);
        // Only the first Add since the pool thread last emptied the queue writes to the eventfd;
        // later ones ride on that wake-up.
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (wake)
        Wakeup();
    return 0;
}

// ---- the pooled set (lock_ held) -----------------------------------------------------------------

void ClientPool::watch_unlocked(CONNECTION_T *c) {
    int fd = c->client_socket->fd;
    // Grows the descriptor table with 1024 spare entries, so a run of rising descriptors does not
    // resize on every call.
    if (static_cast<std::size_t>(fd) >= by_fd_.size()) {
        by_fd_.resize(static_cast<std::size_t>(fd) + 1024, nullptr);
        generation_.resize(by_fd_.size(), 0);
    }
    by_fd_[fd] = c;
    // Each watch bumps the generation, so events still queued from an earlier registration no
    // longer match.
    unsigned generation = ++generation_[fd];
    // One-shot: after an event the descriptor stays registered but silent, so handing it over costs
    // no system call and re-pooling it costs one.
    struct epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = event_tag(fd, generation);
    // Uses MOD when the descriptor is known to epoll, else ADD, falling back to MOD when the
    // kernel still has it. registered records whether any of these calls succeeded.
    int rc = c->pool.registered ? epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) : -1;
    if (rc != 0)
        rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST)
        rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    c->pool.registered = rc == 0;

    // A deadline in a second already swept goes into the next second's slot: in its own slot it
    // would wait a whole turn of the wheel.
    std::time_t due = c->pool.deadline > last_sweep_ ? c->pool.deadline : last_sweep_ + 1;
    // The slot is the due second modulo WHEEL. Deadlines from several turns can share a slot,
    // which is why expire_unlocked rechecks each one.
    int slot = static_cast<int>(due % WHEEL);
    c->pool.slot = slot;
    c->pool.prev = nullptr;
    c->pool.next = wheel_[slot];
    if (wheel_[slot])
        wheel_[slot]->pool.prev = c;
    wheel_[slot] = c;
    pooled_++;
}

// Unlinks from the slot's list, moving the slot head when this is the first entry, and forgets the
// descriptor mapping. The epoll registration stays, silent after its one-shot event.
void ClientPool::unwatch_unlocked(CONNECTION_T *c) {
    if (c->pool.prev)
        c->pool.prev->pool.next = c->pool.next;
    else
        wheel_[c->pool.slot] = c->pool.next;
    if (c->pool.next)
        c->pool.next->pool.prev = c->pool.prev;
    c->pool.prev = c->pool.next = nullptr;
    c->pool.slot = -1;
    by_fd_[c->client_socket->fd] = nullptr;
    pooled_--;
}

// Gives a connection that left the pool to a worker; closes it when no worker can be had.
void ClientPool::hand_over_unlocked(CONNECTION_T *c, bool failed, int *threading_errors) {
    // failed marks the socket in error before the hand-over. A failed hand-over closes the
    // connection and is counted in threading_errors.
    thread_set_clientid(c->client_id);
    if (failed)
        c->client_socket->error = true;
    if (process_new(c) < 0) {
        c->client_socket->error = true;
        net_close(c);
        (*threading_errors)++;
    }
    thread_set_clientid(0);
}

void ClientPool::expire_unlocked(std::time_t now, int *threading_errors) {
    // Sweeps each second since the last sweep, but at most one full turn. With last_sweep_ 100 and
    // now 103 it visits 101 to 103. After a gap of WHEEL seconds or more, every slot is visited
    // once.
    std::time_t from = now - last_sweep_ >= WHEEL ? now - WHEEL + 1 : last_sweep_ + 1;
    for (std::time_t second = from; second <= now; second++) {
        CONNECTION_T *c = wheel_[second % WHEEL];
        while (c) {
            // next is read first because unwatch_unlocked clears the links.
            CONNECTION_T *next = c->pool.next;
            // A slot also holds deadlines from later turns of the wheel; only those already due
            // leave.
            if (c->pool.deadline <= now) {
                unwatch_unlocked(c);
                hand_over_unlocked(c, true, threading_errors);
            }
            c = next;
        }
    }
    // A clock that moved backwards leaves last_sweep_ unchanged and sweeps nothing.
    if (now > last_sweep_)
        last_sweep_ = now;
}

// ---- the pool thread -----------------------------------------------------------------------------

void ClientPool::PollOnce(int max_wait_ms) {
    std::vector<CONNECTION_T *> arrived;
    std::size_t pooled;
    {
        std::lock_guard guard(lock_);
        {
            // The swap empties the queue, and clearing wake_pending_ lets the next Add wake the
            // thread again.
            std::lock_guard in(incoming_lock_);
            arrived.swap(incoming_);
            wake_pending_ = false;
        }
        for (CONNECTION_T *c : arrived)
            watch_unlocked(c);
        pooled = pooled_;
    }
    if (performance_log)
        performance_log->set_clients_in_pool(pooled);
    // A negative max_wait_ms waits without limit while the pool is empty, else one second, so
    // deadlines are swept about once a second.
    int wait = max_wait_ms >= 0 ? max_wait_ms : pooled == 0 ? -1 : 1000;

    constexpr int BATCH = 256;
    struct epoll_event events[BATCH];
    int n = epoll_wait(epoll_fd_, events, BATCH, wait);
    // EINTR is not logged. With n negative the event loop below does nothing, but the sweep still
    // runs.
    if (n < 0 && errno != EINTR) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] client pool size: %zu", "Poll", err,
               strerror(err), pooled);
    }
    int threading_errors = 0;
    std::lock_guard guard(lock_);
    for (int i = 0; i < n; i++) {
        std::uint64_t tag = events[i].data.u64;
        if (tag == WAKE_TAG) {
            // Drained whenever readable, so a wake-up can never leave the thread spinning.
            std::uint64_t count;
            // Reads until the nonblocking eventfd reports itself empty.
            while (read(wake_fd_, &count, sizeof count) == sizeof count) {
            }
            continue;
        }
        int fd = static_cast<int>(tag & 0xffffffffu);
        unsigned generation = static_cast<unsigned>(tag >> 32);
        // A connection closed by Clean (and its descriptor perhaps reused) leaves stale events.
        if (static_cast<std::size_t>(fd) >= by_fd_.size() || !by_fd_[fd] || generation_[fd] != generation)
            continue;
        CONNECTION_T *c = by_fd_[fd];
        unwatch_unlocked(c);
        // An error or hang-up without readable data counts as failed. With data pending, the
        // connection is handed over normally.
        bool failed = (events[i].events & (EPOLLERR | EPOLLHUP)) && !(events[i].events & EPOLLIN);
        hand_over_unlocked(c, failed, &threading_errors);
    }
    expire_unlocked(std::time(nullptr), &threading_errors);
    if (performance_log) {
        if (threading_errors)
            performance_log->set_threading_error(static_cast<unsigned long long>(threading_errors));
        // pooled_ is read after the hand-overs and the sweep, so the log shows the pool as this
        // turn left it.
        performance_log->set_clients_in_pool(pooled_);
    }
}

void ClientPool::Poll() {
    for (;;)
        PollOnce();
}

int ClientPool::Clean() {
    putlog(LOG_WARNING | LOG_NETWORK, "client pool: emptying pool");
    std::lock_guard guard(lock_);
    int closed = 0;
    for (CONNECTION_T *&head : wheel_) {
        // unwatch_unlocked moves head to the next connection, so the loop ends when the slot is
        // empty.
        while (head) {
            CONNECTION_T *c = head;
            unwatch_unlocked(c);
            thread_set_clientid(c->client_id);
            net_close(c);
            thread_set_clientid(0);
            closed++;
        }
    }
    if (performance_log)
        performance_log->set_clients_in_pool(0);
    return closed;
}

// Pages newest first by client id: before 0 starts from the highest id, else only ids below before
// count. With ids 9, 7, 5, 3 and limit 2 it shows 9 and 7 and sets *next to 7. A call with before
// 7 then shows 5 and 3 and sets *next to 0. Returns the rows written.
int ClientPool::show_connections(Filebuf *out, unsigned before, std::size_t limit, unsigned *next) {
    struct Row {
        unsigned client_id;
        std::string ip;
        int requests;
        std::time_t since;
    };
    std::vector<Row> rows;
    std::size_t pooled;
    bool more = false;
    {
        // Copied out, formatted after: the pool thread waits on this mutex for every hand-over. Only
        // the ids of every pooled client are gathered; the page's rows alone are copied whole.
        std::lock_guard guard(lock_);
        pooled = pooled_;
        std::vector<std::pair<unsigned, const CONNECTION_T *>> ids;
        ids.reserve(pooled_);
        for (CONNECTION_T *head : wheel_)
            for (CONNECTION_T *c = head; c; c = c->pool.next)
                if (before == 0 || c->client_id < before)
                    ids.emplace_back(c->client_id, c);
        std::size_t shown = std::min(ids.size(), limit);
        // Only the first limit entries are sorted, in descending id order.
        std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(shown), ids.end(),
                          [](const auto &a, const auto &b) { return a.first > b.first; });
        more = ids.size() > shown;
        rows.reserve(shown);
        for (std::size_t k = 0; k < shown; k++) {
            const CONNECTION_T *c = ids[k].second;
            rows.push_back({c->client_id, c->client_ip, c->requests, c->pool.since});
        }
    }
    if (next)
        *next = more && !rows.empty() ? rows.back().client_id : 0;
    std::time_t now = std::time(nullptr);
    out->Addf("<div class=\"tablewrap\"><table class=\"list\">\n<tr><th colspan=\"4\">Client pool size: %lu</th></tr>\n",
              static_cast<unsigned long>(pooled));
    out->Addf("<tr><th>Client ID</th><th>IP</th><th>Requests</th><th>Idle</th></tr>\n");
    int row = 0;
    for (const Row &r : rows)
        // The address is our own dotted text from inet_ntop: nothing in it needs escaping.
        out->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%ld</td></tr>\n",
                  row++ % 2 ? "listodd" : "listeven", r.client_id, r.ip.c_str(), r.requests,
                  static_cast<long>(now - r.since));
    out->Addf("</table></div>\n");
    return row;
}

// Pool thread entry point: runs the global pool's loop, which does not return.
void *clientpool_thread(void *) { global->clientpool->Poll(); }
