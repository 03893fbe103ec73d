// Socket: one connected TCP descriptor with read-ahead and write-behind buffers, optional client
// TLS, bandwidth groups and event callbacks. It is the only path by which the proxy talks to peers,
// and the only code that knows whether a connection is plain or TLS.
//
// A Socket has no lock: one thread uses it at a time (its connection's owner).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

typedef struct ssl_st SSL;
class Filebuf;

enum : int {
    SOCKCB_READ = 1,  // bytes were delivered to a reader: (count, caller's buffer)
    SOCKCB_WRITE = 2, // a Write call ended without a failed last write: (length, buffer)
    SOCKCB_ERROR = 4, // a read or write failed: (all bits set, null)
};

// Shared bandwidth group: all sockets of a group together move about `limit` bytes per second,
// `limit` / 10 per 100 ms window. Reference counted; destroyed with its last reference.
class LimitGroup {
public:
    explicit LimitGroup(unsigned limit);

    LimitGroup *New();        // takes a reference
    bool Delete();            // drops one; true when it was the last (the caller destroys)
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    int Incr(int n);          // charges n bytes to the current window; returns the window's total
    // Allowance for the next read or write; sleeps out a spent window holding the group's mutex.
    unsigned Allowance();

    const unsigned limit;
    const int slice;

private:
    std::atomic<int> refs_{1};
    int used_ = 0;            // guarded by mutex_
    struct timeval window_start_{};
    std::mutex mutex_;
};

class Socket;

// A kernel pipe that carries bytes from one plain socket to another without copying them through
// user space (splice). Fill and Drain never wait (both sockets must be non-blocking); the caller
// polls. Closed on destruction.
class SplicePipe {
public:
    SplicePipe() = default;
    ~SplicePipe();
    SplicePipe(const SplicePipe &) = delete;
    SplicePipe &operator=(const SplicePipe &) = delete;

    bool Open();
    void Close();
    // Takes up to `max` bytes from `from`: the count, 0 at end of stream, -1 with errno (EAGAIN:
    // nothing there yet).
    long Fill(Socket *from, std::size_t max);
    // Passes what the pipe holds on to `to`: the count, -1 with errno (EAGAIN: `to` is full).
    long Drain(Socket *to);
    // Drain, waiting up to `to`'s timeout per stall. False when `to` failed: it is marked in
    // error, what it did not take counts as dropped and the pipe is closed.
    bool DrainAll(Socket *to);
    std::size_t held() const { return held_; }

private:
    int fds_[2] = {-1, -1};
    std::size_t held_ = 0;
};

class Socket {
public:
    using callback_fn = int (*)(void *arg, unsigned len, char *data);

