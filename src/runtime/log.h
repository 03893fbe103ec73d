// The native log: every component reports through putlog().
//
// A message carries a bit set: category bits, optionally combined with one of the severity bits
// LOG_WARNING, LOG_ERROR or LOG_DEBUG. The process-wide mask `loglevel` (-d) selects what reaches
// the native log file and standard output; every non-debug message also enters the log ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

enum : int {
    LOG_ADVICE = 0,
    LOG_REQUEST = 1,
    LOG_NETWORK = 2,
    LOG_URLFILTER = 4,
    LOG_HEADER = 8,
    LOG_MIME = 16,
    LOG_COOKIE = 32,
    LOG_REDIRECT = 64,
    LOG_TEMPLATE = 128,
    LOG_KEYWORD = 256,
    LOG_REWRITE = 512,
    LOG_LIMITS = 1024,
    LOG_CACHE = 2048,
    LOG_PREFETCH = 4096,
    LOG_ICP = 8192,
    LOG_FORWARD = 16384,
    LOG_SYNC = 32768,
    LOG_ANTIVIRUS = 65536,
    LOG_EXTERNAL = 131072,
    LOG_ICAP = 262144,
    LOG_DNSBL = 524288,
    LOG_URLBL = 1048576,
    LOG_URLCOMMAND = 2097152,
    LOG_MODULE = 4194304,
    LOG_SECURITY = 8388608,
    LOG_WARNING = 16777216,
    LOG_ERROR = 33554432,
    LOG_PROFILES = 67108864,
    LOG_DEBUG = 134217728,
    LOG_VERIFY = 268435456,
};

// One row per log bit: its name in the help (null when the help does not list it) and the
// prefix its lines carry when it is the only category bit.
struct LogCategory {
    int bit;
    const char *help_name;
    const char *prefix;
};
extern const LogCategory LOG_CATEGORIES[];
extern const std::size_t LOG_CATEGORY_COUNT;

// Bytes of one formatted log line, newline included.
constexpr std::size_t LOG_LINE_MAX = 8192;

// The client id the calling thread's lines carry: each thread has its own, 0 until it is set.
// thread_set_clientid sets it together with the thread table's copy.
void log_clientid_set(unsigned id);
unsigned log_clientid();

// Formats and routes one message. Never fails visibly; callable from any thread, including
// threads without a slot in the thread table (their lines carry client id 0).
void putlog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// False when putlog would drop a message of this level unformatted (a debug message whose
// categories are not selected): callers that prepare costly arguments ask first.
bool putlog_enabled(int level);

// The ring of recent log lines shown by the web interface. Guarded by its own read-write lock.
class LOGBUFFER {
public:
    // A line with its number: lines are numbered from 1 in the order they came, and neither a
    // clear nor a resize renumbers them, so a number names the same line for as long as it is kept.
    struct Line {
        std::uint64_t number;
        std::string text;
    };

    explicit LOGBUFFER(int capacity);

    void add(const char *line, std::size_t len);
    // Keeps the n newest lines; n < 0 does nothing; 0 empties the ring and stops collection.
    void resize(int n);
    void clear();

    int count() const;
    int capacity() const;
    // Calls fn(const std::string&) for each line from the newest to the oldest, under the read lock.
    template <class Fn> void for_each_newest_first(Fn fn) const {
        std::shared_lock guard(lock_);
        for (int i = 0; i < count_; i++)
            fn(slots_[(newest_ - i + capacity_) % capacity_]);
    }
    // Up to `limit` lines numbered below `before` (0: from the newest on), newest first: one page
    // of the log page, whose next page starts below the last number shown. Copies `limit` lines
    // at most under the read lock.
    std::vector<Line> lines_before(std::uint64_t before, std::size_t limit) const;
    // The newest line's number (0 before the first line).
    std::uint64_t newest_number() const;

private:
    mutable std::shared_mutex lock_; // guards every member below
    std::vector<std::string> slots_; // ring storage, capacity_ entries once used
    int capacity_;
    int count_ = 0;
    int newest_ = -1; // slot of the newest line
    std::uint64_t added_ = 0; // lines ever added: the newest line's number
};

void logbuffer_add(LOGBUFFER *ring, const char *line);
void logbuffer_resize(LOGBUFFER *ring, int capacity);
void logbuffer_clear(LOGBUFFER *ring);

// The ring putlog feeds; null until config() creates it (then global->logbuffer).
extern LOGBUFFER *log_ring;

// Closes the native log (fsync first) and disposes of it as PROCESS_OLD_LOGS says; the next
// message starts a new file. Called on SIGUSR1.
void native_log_rotate();
// The native log's descriptor, or -1; for the crash handlers, which may not take locks.
int native_log_fd();
// Writes and closes the native log; for tests that change the log settings.
void native_log_close_for_test();
