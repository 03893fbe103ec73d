/*
 * Wraps every call that creates a descriptor. Each wrapper adds close-on-exec and, when the call
 * fails for lack of descriptors, runs fd_failure once and retries once. fd_failure logs and then
 * calls whatever release function fd_release_set installed. s_accept also limits how often
 * exhaustion is logged and flushed, through a process-wide deadline. Around each log call errno is
 * saved and restored, so the caller still reads the call's own error.
 */
#include "net/descriptors.h"

#include "runtime/log.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

// ENFILE means the system-wide table is full; EMFILE means this process reached its own limit.
static bool out_of_descriptors(int err) { return err == ENFILE || err == EMFILE; }

// Runs `open` once, and once more after fd_failure() when descriptors ran out.
template <class T, class Fn> static T with_retry(Fn open, T failed) {
    // errno is examined only when the result equals `failed` (-1 or null). The retry happens at
    // most once, and its result is returned whatever it is.
    T result = open();
    if (result == failed && out_of_descriptors(errno)) {
        fd_failure();
        result = open();
    }
    return result;
}

int s_socket(int domain, int type, int protocol) {
    int fd = with_retry([&] { return socket(domain, type | SOCK_CLOEXEC, protocol); }, -1);
    if (fd < 0) {
        // errno is saved because putlog may change it.
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: socket:%d:%s] unable to create socket", "s_socket", err,
               strerror(err));
        errno = err;
    }
    return fd;
}

// Exhaustion lasts as long as the clients holding the descriptors stay, and the waiting connection
// keeps the listener ready: the failure is logged, and the pools flushed, once a second at most.
static constexpr std::int64_t ACCEPT_EXHAUSTION_QUIET_MS = 1000;
static std::atomic<std::int64_t> accept_quiet_until_ms{0};

static std::int64_t monotonic_ms() {
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 5 s plus 250,000,000 ns gives 5250 ms.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int s_accept(int fd, struct sockaddr *addr, socklen_t *len) {
    // The flags are applied in the same call, leaving no moment where the client descriptor lacks
    // them.
    auto attempt = [&] { return accept4(fd, addr, len, SOCK_CLOEXEC | SOCK_NONBLOCK); };
    int client = attempt();
    if (client >= 0)
        return client;
    int err = errno;
    // These are normal outcomes for a non-blocking listener, so -1 is returned with errno
    // unchanged and nothing is logged.
    if (err == ENOTSOCK || err == EAGAIN || err == EINTR || err == ECONNABORTED)
        return -1;
    if (out_of_descriptors(err)) {
        std::int64_t now = monotonic_ms();
        // For example, exhaustion at 1000 ms sets the deadline to 2000. A failure at 1500 then
        // returns -1 at once, while one at 2000 logs and flushes again.
        if (now < accept_quiet_until_ms.load(std::memory_order_relaxed)) {
            errno = err;
            return -1;
        }
        accept_quiet_until_ms.store(now + ACCEPT_EXHAUSTION_QUIET_MS, std::memory_order_relaxed);
    }
    // Every error other than exhaustion is logged each time it happens.
    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", err, strerror(err),
           "s_accept");
    if (!out_of_descriptors(err)) {
        errno = err;
        return -1;
    }
    fd_failure();
    client = attempt();
    if (client < 0) {
        err = errno;
        putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", err, strerror(err),
               "s_accept");
        errno = err;
    }
    return client;
}

int s_open(const char *path, int flags, int mode) {
    int fd = with_retry([&] { return open(path, flags | O_CLOEXEC, mode); }, -1);
    // Only exhaustion is logged; errors such as a missing file are left to the caller.
    if (fd < 0 && out_of_descriptors(errno)) {
        int err = errno;
        putlog(LOG_ERROR, "%s: [system: open:%d:%s] failed to open file %s", "s_open", err, strerror(err), path);
        errno = err;
    }
    return fd;
}

int s_open64(const char *path, int flags, int mode) {
    int fd = with_retry([&] { return open(path, flags | O_CLOEXEC | O_LARGEFILE, mode); }, -1);
    if (fd < 0 && out_of_descriptors(errno)) {
        int err = errno;
        putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file %s", err, strerror(err), "s_open64",
               path);
        errno = err;
    }
    return fd;
}

std::FILE *s_fopen(const char *path, const char *mode) {
    std::string m = std::string(mode) + "e"; // close-on-exec
    // The null sentinel is cast so that both arguments give with_retry the same T.
    std::FILE *f = with_retry([&] { return std::fopen(path, m.c_str()); }, static_cast<std::FILE *>(nullptr));
    if (!f && out_of_descriptors(errno)) {
        int err = errno;
        putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", err, strerror(err), "s_fopen");
        errno = err;
    }
    return f;
}

DIR *s_opendir(const char *path) {
    DIR *d = with_retry([&] { return opendir(path); }, static_cast<DIR *>(nullptr));
    if (!d && out_of_descriptors(errno)) {
        int err = errno;
        putlog(LOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", err, strerror(err),
               "s_opendir");
        errno = err;
    }
    return d;
}

// Atomic so that config() can install the release while another thread that ran out reads it. It
// stays null until then.
static std::atomic<FdReleaseFn> fd_release{nullptr};

void fd_release_set(FdReleaseFn release) { fd_release.store(release); }

void fd_failure() {
    putlog(LOG_ERROR | LOG_NETWORK, "failure opening file descriptor, attempting to free resources");
    // Without an installed release, only the log line is written and the retry runs with nothing
    // freed.
    if (FdReleaseFn release = fd_release.load())
        release();
}

void fd_limit_raise() {
    struct rlimit limit{};
    // For example, a soft limit of 1024 under a hard limit of 4096 becomes 4096; when the two are
    // equal, nothing is changed.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