    Socket();
    // Takes ownership of fd (closed on destruction).
    explicit Socket(int fd);
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Delivers up to len bytes to buf: from the input buffer first, then at most one read from the
    // descriptor. len -1 reads more into the input buffer instead (fill mode). A timeout (seconds)
    // other than -1 waits for data first when the buffer cannot satisfy the call. Returns the
    // delivered count, 0 at end of stream, -1 on error (with `error` set for hang-ups).
    long Read(char *buf, long len, int timeout = -1);
    // One line, "\n" included, into dst (cut to dst_len - 1 bytes and terminated). Lines are bounded:
    // beyond MAX_LINE bytes without a line end the line is cut there and the rest of it discarded.
    // Returns the copied count, or the failing Read result (< 1).
    long GetLine(char *dst, long dst_len, int timeout = -1);
    // Sends len bytes or queues what the kernel does not take; len -1 only pushes the queue out.
    // Returns the bytes written directly (or pushed out for -1), 0 when everything was queued, -1 on
    // failure (also after EAGAIN, when the bytes were queued).
    long Write(const char *buf, long len);
    long PutSock(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Sends the whole queue, waiting at most `timeout` seconds of no progress; what cannot be sent
    // is dropped and the socket marked in error. Clears `frozen`.
    void Flush();
    // TCP_NODELAY on, Write of the whole buffer, Flush. Returns the Write result.
    long WriteFilebuf(const Filebuf *fb);
    // True when bytes may pass from this socket to `to` inside the kernel: both plain, nothing
    // buffered on either side, no callbacks and no bandwidth groups that must see each byte.
    bool CanSpliceTo(const Socket *to) const;
    // Moves up to `max` bytes from this socket to `to` through the calling thread's pipe (splice),
    // waiting at most `timeout` seconds (-1: no limit) for input and `to`'s timeout per stalled
    // write. Returns the bytes read, 0 at end of stream, -1 on failure or silence (errno EAGAIN). A
    // destination that fails is marked in error; what it did not take counts as dropped.
    long SpliceTo(Socket *to, std::size_t max, int timeout);
    // Opens the calling thread's pipe for SpliceTo; false when no descriptor is left for it, and
    // the bytes must take the copying path.
    static bool SplicePipeReady();
    // Puts bytes back in front of the input buffer; returns the previous input length.
    std::size_t PushFront(const char *data, std::size_t len);
    void Resize(std::size_t len, int which);
    void Clear(int which);
    // Appends the buffer's bytes to fb (when given), releases the buffer; returns the byte count.
    std::size_t XfertoFilebuf(Filebuf *fb, int which);
    // Gives back the storage of empty buffers: an idle connection should cost no buffer memory.
    void ReleaseIdle();
    // Adds the bytes read and written so far to the process's counters (the "network" statistics,
    // the performance log) and starts counting again from 0. The destructor does it; a connection
    // that waits in a pool does it on the way in, so that its traffic is counted when it happens.
    void ReportBytes();
    // on: clear O_NONBLOCK; off: set it. Returns 0 or the fcntl error; no syscall when unchanged.
    int Blocking(bool on);
    // Records that the descriptor is already non-blocking (accept4, connect), sparing a syscall.
    void MarkNonBlocking() { nonblocking_ = 1; }
    // Records that TCP_NODELAY is already on (set by net_connect, or inherited from the listener).
    void MarkNoDelay() { nodelay_ = true; }
    void Freeze(bool on) { frozen = on; }
    // Gathers the next writes (HOLD_MAX bytes in all) instead of sending them: they leave with the
    // first write that does not fit, or with Flush. A header and the start of its body then go out
    // in one packet and one system call.
    void Hold() { held_ = true; }
    bool holding() const { return held_; }
    void Set_timeout(int seconds) { timeout = seconds; }
    int Get_timeout() const { return timeout; }
    void Set_start();
    long Get_delay() const;
    void SetRate(LimitGroup *read, LimitGroup *write);
    // Allowance for the next read (0) or write (1); 0 means unlimited.
    unsigned Throttle(int direction);

    int CallBackAdd(callback_fn fn, void *arg, int mask);
    int CallBackRemove(int id);
    int CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    // Runs the callbacks whose mask shares a bit with event; -1 when one returned -1, else 0.
    int CallBackEvent(int event, unsigned len, char *data);

    // Starts TLS in the client role (role 1) towards `host`: SNI is sent, the certificate chain and
    // the host name are verified. Waits at most `timeout` seconds. False (logged) on any failure,
    // the socket then stays plain, and when the peer's certificate was refused `tls_refusal`
    // holds OpenSSL's text for why ("certificate has expired", "hostname mismatch"...). Any other
    // role fails.
    bool Encrypt(int role, const char *host = nullptr);
    // True when the input buffer or the TLS layer holds bytes that need no wait.
    bool Pending() const;
    // Small writes leave at once (TCP_NODELAY), once per socket.
    void nodelay_on();

    std::size_t in_length() const { return in_.len; }
    std::size_t out_length() const { return out_.len; }
    const char *in_data() const { return in_.begin(); }
    std::size_t in_capacity() const { return in_.cap; }
    std::size_t out_capacity() const { return out_.cap; }

    static constexpr std::size_t STEP = 65536;    // buffer growth step
    static constexpr std::size_t MAX_LINE = 65536; // longest line GetLine keeps
    static constexpr std::size_t HOLD_MAX = 16384; // most bytes Hold gathers
    static constexpr std::size_t FILL_MIN = 4096;  // least room a buffering read asks for

    bool ssl_active = false;
    int timeout;                  // seconds; bounds Flush, Encrypt and every wait that names none
    struct timeval start_time{};
    int fd = -1;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t bytes_dropped = 0; // queued bytes Flush gave up on: accepted by Write, never sent
    bool frozen = false;
    bool error = false;           // only ever goes from false to true
    std::string tls_refusal;      // why Encrypt refused the peer's certificate; empty otherwise

private:
    friend class SplicePipe;

    // Growable byte area with the 64 KiB rule: when it changes, capacity becomes the length rounded
    // up to a multiple of STEP; an emptied area keeps its storage up to STEP.
    struct Buffer {
        char *data = nullptr;  // the allocation
        std::size_t head = 0;  // consumed bytes at its front, reclaimed when the area changes
        std::size_t len = 0;   // bytes held, from begin()
        std::size_t cap = 0;
        char *begin() const { return data + head; }
    };
    struct CallBack {
        callback_fn fn;
        int id;
        int mask;
        void *arg;
    };

    Buffer &buffer(int which) { return which == 0 ? in_ : out_; }
    void consume(Buffer &b, std::size_t n);
    void append(Buffer &b, const char *data, std::size_t n);
    long raw_read(char *buf, std::size_t len);
    // One descriptor read into buf (after `delivered` bytes) or, in fill mode, the input buffer.
    long read_step(bool fill, char *buf, std::size_t want, std::size_t *delivered);
    long raw_write(const char *buf, std::size_t len);
    // Sends the queue and buf with one system call (plain, unthrottled sockets); Write's result.
    long write_gathered(const char *buf, long len);
    // Write's failure path after a send of buf failed with errno: EAGAIN queues buf. Returns -1.
    long write_refused(const char *buf, long len);
    // Polls for `events` up to `seconds` (-1: no limit); returns poll's revents, 0 on timeout.
    short wait_for(short events, int seconds);
    short wait_for_ms(short events, int ms);
    CallBack &find_callback(int id, const char *function);
    void log_write_failure(int which, int err);

    Buffer in_, out_;
    std::vector<CallBack> callbacks_;
    int callback_next_id_ = 0;
    SSL *ssl_ = nullptr;
    LimitGroup *read_group_ = nullptr;
    LimitGroup *write_group_ = nullptr;
    int nonblocking_ = -1;        // cached O_NONBLOCK state; -1 unknown
    std::size_t line_scan_ = 0;   // where the next search for "\n" starts
    bool discard_line_ = false;   // the rest of a cut line is still arriving
    bool nodelay_ = false;        // TCP_NODELAY known to be on
    bool held_ = false;           // Hold: writes are gathered in the queue
    bool more_waiting_ = false;   // the last read filled its whole request
};

// The shared client TLS context: system CA store plus `ca_file` when not empty. Called once at
// start-up, before any TLS use; false (logged) when the context cannot be built.
bool ssl_client_init(const char *ca_file);
