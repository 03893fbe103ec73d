/*
 * Buffered, optionally TLS-wrapped socket I/O with per-group rate limits, zero-copy relaying
 * between sockets, line reading and event callbacks. Reads either copy straight into the caller's
 * buffer or fill the `in_` buffer through read_step and raw_read, and GetLine scans `in_` for
 * whole lines. Writes go to the kernel when nothing is queued; what the kernel refuses waits in
 * `out_` behind earlier bytes until a later Write(nullptr, -1) or Flush sends it. A LimitGroup is
 * shared by reference count between sockets and hands each of them byte allowances per 100 ms
 * window. Registered callbacks see every read, write and error event.
 */
#include "net/socket.h"

#include "runtime/log.h"
#include "logging/performance.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "runtime/global.h"
#include "runtime/assert.h"
#include "runtime/settings.h"
#include "session/owners.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static constexpr const char kModule[] = "src/socket";

// Wall-clock milliseconds since `t`: from 10.900 s to 11.100 s gives 1 * 1000 + (100000 - 900000)
// / 1000 = 200.
static long ms_since(const struct timeval &t) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - t.tv_sec) * 1000L + (now.tv_usec - t.tv_usec) / 1000L;
}

// ---- LimitGroup ----------------------------------------------------------------------------------

LimitGroup::LimitGroup(unsigned limit_) : limit(limit_), slice(static_cast<int>(limit_ / 10)) {}

// Each socket that stores the group takes one reference here; SetRate releases it.
LimitGroup *LimitGroup::New() {
    refs_.fetch_add(1);
    return this;
}

// True only for the call that dropped the last reference, so the caller knows to delete the group.
bool LimitGroup::Delete() { return refs_.fetch_sub(1) == 1; }

// Adds the bytes actually moved to the current window's count and returns the new total.
int LimitGroup::Incr(int n) {
    std::lock_guard guard(mutex_);
    used_ += n;
    return used_;
}

// Windows last 100 ms and each allows `slice`, a tenth of `limit`, so `limit` bytes pass per
// second. With limit 50000 the slice is 5000: after 3000 bytes at 40 ms the answer is 2000; after
// 5000 bytes at 40 ms the call sleeps 60 ms and answers 5000.
unsigned LimitGroup::Allowance() {
    std::unique_lock guard(mutex_);
    if (used_ == 0) {
        gettimeofday(&window_start_, nullptr);
        return static_cast<unsigned>(slice);
    }
    // Time since the window opened, compared against the 100 ms window.
    long elapsed = ms_since(window_start_);
    if (elapsed >= 100 || used_ < slice) {
        int left = elapsed >= 100 ? slice : slice - used_;
        if (elapsed >= 100) {
            used_ = 0;
            gettimeofday(&window_start_, nullptr);
        }
        // Released before yielding, so other sockets of the group can take their share.
        guard.unlock();
        sched_yield();
        return static_cast<unsigned>(left);
    }
    // The window is spent: sleeping with the mutex held makes every socket of the group wait.
    usleep(static_cast<useconds_t>((100 - elapsed) * 1000));
    // After the sleep a fresh window begins with nothing used.
    used_ = 0;
    gettimeofday(&window_start_, nullptr);
    guard.unlock();
    sched_yield();
    return static_cast<unsigned>(slice);
}

// ---- construction --------------------------------------------------------------------------------

Socket::Socket() : timeout(CLIENT_POOL_TIMEOUT) { gettimeofday(&start_time, nullptr); }

// The socket owns `fd` from here on: the destructor closes it.
Socket::Socket(int fd_) : Socket() { fd = fd_; }

