/*
 * Opens outgoing stream connections. net_connect checks the port and resolves the host through
 * net_dns, which may answer from its cache. It then builds an IPv4 address and creates a
 * non-blocking socket through s_socket, tunes it, and binds it when a local address is given. It
 * starts the connect and waits for it with poll under a time limit. Every failure goes through
 * failed(), which counts it in the "network" statistics and the performance log, and a success is
 * counted too. net_connect_unix reaches a local socket without waiting and counts nothing.
 */
#include "net/connect.h"

#include "runtime/log.h"
#include "logging/performance.h"
#include "logging/stats.h"
#include "net/descriptors.h"
#include "net/dns.h"
#include "runtime/global.h"
#include "runtime/settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Skipped silently while global or its statistics do not exist yet, as in tools that connect
// before configuration.
static void count(const char *counter) {
    if (global && global->globalstats)
        global->globalstats->Increment("network", counter);
}

// Options of an outgoing socket: keep-alive probes, no Nagle, the configured send buffer.
static void tune_outgoing(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (buffers_configured && SND_BUF > 0) {
        // With SND_BUF 65536 the call asks for 32768, and the socket ends up with 65536.
        int half = SND_BUF / 2; // the kernel doubles it
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
    }
    struct {
        int option, value;
    } keepalive[] = {{TCP_KEEPIDLE, TCP_KEEPIDLE_TIME}, {TCP_KEEPINTVL, TCP_KEEPINTVL_TIME}, {TCP_KEEPCNT, TCP_KEEPCNT_COUNTS}};
    // A zero or negative setting leaves that keep-alive option at the system default.
    for (auto &k : keepalive)
        if (k.value > 0)
            setsockopt(fd, IPPROTO_TCP, k.option, &k.value, sizeof k.value);
}

// Waits for a non-blocking connect to finish. Returns true when it succeeded (logged otherwise).
static bool connect_finished(int fd, int timeout) {
    struct pollfd p{fd, POLLOUT, 0};
    int n;
    // A signal restarts the wait instead of ending it. The timeout is converted from seconds: 30
    // becomes 30000 ms, and a negative value waits without limit.
    do
        n = poll(&p, 1, timeout < 0 ? -1 : timeout * 1000);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // A zero result means the limit passed, which is reported as ETIMEDOUT. On POLLERR or
        // POLLHUP the socket's pending error, read next, replaces it.
        int err = n == 0 ? ETIMEDOUT : errno;
        if (p.revents & (POLLERR | POLLHUP)) {
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: poll[%d]: %d:%s", n, err, strerror(err));
        return false;
    }
    // Writability alone does not prove success: SO_ERROR holds the result of the finished connect.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: getsockopt: %d:%s", err, strerror(err));
        putlog(LOG_ERROR | LOG_NETWORK,
               "socket lost while trying to make a network connection, reduce load and restart the service");
        return false;
    }
    return true;
}

// Returns its argument unchanged so that each failure path can be written as return failed(code).
static int failed(int result) {
    count("failed connections");
    if (performance_log)
        performance_log->set_connection_fail(1);
    return result;
}

int net_connect(const char *host, int port, struct in_addr local, int timeout) {
    // Ports 1 to 65535 are the only values the uint16_t cast below keeps intact.
    if (!host || port <= 0 || port > 65535)
        return failed(CONNECT_BAD_REQUEST);
    HOSTENT *resolved = net_dns(host);
    if (!resolved) {
        count("DNS failures");
        return failed(CONNECT_NO_ADDRESS);
    }
    struct sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    // Only the first address's 4 bytes are needed, so the HOSTENT is freed at once.
    std::memcpy(&remote.sin_addr, resolved->addr, sizeof remote.sin_addr);
    hostent_free(resolved);

    int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return failed(CONNECT_FAILED);
    tune_outgoing(fd);
    // A bind failure is logged but not fatal: the connection proceeds from the address the system
    // picks.
    if (local.s_addr != htonl(INADDR_ANY)) {
        struct sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = local;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &local, text, sizeof text);
            putlog(LOG_ERROR | LOG_NETWORK, "failed to bind on %s for outgoing connection", text);
        }
    }
    // A zero result, meaning the connection finished at once, skips the wait entirely.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&remote), sizeof remote) != 0) {
        int err = errno;
        // Only EINPROGRESS leads to the poll; any other error fails at once.
        bool ok = err == EINPROGRESS && connect_finished(fd, timeout);
        if (!ok) {
            if (err != EINPROGRESS)
                putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: connect: %d:%s", err, strerror(err));
            // Each failure after the socket exists closes it, so the caller only ever holds a
            // descriptor on success.
            close(fd);
            return failed(CONNECT_FAILED);
        }
    }
    // The descriptor stays non-blocking: every wait on it goes through poll with a time limit.
    count("successful connections");
    if (performance_log)
        performance_log->set_new_connection(1);
    return fd;
}

// INADDR_ANY as the local address means no bind is done.
int net_connect(const char *host, int port, int timeout) {
    struct in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    return net_connect(host, port, any, timeout);
}

int net_connect(const char *host, int port) { return net_connect(host, port, -1); }

int net_connect_unix(const char *path) {
    struct sockaddr_un remote{};
    // Ties the limit to sun_path, so a 107-byte path still leaves the zeroed last byte as its
    // terminator.
    static_assert(sizeof remote.sun_path == NET_UNIX_PATH_MAX + 1);
    std::size_t len = path ? std::strlen(path) : 0;
    // A length of zero covers both a null and an empty path.
    if (len == 0 || len > static_cast<std::size_t>(NET_UNIX_PATH_MAX)) {
        errno = EINVAL;
        return CONNECT_BAD_REQUEST;
    }
    remote.sun_family = AF_UNIX;
    std::memcpy(remote.sun_path, path, len);
    int fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return CONNECT_FAILED;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&remote), sizeof remote) != 0) {
        int err = errno;
        close(fd);
        // errno is restored after close so the caller sees the reason connect gave.
        errno = err;
        return CONNECT_FAILED;
    }
    return fd;
}
