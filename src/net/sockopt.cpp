/*
 * Thin wrappers around setsockopt, getsockopt, fcntl and ioctl on a raw descriptor, each standing
 * alone with no shared state; the failures that matter are logged and returned as error numbers,
 * whose sign differs per helper as the header states.
 */
#include "net/sockopt.h"

#include "runtime/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

int set_nodelay(int fd, bool on) {
    if (fd < 1)
        return 0;
    int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0)
        return 0;
    int err = errno;
    putlog(LOG_ERROR, "[socket read TCP_NODELAY retune :%d] %s", err, strerror(err));
    return -err;
}

int SetACK(int fd, bool on) {
    int value = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, sizeof value);
}

void net_linger_off(int fd) {
    if (fd < 1)
        return;
    // l_onoff 1 with l_linger 0 makes the next close() reset the connection and discard unsent
    // data instead of shutting down gracefully; both setsockopt results are ignored.
    struct linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    int zero = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof zero);
}

int net_blocking(int fd, bool on) {
    if (fd < 0)
        return 0;
    int flags = fcntl(fd, F_GETFL);
    int wanted = on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    // F_SETFL runs only when the flag must change: flags O_RDWR|O_NONBLOCK with on false gives
    // wanted equal to flags and a return of 0 with no second syscall; a failed F_GETFL (-1) falls
    // through and reports its errno.
    if (flags >= 0 && (wanted == flags || fcntl(fd, F_SETFL, wanted) == 0))
        return 0;
    int err = errno;
    putlog(LOG_ERROR, "%s %d: %s", "net_blocking", err, strerror(err));
    return err;
}

static int queue_query(int fd, unsigned long request, unsigned long &n, const char *what) {
    if (fd < 1)
        return -1;
    int count = 0;
    if (ioctl(fd, request, &count) < 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get %s data:[%d: %s]", what, err, strerror(err));
        n = 0;
        return -err;
    }
    n = static_cast<unsigned long>(count);
    // The count stays in n; the return only says whether it is non-zero.
    return n != 0 ? 1 : 0;
}

int net_get_unread(int fd, unsigned long &n) { return queue_query(fd, FIONREAD, n, "unread"); }

int net_get_unsent(int fd, unsigned long &n) { return queue_query(fd, SIOCOUTQ, n, "unsent"); }

int net_get_error(int fd, const char *tag, int line) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        int query = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d wsaerr: [%d:%s]", tag, line, query, strerror(query));
        return query;
    }
    if (err != 0)
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d so_err: [%d:%s]", tag, line, err, strerror(err));
    return err;
}
