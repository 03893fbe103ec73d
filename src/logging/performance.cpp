/*
 * Samples the proxy's counters, its thread report, /proc memory and load figures and its CPU
 * times, and appends each sample as one comma-separated row of 63 columns to the performance log
 * (plogfile). A row holds the current values, their differences from the previous row, the load
 * average and the CPU times. performance_check loops on PerformanceLog::Write, which builds the
 * row with Build, then appends it under plogfile_lock, opening the file and writing the legend
 * first when no descriptor is open. Build also feeds a one-hour ring of samples that
 * performance_history reads for the charts. Rotation renames the file and takes the descriptor
 * away, so the next Write starts a new file. performance_log_create must run before
 * performance_check, which asserts the instance exists.
 */
#include "logging/performance.h"

#include "runtime/log.h"
#include "runtime/logfile.h"
#include "runtime/logrotate.h"
#include "runtime/assert.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

static constexpr const char kModule[] = "src/performance";

// Seconds performance_check sleeps after each row; it is read again on every loop, so a change
// takes effect after the current sleep.
int performance_log_write_invl = 2;
// Bytes per page, used to turn page counts from sysconf and /proc/self/statm into KiB.
const int pagesize = static_cast<int>(sysconf(_SC_PAGESIZE));
// Defined after pagesize in this file, so its initialiser sees it set.
const std::uint64_t val_total_system_memory =
    static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(pagesize) / 1024;

// The single instance; it stays null until performance_log_create.
PerformanceLog *performance_log = nullptr;

// Guards every operation on the file and every change of plogfd. Held only around open, seek,
// write and rename: rows are built before it is taken, and messages are logged and the old
// descriptor synced after it is released, so the writer and a rotation never wait on each other's
// slow steps.
static std::mutex plogfile_lock;
// Descriptor of the open file, -1 when closed. Changed under plogfile_lock; Build() reads it
// without the lock to decide whether the row is the first of a file.
static std::atomic<int> plogfd{-1};

// ---- the charts' history ------------------------------------------------------------------------

// A ring of samples, enough for an hour at the shortest interval between rows (one second); the
// oldest is overwritten first.
static constexpr std::size_t HISTORY_SLOTS = PERFORMANCE_HISTORY_SECONDS + 1;
// Guards history, history_next and history_count for performance_history_add and
// performance_history.
static std::mutex history_lock;
static std::vector<PerformanceSample> history;     // HISTORY_SLOTS once the first sample came
// history_next is the slot written next; history_count is how many slots hold a sample, capped at
// HISTORY_SLOTS.
static std::size_t history_next = 0, history_count = 0;

// The slots are allocated on the first sample. Once all HISTORY_SLOTS are filled, history_next has
// wrapped to 0 and each new sample replaces the oldest, while history_count stays at
// HISTORY_SLOTS.
void performance_history_add(const PerformanceSample &sample) {
    std::lock_guard guard(history_lock);
    if (history.empty())
        history.resize(HISTORY_SLOTS);
    history[history_next] = sample;
    history_next = (history_next + 1) % HISTORY_SLOTS;
    if (history_count < HISTORY_SLOTS)
        history_count++;
}

// Returns a copy, oldest first, of the samples taken at most PERFORMANCE_HISTORY_SECONDS before
// now.
std::vector<PerformanceSample> performance_history(std::time_t now) {
    std::vector<PerformanceSample> out;
    std::lock_guard guard(history_lock);
    out.reserve(history_count);
    // The oldest slot. While the ring is not yet full, history_next equals history_count, so this
    // gives 0. Once it is full, history_count is HISTORY_SLOTS, so this gives history_next, the
    // slot written longest ago.
    std::size_t first = (history_next + HISTORY_SLOTS - history_count) % HISTORY_SLOTS;
    for (std::size_t i = 0; i < history_count; i++) {
        const PerformanceSample &s = history[(first + i) % HISTORY_SLOTS];
        if (s.when + PERFORMANCE_HISTORY_SECONDS >= now)
            out.push_back(s);
    }
    return out;
}

// ---- legend ------------------------------------------------------------------------------------

static constexpr int COLUMNS = 63;

