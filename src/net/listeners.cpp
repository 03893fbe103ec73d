/*
 * Keeps a fixed table of IPv4 listening sockets and turns a ready one into a connection record.
 * net_listen tunes a new socket and fills the first free slot, net_accept polls a snapshot of the
 * open slots and accepts on a ready one, and net_close undoes a record. Records are made and
 * released only through the two hooks stored by net_record_hooks_set. The slot table and the
 * failure list are both touched only under socklist_lock.
 */
#include "net/listeners.h"

#include "runtime/log.h"
#include "logging/performance.h"
#include "net/descriptors.h"
#include "net/socket.h"
#include "runtime/assert.h"
#include "runtime/settings.h"
#include "session/record.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

static constexpr const char kModule[] = "src/network";

namespace {

// One slot of socklist; in_use is only ever 0 or 1, so net_listen_count sums it directly.
struct Listener {
    int in_use = 0;
    int fd = -1;
    int port = 0;
    std::string address; // empty for all addresses
};

// How long the listeners rest after the process ran out of descriptors.
constexpr int ACCEPT_BACKOFF_MS = 100;

// Guards the table: the main thread accepts while a signal may close everything.
std::mutex socklist_lock;
Listener socklist[MAX_LISTENERS];
// The listeners start-up asked for and could not open, for the status page.
std::vector<ListenFailure> failures;

// Called with socklist_lock already held by net_listen, which is what guards failures; it always
// returns -1 so callers can return its result.
int fail_listen(const char *shown, int port, std::string reason) {
    putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s:%d: %s", shown, port, reason.c_str());
    failures.push_back({shown, port, std::move(reason)});
    return -1;
}

// Listen backlog: the kernel's somaxconn, or 25 when the file cannot be opened or does not start
// with a number. A failed parse is logged at the error level with 25; a missing file is not
// logged.
int read_somaxconn() {
    std::FILE *f = std::fopen("/proc/sys/net/core/somaxconn", "re");
    if (!f)
        return 25;
    unsigned value = 0;
    bool read = std::fscanf(f, "%u", &value) == 1;
    std::fclose(f);
    putlog(read ? LOG_NETWORK : LOG_ERROR, "default system somaxconn: %d", read ? static_cast<int>(value) : 25);
    return read ? static_cast<int>(value) : 25;
}

int get_int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// Buffer sizes and keep-alive probes; accepted sockets inherit them from the listener.
void tune_listener(int fd) {
    int one = 1;
    // SO_REUSEADDR lets a restart bind a port whose old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int rcv = get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->korvane->website %d bytes", rcv);
    // BLOCKSIZE becomes the largest of the default receive size, the default send size and each
    // size the kernel allowed below; a zero receive size leaves it as it was.
    if (rcv != 0)
        BLOCKSIZE = rcv;
    int snd = get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-korvane<-website %d bytes ", snd);
    if (snd > BLOCKSIZE)
        BLOCKSIZE = snd;
    // The kernel doubles what it is given, so half the configured size is asked for.
    struct {
        int configured, option;
        const char *direction;
    } sizes[] = {
        {RCV_BUF, SO_SNDBUF, "client<-korvane<-website"},
        {SND_BUF, SO_RCVBUF, "client->korvane->website"},
    };
    for (auto &s : sizes) {
        // Sizes are applied only when buffers_configured is set and the size is positive; the
        // value read back is what the kernel granted, logged against twice the request.
        if (!buffers_configured || s.configured <= 0)
            continue;
        int half = s.configured / 2;
        setsockopt(fd, SOL_SOCKET, s.option, &half, sizeof half);
        int allowed = get_int_option(fd, SOL_SOCKET, s.option);
        putlog(LOG_NETWORK, "TCP Buffer size for %s in bytes Requested[%d], Allowed[%d]", s.direction, half * 2,
               allowed);
        if (allowed > BLOCKSIZE)
            BLOCKSIZE = allowed;
    }
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);

    struct {
        int option, configured;
        const char *unit, *name;
    } keepalive[] = {
        {TCP_KEEPIDLE, TCP_KEEPIDLE_TIME, "seconds", "TCP_KEEPIDLE"},
        {TCP_KEEPINTVL, TCP_KEEPINTVL_TIME, "seconds", "TCP_KEEPINTVL"},
        {TCP_KEEPCNT, TCP_KEEPCNT_COUNTS, "probes", "TCP_KEEPCNT"},
    };
    for (auto &k : keepalive)
        putlog(LOG_NETWORK, "System Default %s %d %s", k.name, get_int_option(fd, IPPROTO_TCP, k.option), k.unit);
    for (auto &k : keepalive) {
        // Keep-alive values of 0 or less keep the system default.
        if (k.configured <= 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, k.option, &k.configured, sizeof k.configured);
        putlog(LOG_NETWORK, "Changed %s to %d %s", k.name, get_int_option(fd, IPPROTO_TCP, k.option), k.unit);
    }
}

} // namespace