// Whether the socket was already in error decides whether TLS sends a close_notify at all.
Socket::~Socket() {
    bool was_in_error = error;
    error = true;
    std::free(in_.data);
    std::free(out_.data);
    if (ssl_) {
        // One call, never a wait: a peer that does not answer the close_notify cannot hold us.
        if (was_in_error)
            SSL_set_quiet_shutdown(ssl_, 1);
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (fd >= 0)
        close(fd);
    // Drops this socket's references on both rate groups, deleting a group this socket held last.
    SetRate(nullptr, nullptr);
    ReportBytes();
}

// Moves the byte counters into the performance log and the global statistics, then zeroes them so
// a later call cannot count the same bytes twice.
void Socket::ReportBytes() {
    if (performance_log) {
        performance_log->set_bytes_in(bytes_in);
        performance_log->set_bytes_out(bytes_out);
    }
    if (global && global->globalstats) {
        if (bytes_out)
            global->globalstats->Increment("network", "bytes out", bytes_out);
        if (bytes_in)
            global->globalstats->Increment("network", "bytes in", bytes_in);
    }
    bytes_in = 0;
    bytes_out = 0;
}

// Lets SocketPtr destroy sockets through the full destructor above.
void SocketDeleter::operator()(Socket *socket) const noexcept { delete socket; }

void Socket::Set_start() { gettimeofday(&start_time, nullptr); }

// Milliseconds since construction or the last Set_start.
long Socket::Get_delay() const { return ms_since(start_time); }

// ---- buffers -------------------------------------------------------------------------------------

static std::size_t round_up(std::size_t n) { return (n + Socket::STEP - 1) / Socket::STEP * Socket::STEP; }

// Sets the logical length of buffer `which` (0 input, 1 output), keeping the first min(old, new)
// bytes; bytes beyond them are uninitialised. Capacity stays a multiple of STEP, and an allocation
// failure is fatal.
void Socket::Resize(std::size_t len, int which) {
    Buffer &b = buffer(which);
    // The area already holds head + len and wastes less than one STEP: only the length changes. A
    // far larger area falls through and is shrunk.
    if (b.data && b.head + len <= b.cap && b.cap < b.head + len + STEP) {
        b.len = len;
        return;
    }
    if (len == 0) {
        Clear(which);
        return;
    }
    // Compacting first may make the existing area fit without a reallocation.
    if (b.head) {
        // The consumed front is reclaimed only when the area must change anyway.
        std::memmove(b.data, b.begin(), std::min(b.len, len));
        b.head = 0;
        if (len <= b.cap && b.cap < len + STEP) {
            b.len = len;
            return;
        }
    }
    std::size_t cap = round_up(len);
    char *grown = static_cast<char *>(std::realloc(b.data, cap));
    if (!grown)
        fatal_assertion(kModule, __LINE__, "Resize", cap);
    b.data = grown;
    b.cap = cap;
    b.len = len;
}

// Areas of one STEP or less are kept for reuse; larger ones are freed so an idle socket does not
// hold a big buffer.
void Socket::Clear(int which) {
    Buffer &b = buffer(which);
    if (b.cap > STEP) {
        std::free(b.data);
        b.data = nullptr;
        b.cap = 0;
    }
    b.head = 0;
    b.len = 0;
    // line_scan_ is an offset into the input buffer, so it must restart with it.
    if (which == 0) {
        line_scan_ = 0;
    }
}

// Hands the buffered bytes to `fb` (or drops them when `fb` is null) and frees the area whatever
// its size; returns how many bytes left the buffer.
std::size_t Socket::XfertoFilebuf(Filebuf *fb, int which) {
    Buffer &b = buffer(which);
    std::size_t n = b.len;
    if (fb && n)
        fb->Add(b.begin(), n);
    std::free(b.data);
    b = Buffer();
    if (which == 0)
        line_scan_ = 0;
    return n;
}

// Frees the areas of empty buffers only; buffered bytes stay, so a kept idle socket holds no spare
// memory.
void Socket::ReleaseIdle() {
    for (Buffer *b : {&in_, &out_})
        if (b->len == 0 && b->data) {
            std::free(b->data);
            b->data = nullptr;
            b->cap = 0;
        }
}

// Resize may move the area, so the destination is taken from begin() after it.
void Socket::append(Buffer &b, const char *data, std::size_t n) {
    std::size_t old = b.len;
    Resize(old + n, &b == &in_ ? 0 : 1);
    std::memcpy(b.begin() + old, data, n);
}

// Dropping everything clears the buffer, so its storage may be released.
void Socket::consume(Buffer &b, std::size_t n) {
    if (n >= b.len) {
        Clear(&b == &in_ ? 0 : 1);
        return;
    }
    // Only the front moves: a header read line by line would otherwise shift the rest of the
    // buffer once per line.
    b.head += n;
    b.len -= n;
    // GetLine's scan offset shifts with the front: 10 scanned bytes minus 4 consumed leaves 6.
    if (&b == &in_)
        line_scan_ = line_scan_ > n ? line_scan_ - n : 0;
}

// Puts bytes back in front of unread input, using the consumed head room when it is large enough
// and shifting the content otherwise. Returns the length before the push.
std::size_t Socket::PushFront(const char *data, std::size_t len) {
    std::size_t previous = in_.len;
    if (in_.head >= len) {
        in_.head -= len;
        in_.len += len;
    } else {
        Resize(previous + len, 0);
        std::memmove(in_.begin() + len, in_.begin(), previous);
    }
    std::memcpy(in_.begin(), data, len);
    // The pushed bytes may hold a newline, so GetLine must scan from the start again.
    line_scan_ = 0;
    return previous;
}

// ---- descriptor I/O ------------------------------------------------------------------------------

int Socket::Blocking(bool on) {
    // nonblocking_ caches the mode (0 blocking, 1 non-blocking, -1 unknown after a failure), so
    // repeated calls skip fcntl; returns errno on failure, 0 otherwise.
    if (fd < 0)
        return 0;
    if (nonblocking_ == (on ? 0 : 1))
        return 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0) {
        int err = errno;
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", err, strerror(err));
        nonblocking_ = -1;
        return err;
    }
    nonblocking_ = on ? 0 : 1;
    return 0;
}