// The order must match the fields printed by append_values (1 to 31), append_deltas (32 to 52) and
// the two appends at the end of Build (53 to 63); a title out of place labels the wrong column.
static constexpr const char *const COLUMN_TITLES[COLUMNS] = {
    "Time Stamp (YYYYMMDDhhmmss)",
    "Elapsed Time",
    "Client Connections Handled",
    "Client Connections Closed",
    "Client Transactions Handled",
    "Client Connections in Pool",
    "Spare Client Threads",
    "Client Threads in Use",
    "Client Threads in Waiting",
    "Threads Starting up",
    "Threads Reserved for Prefetching",
    "Threading Errors",
    "Outbound Connections created",
    "Outbound Connections Failed",
    "Outbound Connection Pool Reused",
    "Outbound Connections in Pool",
    "Bytes in (KBytes)",
    "Bytes Out (KBytes)",
    "Caching Objects Created in Memory",
    "Caching Objects Removed from Memory",
    "DNS Queries Reused",
    "New DNS Queries",
    "DNS Query failures",
    "Total System Memory (KBytes)",
    "Free System Memory (KBytes)",
    "Korvane Virtual Memory (KBytes)",
    "Korvane Resident Memory (KBytes)",
    "Korvane Shared Memory (KBytes)",
    "Korvane Code Memory (KBytes)",
    "Korvane Data Memory (KBytes)",
    "Korvane Library Memory (KBytes)",
    "Connections Handled Delta",
    "Connections Closed Delta",
    "Transactions Handled Delta",
    "Client Pool Delta",
    "Spare Threads Delta",
    "Active Threads Delta",
    "Threads Waiting Delta",
    "Threads Starting up Delta",
    "Threads Prefetching Delta",
    "Threading Errors Delta",
    "Outbound Connections created Delta",
    "Outbound Connections Failed Delta",
    "Outbound Connection Pool Reused Delta",
    "Outbound Connections in Pool Delta",
    "Bytes in (KBytes) Delta",
    "Bytes Out (KBytes) Delta",
    "Caching Objects Created in Memory Delta",
    "Caching Objects Removed from Memory Delta",
    "DNS Queries Reused Delta",
    "New DNS Queries Delta",
    "DNS Query failures Delta",
    "load avg.(1 min)",
    "load avg.(5 min)",
    "load avg.(15 min)",
    "Running Processes",
    "Waiting Processes",
    "User Time",
    "System Time",
    "Total (user + system) Time",
    "User Time Delta",
    "System Time Delta",
    "Total Time Delta",
};

static std::string legend_build() {
    std::string legend;
    for (int column = 1; column <= COLUMNS; column++) {
        legend += COLUMN_TITLES[column - 1];
        // Readers of existing files split on exactly these separators: titles 52 to 59 differ.
        if (column == COLUMNS)
            legend += "\n";
        else if (column >= 52 && column <= 59)
            legend += ", ";
        else
            legend += " , ";
    }
    return legend;
}

const std::string &performance_legend() {
    // Built once, on the first call, by the thread-safe initialisation of a function-local static.
    static const std::string legend = legend_build();
    return legend;
}

// ---- sampling ----------------------------------------------------------------------------------

PerformanceLog::PerformanceLog() {
    // Start of the elapsed time column; a rotation does not reset it.
    gettimeofday(&started_, nullptr);
}

// Converts each of the seven page counts in 64-bit arithmetic, for example 1000 pages of 4096
// bytes give 4000 KiB. On a missing file or a short read it returns 0 and leaves *out untouched,
// so Build's zeroed record stays.
int PerformanceLog::read_memory_usage(statm_t *out) {
    FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long pages[7];
    int read = std::fscanf(file, "%lu %lu %lu %lu %lu %lu %lu", &pages[0], &pages[1], &pages[2], &pages[3],
                           &pages[4], &pages[5], &pages[6]);
    std::fclose(file);
    if (read != 7)
        return 0;
    unsigned long kib[7];
    for (int i = 0; i < 7; i++)
        kib[i] = static_cast<unsigned long>(static_cast<std::uint64_t>(pages[i]) *
                                            static_cast<std::uint64_t>(pagesize) / 1024);
    *out = {kib[0], kib[1], kib[2], kib[3], kib[4], kib[5], kib[6]};
    return 1;
}