static std::atomic<net_record_new_fn> record_new{nullptr};
static std::atomic<net_record_free_fn> record_free{nullptr};

void net_record_hooks_set(const NetRecordHooks &hooks) {
    // Atomics let the accept and close paths read the hooks without taking socklist_lock.
    if (hooks.record_new)
        record_new = hooks.record_new;
    if (hooks.record_free)
        record_free = hooks.record_free;
}

void net_init() {
    std::lock_guard guard(socklist_lock);
    // Slots are reset without closing their descriptors; only net_listen_closeall closes them.
    for (Listener &l : socklist)
        l = Listener();
    failures.clear();
}

int net_listen(int port, const char *address) {
    // shown is used only for logs and failures; the stored address keeps the caller's text, empty
    // for all addresses.
    const char *shown = address && address[0] ? address : "0.0.0.0";
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    std::lock_guard guard(socklist_lock);
    // The address is parsed before the port is checked, so a bad address with a bad port reports
    // the address. INADDR_ANY remains only when no address was given.
    if (address && address[0] && inet_pton(AF_INET, address, &sin.sin_addr) != 1)
        return fail_listen(shown, port, "the address is not an IPv4 address");
    if (port < 0 || port > 65535)
        return fail_listen(shown, port, "the port is out of range");
    int backlog = read_somaxconn();
    // Example: somaxconn 4096 with MAXTHREADS 256 gives a backlog of 256.
    if (backlog > MAXTHREADS)
        backlog = MAXTHREADS;
    putlog(LOG_NETWORK, "listen queue: %d", backlog);

    int slot = 0;
    // The first free slot wins, so slots freed by net_listen_closeall are reused from 0 up.
    while (slot < MAX_LISTENERS && socklist[slot].in_use)
        slot++;
    if (slot == MAX_LISTENERS)
        return fail_listen(shown, port, "too many listeners");
    int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail_listen(shown, port, strerror(errno));
    tune_listener(fd);
    // errno is saved before close, which may overwrite it; the descriptor is not kept when bind or
    // listen fails.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, backlog) != 0) {
        int err = errno;
        close(fd);
        return fail_listen(shown, port, strerror(err));
    }
    if (port == 0) { // the system chose: record the port it gave
        socklen_t len = sizeof sin;
        // With port 0 the kernel assigns one at bind; getsockname reads it back so net_listen_port
        // and net_listening_on see the real port.
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    socklist[slot].in_use = 1;
    socklist[slot].fd = fd;
    socklist[slot].port = port;
    socklist[slot].address = address ? address : "";
    putlog(LOG_NETWORK, "listening on %s:%d", shown, port);
    return slot;
}

std::vector<ListenFailure> net_listen_failures() {
    std::lock_guard guard(socklist_lock);
    return failures;
}

std::vector<ListenerShown> net_listeners() {
    std::lock_guard guard(socklist_lock);
    std::vector<ListenerShown> shown;
    for (const Listener &l : socklist)
        if (l.in_use)
            shown.push_back({l.address.empty() ? "0.0.0.0" : l.address, l.port});
    return shown;
}

void net_listen_closeall() {
    std::lock_guard guard(socklist_lock);
    for (Listener &l : socklist) {
        if (!l.in_use)
            continue;
        // shutdown wakes a poll that waits on the listener; close alone would not.
        shutdown(l.fd, SHUT_RDWR);
        close(l.fd);
        // Resetting the slot clears in_use, so net_accept's recheck by descriptor skips it.
        l = Listener();
    }
}

int net_listen_port(int slot) {
    std::lock_guard guard(socklist_lock);
    // Out-of-range slots, including the -1 net_listen returns on failure, give -1.
    return slot >= 0 && slot < MAX_LISTENERS && socklist[slot].in_use ? socklist[slot].port : -1;
}

bool net_listening_on(int port) {
    std::lock_guard guard(socklist_lock);
    for (const Listener &l : socklist)
        if (l.in_use && l.port == port)
            return true;
    return false;
}

int net_listen_count() {
    std::lock_guard guard(socklist_lock);
    int n = 0;
    for (const Listener &l : socklist)
        n += l.in_use;
    return n;
}