// The flag is set only after setsockopt succeeds, so a failed attempt is tried again on the next
// call.
void Socket::nodelay_on() {
    if (nodelay_ || fd < 1)
        return;
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
        nodelay_ = true;
}

// A negative number of seconds becomes poll's infinite wait.
short Socket::wait_for(short events, int seconds) { return wait_for_ms(events, seconds < 0 ? -1 : seconds * 1000); }

// An interrupted poll restarts with the full `ms` again. Returns the reported events, or 0 on
// timeout or a poll failure.
short Socket::wait_for_ms(short events, int ms) {
    struct pollfd p{fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? p.revents : 0;
    }
}

// Bytes already decrypted inside TLS are invisible to poll on the descriptor, so they count as
// pending too.
bool Socket::Pending() const { return in_.len > 0 || (ssl_ && SSL_pending(ssl_) > 0); }

// TLS results in the socket's errno conventions: a TLS layer that needs the other direction is
// "try again", a clean close is end of stream.
static long tls_result(SSL *ssl, int n) {
    if (n > 0)
        return n;
    switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: errno = EAGAIN; return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
        // A system-call error with no queued TLS error and errno still 0 is an end of stream.
        if (ERR_peek_error() == 0 && errno == 0)
            return 0; // the peer closed without close_notify
        // Callers test errno, so a failure must never leave it at 0.
        if (errno == 0)
            errno = EIO;
        ERR_clear_error();
        return -1;
    default: ERR_clear_error(); errno = EIO; return -1;
    }
}