// Parses lines such as "0.52 0.58 0.59 2/345 12345": three averages, runnable/scheduled, and a
// last field that is skipped. Returns 0 and keeps the previous values when the file cannot be read
// or fewer than five fields match.
int PerformanceLog::set_read_load_avg() {
    FILE *file = std::fopen("/proc/loadavg", "r");
    if (!file)
        return 0;
    float one, five, fifteen;
    unsigned runnable, scheduled;
    int read = std::fscanf(file, "%f %f %f %u/%u %*s", &one, &five, &fifteen, &runnable, &scheduled);
    std::fclose(file);
    if (read != 5)
        return 0;
    load_1_ = one;
    load_5_ = five;
    load_15_ = fifteen;
    runnable_ = runnable;
    scheduled_ = scheduled;
    return 1;
}

static double seconds(const struct timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

// When getrusage fails the previous times stay, so that row's time deltas print 0.
void PerformanceLog::set_my_rusage() {
    struct rusage usage = {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    user_time_ = seconds(usage.ru_utime);
    system_time_ = seconds(usage.ru_stime);
    total_time_ = user_time_ + system_time_;
}

// ---- rows --------------------------------------------------------------------------------------

// Appends formatted text; the string grows as needed, so a row is never cut.
__attribute__((format(printf, 2, 3))) static void append(std::string &out, const char *format, ...) {
    // Most pieces fit the 512-byte chunk. Otherwise vsnprintf has returned the full length n, so
    // the string grows by n + 1 bytes (room for the NUL), the text is formatted again straight
    // into it, and the NUL is cut off. va_start is called again because the first pass consumed
    // the arguments. A formatting error (n < 0) appends nothing.
    char chunk[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(chunk, sizeof chunk, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof chunk) {
        out.append(chunk, static_cast<std::size_t>(n));
        return;
    }
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(&out[at], static_cast<std::size_t>(n) + 1, format, args);
    va_end(args);
    out.resize(at + static_cast<std::size_t>(n));
}

static unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}
// The subtraction wraps in unsigned arithmetic and the cast brings it back as signed, so a value
// that fell from 5 to 3 prints -2 rather than a huge number.
static long long delta(std::uint64_t now, std::uint64_t before) {
    return static_cast<long long>(now - before);
}

// Reads every figure once, formats all 63 columns, adds a sample to the history and then stores
// this row's values as the base of the next row's deltas.
std::string PerformanceLog::Build() {
    statm_t memory{}; // all 0 when /proc/self/statm cannot be read
    read_memory_usage(&memory);
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    struct tm local = {};
    std::time_t now_sec = now.tv_sec;
    localtime_r(&now_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    thread_repo_t threads{};
    thread_report(&threads);
    set_read_load_avg();
    set_my_rusage();

    // The first row of every file shows 0; later rows count from construction, not from the rotation.
    unsigned long long elapsed = 0;
    // A closed descriptor means this row will open a new file, so its elapsed time is 0.
    if (plogfd.load(std::memory_order_relaxed) != -1 && now.tv_sec > started_.tv_sec)
        elapsed = static_cast<unsigned long long>(now.tv_sec - started_.tv_sec);

    Previous cur{};
    cur.connections_handled = get_connections_handled();
    cur.connections_closed = get_connections_closed();
    cur.requests_completed = get_requests_completed();
    cur.clients_in_pool = get_clients_in_pool();
    cur.threading_error = get_threading_error();
    cur.new_connection = get_new_connection();
    cur.connection_fail = get_connection_fail();
    cur.connection_pool_hit = get_connection_pool_hit();
    cur.connection_pool_size = get_connection_pool_size();
    // Shifted to KiB, truncating, so 2047 bytes count as 1. The history sample below gets the raw
    // byte counts instead.
    cur.bytes_in = get_bytes_in() >> 10;
    cur.bytes_out = get_bytes_out() >> 10;
    cur.cache_mmaps_created = get_cache_mmaps_created();
    cur.cache_mmaps_deleted = get_cache_mmaps_deleted();
    cur.dns_hit = get_dns_hit();
    cur.dns_miss = get_dns_miss();
    cur.dns_fail = get_dns_fail();
    cur.thread_unused = threads.unused;
    cur.thread_client = threads.client;
    cur.thread_waiting = threads.waiting;
    cur.thread_special = threads.special;
    cur.thread_prefetch = threads.prefetch;
    // Memory available now, in KiB, from the pages sysconf reports as free.
    unsigned long long free_memory = static_cast<unsigned long long>(sysconf(_SC_AVPHYS_PAGES)) *
                                     static_cast<unsigned long long>(pagesize) / 1024;

    std::string row;
    row.reserve(1024);
    append_values(row, stamp, elapsed, cur, memory, free_memory);
    append_deltas(row, cur);
    append(row, "%.2f,%.2f,%.2f,%u,%u,", static_cast<double>(load_1_), static_cast<double>(load_5_),
           static_cast<double>(load_15_), runnable_, scheduled_);
    append(row, "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f", user_time_, system_time_, total_time_,
           user_time_ - prev_user_time_, system_time_ - prev_system_time_, total_time_ - prev_total_time_);

    performance_history_add({now_sec, cur.requests_completed, get_bytes_in(), get_bytes_out(),
                             threads.active_connections()});

    // Whether or not the row reaches the file, so that the deltas always span one interval.
    prv_ = cur;
    prev_user_time_ = user_time_;
    prev_system_time_ = system_time_;
    prev_total_time_ = total_time_;
    return row;
}

// Columns 1 to 31.
void PerformanceLog::append_values(std::string &row, const char *stamp, unsigned long long elapsed,
                                   const Previous &cur, const statm_t &memory,
                                   unsigned long long free_memory) {
    // Each row starts with a newline rather than ending with one, so the last row of the file has
    // no newline after it.
    append(row, "\n%s,%llu,%llu,%llu,%llu,%llu,", stamp, elapsed, ull(cur.connections_handled),
           ull(cur.connections_closed), ull(cur.requests_completed), ull(cur.clients_in_pool));
    append(row, "%u,%u,%u,%u,%u,", static_cast<unsigned>(cur.thread_unused),
           static_cast<unsigned>(cur.thread_client), static_cast<unsigned>(cur.thread_waiting),
           static_cast<unsigned>(cur.thread_special), static_cast<unsigned>(cur.thread_prefetch));
    append(row, "%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,", ull(cur.threading_error),
           ull(cur.new_connection), ull(cur.connection_fail), ull(cur.connection_pool_hit),
           ull(cur.connection_pool_size), ull(cur.bytes_in), ull(cur.bytes_out), ull(cur.cache_mmaps_created),
           ull(cur.cache_mmaps_deleted), ull(cur.dns_hit), ull(cur.dns_miss), ull(cur.dns_fail));
    append(row, "%llu,%llu,%zu,%zu,%zu,%zu,%zu,%zu,", ull(val_total_system_memory), free_memory,
           std::size_t{memory.size}, std::size_t{memory.resident}, std::size_t{memory.shared},
           std::size_t{memory.text}, std::size_t{memory.data}, std::size_t{memory.lib});
}

// Columns 32 to 52.
void PerformanceLog::append_deltas(std::string &row, const Previous &cur) const {
    const Previous &prv = prv_;
    append(row, "%lld,%lld,%lld,%lld,", delta(cur.connections_handled, prv.connections_handled),
           delta(cur.connections_closed, prv.connections_closed),
           delta(cur.requests_completed, prv.requests_completed),
           delta(cur.clients_in_pool, prv.clients_in_pool));
    // The thread figures are current counts rather than running totals, so these differences are
    // often negative.
    append(row, "%d,%d,%d,%d,%d,", cur.thread_unused - prv.thread_unused,
           cur.thread_client - prv.thread_client, cur.thread_waiting - prv.thread_waiting,
           cur.thread_special - prv.thread_special, cur.thread_prefetch - prv.thread_prefetch);
    append(row, "%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,",
           delta(cur.threading_error, prv.threading_error), delta(cur.new_connection, prv.new_connection),
           delta(cur.connection_fail, prv.connection_fail),
           delta(cur.connection_pool_hit, prv.connection_pool_hit),
           delta(cur.connection_pool_size, prv.connection_pool_size), delta(cur.bytes_in, prv.bytes_in),
           delta(cur.bytes_out, prv.bytes_out), delta(cur.cache_mmaps_created, prv.cache_mmaps_created),
           delta(cur.cache_mmaps_deleted, prv.cache_mmaps_deleted), delta(cur.dns_hit, prv.dns_hit),
           delta(cur.dns_miss, prv.dns_miss), delta(cur.dns_fail, prv.dns_fail));
}

// ---- the file ----------------------------------------------------------------------------------

enum class FileResult { written, no_file, open_failed, write_failed };

// Caller holds plogfile_lock.
static FileResult append_unlocked(const std::string &row) {
    // An empty file name turns the performance log off: nothing is opened or written.
    if (!plogfile[0])
        return FileResult::no_file;
    int fd = plogfd.load(std::memory_order_relaxed);
    if (fd == -1) {
        // The file is opened without O_APPEND. The single seek to its end below sets where writing
        // starts, and each row continues from there.
        fd = open(plogfile, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0)
            return FileResult::open_failed;
        plogfd.store(fd, std::memory_order_relaxed);
        off_t end = lseek(fd, 0, SEEK_END);
        const std::string &legend = performance_legend();
        // The legend is written only into an empty file, so reopening an existing file after a
        // rotation failure or a failed write adds rows without a second legend. If the legend
        // cannot be written, the descriptor is dropped so the next row retries the open.
        if (end == 0 && !write_all(fd, legend.data(), legend.size())) {
            close(fd);
            plogfd.store(-1, std::memory_order_relaxed);
            return FileResult::write_failed;
        }
    }
    // The row is lost and the descriptor is closed, so the next Write opens the file again.
    if (!write_all(fd, row.data(), row.size())) {
        close(fd);
        plogfd.store(-1, std::memory_order_relaxed);
        return FileResult::write_failed;
    }
    return FileResult::written;
}

// The path is copied under the lock so the error message names the file the row went to, even if
// plogfile changes once the lock is released. The message is logged outside the lock.
void PerformanceLog::Write() {
    std::string row = Build();
    FileResult result;
    char path[sizeof plogfile];
    {
        std::lock_guard guard(plogfile_lock);
        result = append_unlocked(row);
        std::snprintf(path, sizeof path, "%s", plogfile);
    }
    if (result == FileResult::open_failed)
        putlog(LOG_ERROR, "failed to open %s", path);
    else if (result == FileResult::write_failed)
        putlog(LOG_ERROR, "failed to write into %s", path);
}

// Repeated calls keep the first instance. There is no lock here, so it must run before threads
// that read performance_log.
void performance_log_create() {
    if (!performance_log)
        performance_log = new PerformanceLog;
}

// Thread body that never returns. The sleep starts after each Write, so the time between rows is
// the interval plus the time spent building and writing one.
void *performance_check(void *) {
    FATAL_ASSERT(performance_log != nullptr);
    for (;;) {
        performance_log->Write();
        std::this_thread::sleep_for(std::chrono::seconds(performance_log_write_invl));
    }
    return nullptr;
}

// Takes the descriptor out under the lock; the caller syncs and closes it after releasing it.
static int detach_fd_unlocked() {
    // Reads the descriptor and stores -1 in one step, so no other thread can use or close the same
    // descriptor afterwards.
    return plogfd.exchange(-1, std::memory_order_relaxed);
}

static void sync_and_close(int fd) {
    if (fd == -1)
        return;
    fsync(fd);
    close(fd);
}

// Rename and detach happen under one lock hold, so no row can land in the renamed file after the
// rename. The next Write finds no descriptor and creates a new file under plogfile with a fresh
// legend. The fsync runs after the lock is released. With an empty file name nothing is renamed or
// compressed.
void performance_log_rotate() {
    int fd;
    std::string renamed;
    {
        std::lock_guard guard(plogfile_lock);
        if (plogfile[0])
            renamed = time_stamped_rename(plogfile);
        fd = detach_fd_unlocked();
    }
    sync_and_close(fd);
    // Compressed like the access logs, once closed. Whatever -j says otherwise, the file is kept:
    // the figures are the proxy's history, not a log that grew too big.
    if (PROCESS_OLD_LOGS == 1 && !renamed.empty()) {
        // The renamed file joins the compression queue, which is then processed right away.
        add_to_ziplist(renamed.c_str());
        compress_queued_logs();
    }
}

// The descriptor is closed without an fsync and the file is not renamed, so the next Write reopens
// the same path.
void performance_log_close_for_test() {
    int fd;
    {
        std::lock_guard guard(plogfile_lock);
        fd = detach_fd_unlocked();
    }
    if (fd != -1)
        close(fd);
}