// Accepts one client on a ready listener; null when the accept or the addresses fail.
// `address` is the listener's own address ("" for all addresses). `exhausted` is set when the
// process ran out of descriptors (s_accept has logged it).
static CONNECTION_T *accept_one(int fd, int port, const std::string &address, bool *exhausted) {
    struct sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int client = s_accept(fd, reinterpret_cast<struct sockaddr *>(&peer), &len);
    if (client < 0) {
        int err = errno;
        // EMFILE and ENFILE make net_accept back off; ENOTSOCK, EAGAIN, EINTR and ECONNABORTED are
        // dropped without a log.
        if (err == EMFILE || err == ENFILE)
            *exhausted = true;
        else if (err != ENOTSOCK && err != EAGAIN && err != EINTR && err != ECONNABORTED)
            putlog(LOG_ERROR | LOG_NETWORK, "[system: accept:%d:%s], in %s, failed to accept a new connection", err,
                   strerror(err), "net_accept");
        return nullptr;
    }
    char client_ip[INET_ADDRSTRLEN] = "";
    char interface_ip[INET_ADDRSTRLEN] = "";
    struct sockaddr_in local{};
    socklen_t local_len = sizeof local;
    // A listener bound to one address accepts only on it: no need to ask the kernel.
    struct in_addr bound{};
    bool one_address = !address.empty() && inet_pton(AF_INET, address.c_str(), &bound) == 1 &&
                       bound.s_addr != htonl(INADDR_ANY);
    if (one_address)
        local.sin_addr = bound;
    // The three checks run in order and any failure falls through to closing the client at the
    // bottom; a record is made only when the client address, the local address and its text form
    // are all known.
    if (!inet_ntop(AF_INET, &peer.sin_addr, client_ip, sizeof client_ip) || !client_ip[0]) {
        putlog(LOG_ERROR | LOG_NETWORK, "client ip identification failed");
    } else if (!one_address && getsockname(client, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: getsockname:%d:%s], in %s, problem in accepting a new connection",
               err, strerror(err), "net_accept");
    } else if (!inet_ntop(AF_INET, &local.sin_addr, interface_ip, sizeof interface_ip) || !interface_ip[0]) {
        putlog(LOG_ERROR | LOG_NETWORK, "interface ip identification failed");
    } else {
        net_record_new_fn make = record_new;
        FATAL_ASSERT(make != nullptr);
        CONNECTION_T *c = make();
        // The record takes the descriptor over through the Socket; net_close deletes it.
        c->client_socket = new Socket(client);
        c->client_socket->MarkNonBlocking();
        c->client_socket->MarkNoDelay(); // accepted sockets inherit it from the listener
        c->listen_port = port;
        c->client_ip = client_ip;
        c->interface_ip = interface_ip;
        return c;
    }
    close(client);
    return nullptr;
}

CONNECTION_T *net_accept(int timeout) {
    struct pollfd fds[MAX_LISTENERS];
    // fds and ports are filled under the lock and read after it is released, so poll waits without
    // holding it and net_listen_closeall can run meanwhile.
    int ports[MAX_LISTENERS];
    int n = 0;
    {
        std::lock_guard guard(socklist_lock);
        for (const Listener &l : socklist)
            if (l.in_use) {
                fds[n] = {l.fd, POLLIN, 0};
                ports[n++] = l.port;
            }
    }
    // timeout is in seconds and poll takes milliseconds: 5 becomes 5000, and any negative value
    // waits without limit. With no listener open, poll only sleeps for the timeout and returns 0.
    if (poll(fds, static_cast<nfds_t>(n), timeout < 0 ? -1 : timeout * 1000) <= 0)
        return nullptr;
    bool exhausted = false;
    for (int i = 0; i < n; i++) {
        if (!(fds[i].revents & POLLIN))
            continue;
        // The lock is held across accept_one, so ready->address stays valid while it is read.
        std::lock_guard guard(socklist_lock);
        const Listener *ready = nullptr;
        for (const Listener &l : socklist)
            if (l.in_use && l.fd == fds[i].fd)
                ready = &l;
        if (!ready)
            continue; // closed by a signal meanwhile; its number may belong to something else now
        // At most one client is accepted per call: the first ready listener in slot order that
        // yields a record.
        if (CONNECTION_T *c = accept_one(fds[i].fd, ports[i], ready->address, &exhausted))
            return c;
    }
    // Out of descriptors, the waiting clients keep the listeners ready: polling them again at once
    // would spin until a descriptor is freed.
    if (exhausted)
        poll(nullptr, 0, ACCEPT_BACKOFF_MS);
    return nullptr;
}

void net_close(CONNECTION_T *c) {
    // The closed-connection counter is bumped before the null check, so a null record counts too.
    if (performance_log)
        performance_log->set_connections_closed(1);
    if (!c)
        return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", c->client_ip.c_str(), c->requests);
    net_record_free_fn release = record_free;
    FATAL_ASSERT(release != nullptr);
    // The socket is deleted here because record_free leaves client_socket alone; clearing the
    // pointer first means the record never points at a freed Socket while it is released.
    delete c->client_socket;
    c->client_socket = nullptr;
    release(c);
}