// errno is zeroed first so tls_result can tell an end of stream from an error; the length is
// capped at 2^30 because SSL_read takes an int.
long Socket::raw_read(char *buf, std::size_t len) {
    for (;;) {
        errno = 0;
        long n = ssl_active ? tls_result(ssl_, SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30))))
                            : read(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
long Socket::raw_write(const char *buf, std::size_t len) {
    for (;;) {
        errno = 0;
        long n = ssl_active
                     ? tls_result(ssl_, SSL_write(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30))))
                     : send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Direction 1 is writing, anything else reading; 0 means no group and so no limit.
unsigned Socket::Throttle(int direction) {
    LimitGroup *group = direction == 1 ? write_group_ : read_group_;
    return group ? group->Allowance() : 0;
}

void Socket::SetRate(LimitGroup *read, LimitGroup *write) {
    for (auto [slot, group] : {std::pair{&read_group_, read}, std::pair{&write_group_, write}}) {
        if (*slot && (*slot)->Delete())
            delete *slot;
        *slot = group ? group->New() : nullptr;
    }
}

// ---- reading -------------------------------------------------------------------------------------

long Socket::Read(char *buf, long len, int wait) {
    // A negative `len` means fill mode: bytes go into `in_` for GetLine, not into `buf`.
    bool fill = len < 0;
    std::size_t want = fill ? 0 : static_cast<std::size_t>(len);
    // A `wait` of -1 never polls: the read is tried once as it stands.
    bool must_wait = wait != -1 && (fill || in_.len < want);
    struct timeval started;
    gettimeofday(&started, nullptr);

    std::size_t delivered = 0;
    if (!fill && in_.len > 0) {
        delivered = std::min(want, in_.len);
        std::memcpy(buf, in_.begin(), delivered);
        consume(in_, delivered);
        // Served entirely from the buffer; a READ callback answering -1 turns the result into -1.
        if (delivered == want)
            return CallBackEvent(SOCKCB_READ, static_cast<unsigned>(delivered), buf) == -1 ? -1 : len;
    }

    long n;
    // After a read that filled its whole request more data is usually waiting: reading first
    // spares a poll per step of a long transfer.
    bool read_first = more_waiting_;
    for (;;) {
        // Polls only before anything was delivered, and not when TLS already holds decrypted
        // bytes. With a wait of 5 s and 1200 ms gone, the poll lasts 3800 ms.
        if (must_wait && delivered == 0 && !read_first && !(ssl_ && SSL_pending(ssl_) > 0)) {
            // A wait of 0 still looks once: what has already arrived is delivered without waiting.
            long left_ms = static_cast<long>(wait) * 1000 - ms_since(started);
            short revents = wait_for_ms(POLLIN, left_ms > 0 ? static_cast<int>(left_ms) : 0);
            if (revents == 0) {
                errno = EAGAIN; // nothing arrived in time
                return -1;
            }
            // An error or hang-up with nothing readable fails at once; a hang-up with data still
            // goes to the read, which returns 0 at the end.
            if (!(revents & POLLIN) && (revents & (POLLERR | POLLHUP | POLLNVAL))) {
                error = true;
                return -1;
            }
        }
        n = read_step(fill, buf, want, &delivered);
        // A readable TLS socket may carry only protocol records (session tickets after the
        // handshake): that is no data yet, so wait again within the time left.
        if (n < 0 && errno == EAGAIN && must_wait && delivered == 0 && ms_since(started) < wait * 1000L) {
            read_first = false;
            continue;
        }
        break;
    }
    // errno is saved before the callbacks, which may change it. A failure after some bytes still
    // returns those bytes, with an ERROR event for anything but EAGAIN.
    if (delivered > 0) {
        int err = errno;
        if (CallBackEvent(SOCKCB_READ, static_cast<unsigned>(delivered), buf) == -1)
            return -1;
        if (n < 0 && err != EAGAIN)
            CallBackEvent(SOCKCB_ERROR, ~0u, nullptr);
        return static_cast<long>(delivered);
    }
    // In fill mode `delivered` stays 0, so the raw result is returned (0 at end of stream) and no
    // READ event fires.
    return n;
}

// One throttled raw read, counted against the read group and the byte counters.
long Socket::read_step(bool fill, char *buf, std::size_t want, std::size_t *delivered) {
    std::size_t allowance = Throttle(0);
    long n;
    if (fill) {
        // Read into the room the area already has: growing it for a full BLOCKSIZE and shrinking
        // it back after each short read cost two reallocations per request.
        std::size_t old = in_.len;
        if (!in_.data || in_.cap - in_.head - old < FILL_MIN)
            Resize(old + FILL_MIN, 0);
        std::size_t step =
            std::min(in_.cap - in_.head - old, static_cast<std::size_t>(std::max(BLOCKSIZE, 1)));
        // An allowance of 0 means no limit.
        if (allowance && allowance < step)
            step = allowance;
        n = raw_read(in_.begin() + old, step);
        // A read that filled its whole step lets the next Read try before polling.
        more_waiting_ = n == static_cast<long>(step);
        in_.len = old + (n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
        std::size_t step = want - *delivered;
        if (allowance && allowance < step)
            step = allowance;
        n = raw_read(buf + *delivered, step);
        more_waiting_ = n == static_cast<long>(step);
        if (n > 0)
            *delivered += static_cast<std::size_t>(n);
    }
    if (n > 0) {
        if (read_group_)
            read_group_->Incr(static_cast<int>(n));
        bytes_in += static_cast<std::uint64_t>(n);
    }
    return n;
}

// ---- splice ---------------------------------------------------------------------------------------

SplicePipe::~SplicePipe() { Close(); }

// Idempotent: an open pipe is reused. Both ends are non-blocking, so splice never sleeps on the
// pipe.
bool SplicePipe::Open() {
    if (fds_[0] >= 0)
        return true;
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return false;
    }
    // As much per step as a plain read would take; the default of 64 KiB doubles the calls.
    fcntl(fds_[1], F_SETPIPE_SZ, std::max(BLOCKSIZE, 65536));
    // A failed F_SETPIPE_SZ is ignored; the pipe still works at its default size.
    return true;
}

// The bytes held in a closed pipe are gone, so held_ restarts at 0.
void SplicePipe::Close() {
    for (int &f : fds_)
        if (f >= 0) {
            close(f);
            f = -1;
        }
    held_ = 0;
}

// Moves up to `max` bytes from the socket into the pipe without a user-space copy; held_ tracks
// what the pipe now holds. Returns 0 at end of stream and -1 with EAGAIN when nothing is readable.
long SplicePipe::Fill(Socket *from, std::size_t max) {
    for (;;) {
        long n = splice(from->fd, nullptr, fds_[1], nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            held_ += static_cast<std::size_t>(n);
            from->bytes_in += static_cast<std::uint64_t>(n);
        }
        return n;
    }
}

// Returns the total moved, or -1 only when nothing moved, so partial progress is never reported as
// a failure.
long SplicePipe::Drain(Socket *to) {
    long moved = 0;
    while (held_ > 0) {
        long m = splice(fds_[0], nullptr, to->fd, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && errno == EINTR)
            continue;
        if (m == 0)
            errno = EIO; // a pipe that holds bytes cannot be empty
        if (m <= 0)
            return moved > 0 ? moved : -1;
        held_ -= static_cast<std::size_t>(m);
        to->bytes_out += static_cast<std::uint64_t>(m);
        moved += m;
    }
    return moved;
}

// Returns false when bytes had to be dropped; the destination is then marked in error.
bool SplicePipe::DrainAll(Socket *to) {
    while (held_ > 0 && !to->error) {
        if (Drain(to) >= 0)
            continue;
        // Bounded like Flush: a peer that stops reading cannot hold the worker past its timeout.
        if (errno == EAGAIN && (to->wait_for(POLLOUT, to->timeout) & POLLOUT))
            continue;
        if (errno != EAGAIN)
            to->log_write_failure(3, errno);
        to->error = true;
    }
    if (held_ > 0) {
        // What the destination did not take is lost with it; the pipe must not carry it to the next.
        to->bytes_dropped += held_;
        Close();
        return false;
    }
    return true;
}

namespace {
// One pipe per thread: held_ and the bytes in it belong to a single relay at a time.
thread_local SplicePipe thread_pipe;
} // namespace

// Splicing bypasses the buffers, TLS, callbacks and throttling, so it is allowed only when none of
// them would have to see or order the bytes.
bool Socket::CanSpliceTo(const Socket *to) const {
    return to && to != this && fd >= 0 && to->fd >= 0 && !ssl_active && !to->ssl_active && !error && !to->error &&
           in_.len == 0 && to->out_.len == 0 && !to->frozen && !to->held_ && callbacks_.empty() &&
           to->callbacks_.empty() && !read_group_ && !to->write_group_;
}

bool Socket::SplicePipeReady() { return thread_pipe.Open(); }

// Returns the bytes taken from this socket, `wait` being seconds of polling. A failure of the
// destination shows as its `error` flag, not in the result.
long Socket::SpliceTo(Socket *to, std::size_t max, int wait) {
    if (!thread_pipe.Open()) {
        errno = EMFILE;
        return -1;
    }
    // Both ends must never block inside splice: every wait is a bounded poll here.
    Blocking(false);
    to->Blocking(false);
    long n;
    while ((n = thread_pipe.Fill(this, max)) < 0) {
        if (errno != EAGAIN)
            return -1;
        short revents = wait_for(POLLIN, wait);
        if (revents == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (!(revents & POLLIN) && (revents & (POLLERR | POLLHUP | POLLNVAL))) {
            error = true;
            return -1;
        }
    }
    if (n > 0)
        thread_pipe.DrainAll(to);
    return n;
}

// Copies the next line, newline included, into `dst` and NUL-terminates it. With a `dst_len` of -1
// the line is only consumed and the last Read's result is returned. Lines longer than MAX_LINE
// return their first MAX_LINE bytes; the rest is skipped up to the next newline.
long Socket::GetLine(char *dst, long dst_len, int wait) {
    long last = 0;
    std::size_t line_len = 0;
    for (;;) {
        // The tail of a cut line is dropped before any new line is looked for.
        if (discard_line_) {
            const char *end = in_.len ? static_cast<const char *>(std::memchr(in_.begin(), '\n', in_.len)) : nullptr;
            if (end) {
                consume(in_, static_cast<std::size_t>(end - in_.begin()) + 1);
                discard_line_ = false;
            } else {
                Clear(0);
                if ((last = Read(nullptr, -1, wait)) < 1)
                    return last;
                continue;
            }
        }
        // Only bytes not scanned by an earlier call are searched, so slowly arriving headers are
        // not rescanned.
        const char *end = in_.len > line_scan_ ? static_cast<const char *>(std::memchr(
                                                     in_.begin() + line_scan_, '\n', in_.len - line_scan_))
                                               : nullptr;
        if (end) {
            line_len = static_cast<std::size_t>(end - in_.begin()) + 1;
            break;
        }
        line_scan_ = in_.len;
        if (in_.len >= MAX_LINE) {
            // Beyond the bound the line is cut: one peer cannot make us buffer without limit.
            line_len = MAX_LINE;
            discard_line_ = true;
            break;
        }
        // On EOF (0) or failure (-1) the partial line stays buffered and line_scan_ keeps its
        // progress for the next call.
        if ((last = Read(nullptr, -1, wait)) < 1)
            return last;
    }
    long copied = 0;
    if (dst_len != -1 && dst) {
        copied = static_cast<long>(std::min<std::size_t>(line_len, static_cast<std::size_t>(dst_len)));
        std::memcpy(dst, in_.begin(), static_cast<std::size_t>(copied));
        // A line that fills `dst` loses its last byte to the NUL: with `dst_len` 8, "GET /\r\n" (7
        // bytes) fits whole, but a 10-byte line keeps 7 characters and is still consumed entirely,
        // returning 8.
        dst[copied == dst_len ? copied - 1 : copied] = '\0';
    }
    consume(in_, line_len);
    line_scan_ = 0;
    return dst_len == -1 ? last : copied;
}

// ---- writing -------------------------------------------------------------------------------------

void Socket::log_write_failure(int which, int err) {
    int level = err == EAGAIN ? LOG_DEBUG | LOG_NETWORK : LOG_ERROR | LOG_NETWORK;
    putlog(level, "[socket write.%d:%d] %s", which, err, strerror(err));
    if (err != EAGAIN)
        error = true;
}

// On EAGAIN the whole buffer is queued, so it is not lost even though -1 is returned; errno is
// restored after the logging and callbacks.
long Socket::write_refused(const char *buf, long len) {
    int err = errno;
    log_write_failure(2, err);
    if (err == EAGAIN) // the kernel is full: the bytes wait in the queue
        append(out_, buf, static_cast<std::size_t>(len));
    CallBackEvent(SOCKCB_ERROR, ~0u, nullptr);
    errno = err;
    return -1;
}

// One sendmsg carries the queued bytes and then the new ones, keeping order. With 100 queued and
// 50 new, n = 120 clears the queue, writes 20 directly and queues 30; n = 60 leaves 40 queued with
// all 50 behind them. Returns the new bytes written directly.
long Socket::write_gathered(const char *buf, long len) {
    struct iovec iov[2] = {{out_.begin(), out_.len}, {const_cast<char *>(buf), static_cast<std::size_t>(len)}};
    struct msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    long n;
    do {
        errno = 0;
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return write_refused(buf, len);
    bytes_out += static_cast<std::uint64_t>(n);
    std::size_t queued = out_.len;
    long direct = 0;
    if (static_cast<std::size_t>(n) < queued) {
        consume(out_, static_cast<std::size_t>(n));
        append(out_, buf, static_cast<std::size_t>(len));
    } else {
        Clear(1);
        direct = n - static_cast<long>(queued);
        if (direct < len)
            append(out_, buf + direct, static_cast<std::size_t>(len - direct));
    }
    CallBackEvent(SOCKCB_WRITE, static_cast<unsigned>(len), const_cast<char *>(buf));
    return direct;
}

// A `len` of -1 is one flush step: holding ends and the queue is pushed once. Otherwise returns
// how many bytes of `buf` reached the kernel now; 0 when they were only queued.
long Socket::Write(const char *buf, long len) {
    if (len == -1) {
        held_ = false;
        nodelay_on();
    }
    // While held, writes up to HOLD_MAX in total are queued to go out together.
    if (held_ && len >= 0) {
        if (out_.len + static_cast<std::size_t>(len) <= HOLD_MAX) {
            append(out_, buf, static_cast<std::size_t>(len));
            CallBackEvent(SOCKCB_WRITE, static_cast<unsigned>(len), const_cast<char *>(buf));
            return 0;
        }
        held_ = false;
    }
    // The gathered write skips TLS and throttling, so only a plain, unlimited, unfrozen socket
    // uses it.
    if (len > 0 && out_.len > 0 && !frozen && !ssl_active && !write_group_)
        return write_gathered(buf, len);
    long pushed = 0;
    long pending_result = 0;
    // Queued bytes go first so nothing overtakes them.
    if (out_.len > 0 && !frozen) {
        std::size_t step = out_.len;
        std::size_t allowance = Throttle(1);
        if (allowance && allowance < step)
            step = allowance;
        pending_result = raw_write(out_.begin(), step);
        if (pending_result < 0) {
            log_write_failure(1, errno);
        } else {
            if (write_group_)
                write_group_->Incr(static_cast<int>(pending_result));
            bytes_out += static_cast<std::uint64_t>(pending_result);
            consume(out_, static_cast<std::size_t>(pending_result));
            pushed = pending_result;
        }
    }
    if (len == -1) {
        if (pending_result < 0) {
            CallBackEvent(SOCKCB_ERROR, ~0u, nullptr);
            return -1;
        }
        CallBackEvent(SOCKCB_WRITE, ~0u, nullptr);
        return pushed;
    }

    long n = 0;
    // New bytes go out directly only when the queue is now empty.
    bool direct = out_.len == 0 && !frozen;
    if (direct && len > 0) {
        std::size_t step = static_cast<std::size_t>(len);
        std::size_t allowance = Throttle(1);
        if (allowance && allowance < step)
            step = allowance;
        n = raw_write(buf, step);
        if (n < 0)
            return write_refused(buf, len);
    }
    // Order on the wire is kept: what was not written goes behind what is already queued.
    if (n < len)
        append(out_, buf + n, static_cast<std::size_t>(len - n));
    if (n > 0) {
        if (write_group_)
            write_group_->Incr(static_cast<int>(n));
        bytes_out += static_cast<std::uint64_t>(n);
    }
    CallBackEvent(SOCKCB_WRITE, static_cast<unsigned>(len), const_cast<char *>(buf));
    return n;
}

// vsnprintf reports the full formatted length, so longer text is cut to the 8191 bytes that fit:
// 10000 formatted bytes write 8191.
long Socket::PutSock(const char *fmt, ...) {
    char text[8192];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0)
        return -1;
    return Write(text, std::min<long>(n, sizeof text - 1));
}

// Ends freezing and holding, then writes until the queue is empty, waiting up to `timeout` seconds
// on each EAGAIN. Whatever is left is counted as dropped and discarded, so the output queue is
// empty afterwards.
void Socket::Flush() {
    frozen = false;
    held_ = false;
    nodelay_on();
    while (out_.len > 0 && !error) {
        if (Write(nullptr, -1) != -1)
            continue;
        if (errno != EAGAIN)
            break;
        // Bounded: a peer that stops reading cannot hold the worker longer than the timeout.
        short revents = wait_for(POLLOUT, timeout);
        if (!(revents & POLLOUT)) {
            error = true;
            break;
        }
    }
    bytes_dropped += out_.len;
    Clear(1);
}

// Returns what Write sent directly, not what the Flush after it sent.
long Socket::WriteFilebuf(const Filebuf *fb) {
    nodelay_on();
    long n = Write(fb->data(), static_cast<long>(fb->len()));
    Flush();
    return n;
}

// ---- callbacks -----------------------------------------------------------------------------------

int Socket::CallBackAdd(callback_fn fn, void *arg, int mask) {
    // Ids come from a per-socket counter; events reach callbacks in the order they were added.
    int id = callback_next_id_++;
    callbacks_.push_back({fn, id, mask, arg});
    return id;
}

// An unknown id is a fatal assertion, not an error result.
Socket::CallBack &Socket::find_callback(int id, const char *function) {
    for (CallBack &c : callbacks_)
        if (c.id == id)
            return c;
    fatal_assertion(kModule, __LINE__, function);
}

int Socket::CallBackRemove(int id) {
    CallBack &c = find_callback(id, "CallBackRemove");
    callbacks_.erase(callbacks_.begin() + (&c - callbacks_.data()));
    return 1;
}

int Socket::CallBackMaskSet(int id, int mask) {
    find_callback(id, "CallBackMaskSet").mask = mask;
    return mask;
}

int Socket::CallBackMaskGet(int id) { return find_callback(id, "CallBackMaskGet").mask; }

// The first callback answering -1 stops the rest and makes the event fail.
int Socket::CallBackEvent(int event, unsigned len, char *data) {
    for (CallBack &c : callbacks_)
        if ((c.mask & event) && c.fn(c.arg, len, data) == -1)
            return -1;
    return 0;
}

// ---- TLS -----------------------------------------------------------------------------------------

static SSL_CTX *client_ctx = nullptr;

// Builds a client context (TLS 1.2 or later, peer verification against the system store plus
// `ca_file`) and installs it in place of the previous one. An unloadable CA file is only logged;
// the context is still used.
bool ssl_client_init(const char *ca_file) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        putlog(LOG_ERROR, "TLS: unable to create the client context");
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Partial writes let SSL_write report fewer bytes like send does; a moving buffer lets a retry
    // come from `out_` after Resize moved it.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        putlog(LOG_WARNING | LOG_NETWORK, "TLS: the system certificate store could not be loaded");
    if (ca_file && ca_file[0] && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: unable to load the CA file %s", ca_file);
        ERR_clear_error();
    }
    SSL_CTX *old = client_ctx;
    client_ctx = ctx;
    if (old)
        SSL_CTX_free(old);
    return true;
}

// Only the client role (1) is handled. The handshake is bounded by `timeout` per wait, and the
// certificate must match `host`.
bool Socket::Encrypt(int role, const char *host) {
    if (role != 1 || !host || !host[0] || fd < 0 || ssl_active)
        return false;
    if (!client_ctx && !ssl_client_init(nullptr))
        return false;
    Blocking(false); // every wait of the handshake is bounded by poll
    ssl_ = SSL_new(client_ctx);
    if (!ssl_)
        return false;
    SSL_set_fd(ssl_, fd);
    SSL_set_connect_state(ssl_);
    struct in_addr v4;
    // An IPv4 literal gets no SNI and is checked against the certificate's IP addresses instead of
    // names.
    bool literal = inet_pton(AF_INET, host, &v4) == 1;
    if (!literal)
        SSL_set_tlsext_host_name(ssl_, host);
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1 : X509_VERIFY_PARAM_set1_host(param, host, 0) != 1) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    for (;;) {
        int rc = SSL_connect(ssl_);
        if (rc == 1)
            break;
        int why = SSL_get_error(ssl_, rc);
        short want = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        // A hang-up or error also retries, so SSL_connect itself reports the failure.
        if (want && (wait_for(want, timeout) & (want | POLLHUP | POLLERR)))
            continue;
        long verify = SSL_get_verify_result(ssl_);
        // tls_refusal keeps the verification failure for the caller to report.
        if (!want && verify != X509_V_OK)
            tls_refusal = X509_verify_cert_error_string(verify);
        unsigned long err = ERR_get_error();
        char reason[256] = "";
        if (err)
            ERR_error_string_n(err, reason, sizeof reason);
        putlog(LOG_ERROR | LOG_NETWORK, "TLS connection to %s failed: %s%s%s", host,
               want ? "timed out" : verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "handshake failed",
               reason[0] ? ": " : "", reason);
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    ssl_active = true;
    return true;
}
