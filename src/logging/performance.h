// The performance log: every 2 seconds a service thread appends one comma-separated row of
// process-wide figures (connections, requests, outbound connections, bytes, cache mappings, DNS
// look-ups, pool and thread-table gauges, memory, load average, CPU time) and, for most of them,
// the change since the previous row. Meant for capacity monitoring and plotting.
//
// Components all over the proxy feed the counters through `performance_log->set_<counter>(n)`:
//
//   set_threading_error(n)       client-pool thread: pooled clients it could not hand to a worker
//   set_connection_pool_size(n)  ServerPool, after every change: pooled outbound connections (gauge)
//   set_new_connection(1)        net_connect: each successful outbound connection
//   set_connection_fail(1)       net_connect: each failed outbound connection
//   set_connection_pool_hit(1)   ServerPool::Find: each pooled outbound connection reused
//   set_dns_fail(1)              net_dns: each failed resolution
//   set_dns_hit(1)               net_dns: each answer taken from the DNS cache
//   set_dns_miss(1)              net_dns: each successful resolution not in the cache
//   set_bytes_out(n)             ~Socket: the socket's count of bytes written
//   set_bytes_in(n)              ~Socket: the socket's count of bytes read
//   set_clients_in_pool(n)       client pool: pooled clients after each poll cycle, 0 after Clean (gauge)
//   set_requests_completed(1)    process_entry: each request handled
//   set_connections_closed(1)    net_close: each call
//   set_connections_handled(id)  process_entry before a connection's first request, and
//                                ClientPool::Add when a fresh connection finds no worker: the
//                                client id (the counter keeps the highest id reported)
//   set_cache_mmaps_created(1)   cache_open, resize: each memory mapping created or grown
//   set_cache_mmaps_deleted(1)   mem_delete: each mapping removed
//
// `performance_log` is null until config() creates it (before the sections), so code that can run
// earlier (unit tests of other modules) checks it first. Every set_ costs one uncontended atomic
// operation on a cache line of its own; none allocates or locks.
//
// Locks: plogfile_lock (inside performance.cpp) guards the file descriptor; it is held only around
// the open, seek, writes and rename of the file, never while a row is built, logged or synced.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <vector>

// Process memory figures from /proc/self/statm, in the kernel's order, already in KiB.
struct statm_t {
    unsigned long size, resident, shared, text, lib, data, dt;
};

// One point of the interface's charts: the counters as they stood when a row was built (bytes in
// bytes), and the worker slots serving a client or prefetching at that moment.
struct PerformanceSample {
    std::time_t when;
    std::uint64_t requests, bytes_in, bytes_out;
    int active;
};

// How far back the charts look.
constexpr std::time_t PERFORMANCE_HISTORY_SECONDS = 3600;

// Seconds between rows.
extern int performance_log_write_invl;
// Bytes per memory page and physical memory in KiB, computed before main runs.
extern const int pagesize;
extern const std::uint64_t val_total_system_memory;

// The legend line: the 63 column titles with their separators, newline-terminated.
const std::string &performance_legend();

class PerformanceLog {
public:
    // Records the start time; every counter, load figure and CPU time starts at 0.
    PerformanceLog();
    PerformanceLog(const PerformanceLog &) = delete;
    PerformanceLog &operator=(const PerformanceLog &) = delete;

    // ---- feeding: any thread; sums add n, gauges (pool sizes) replace, the maximum keeps the larger
    void set_threading_error(unsigned long long n) { add(threading_error_, n); }
    void set_connection_pool_size(unsigned long long n) { replace(connection_pool_size_, n); }
    void set_new_connection(unsigned long long n) { add(new_connection_, n); }
    void set_connection_fail(unsigned long long n) { add(connection_fail_, n); }
    void set_connection_pool_hit(unsigned long long n) { add(connection_pool_hit_, n); }
    void set_dns_fail(unsigned long long n) { add(dns_fail_, n); }
    void set_dns_hit(unsigned long long n) { add(dns_hit_, n); }
    void set_bytes_out(unsigned long long n) { add(bytes_out_, n); }
    void set_bytes_in(unsigned long long n) { add(bytes_in_, n); }
    void set_clients_in_pool(unsigned long long n) { replace(clients_in_pool_, n); }
    void set_requests_completed(unsigned long long n) { add(requests_completed_, n); }
    void set_connections_closed(unsigned long long n) { add(connections_closed_, n); }
    void set_connections_handled(unsigned long long n) { raise(connections_handled_, n); }
    void set_cache_mmaps_created(unsigned long long n) { add(cache_mmaps_created_, n); }
    void set_cache_mmaps_deleted(unsigned long long n) { add(cache_mmaps_deleted_, n); }
    void set_dns_miss(unsigned long long n) { add(dns_miss_, n); }

    // ---- reading: any thread; the current value (bytes in bytes, not KiB)
    unsigned long long get_threading_error() const { return read(threading_error_); }
    unsigned long long get_connection_pool_size() const { return read(connection_pool_size_); }
    unsigned long long get_new_connection() const { return read(new_connection_); }
    unsigned long long get_connection_fail() const { return read(connection_fail_); }
    unsigned long long get_connection_pool_hit() const { return read(connection_pool_hit_); }
    unsigned long long get_dns_fail() const { return read(dns_fail_); }
    unsigned long long get_dns_hit() const { return read(dns_hit_); }
    unsigned long long get_bytes_out() const { return read(bytes_out_); }
    unsigned long long get_bytes_in() const { return read(bytes_in_); }
    unsigned long long get_clients_in_pool() const { return read(clients_in_pool_); }
    unsigned long long get_requests_completed() const { return read(requests_completed_); }
    unsigned long long get_connections_closed() const { return read(connections_closed_); }
    unsigned long long get_connections_handled() const { return read(connections_handled_); }
    unsigned long long get_cache_mmaps_created() const { return read(cache_mmaps_created_); }
    unsigned long long get_cache_mmaps_deleted() const { return read(cache_mmaps_deleted_); }
    unsigned long long get_dns_miss() const { return read(dns_miss_); }

    // ---- sampling: the performance thread (and tests) only
    // Reads /proc/self/statm into *out in KiB. Returns 1, or 0 (out untouched) when it cannot be
    // opened, read or does not hold seven numbers.
    static int read_memory_usage(statm_t *out);
    // Reads /proc/loadavg into the load members. Returns 1, or 0 with the members unchanged.
    int set_read_load_avg();
    // Reads the process's CPU times (getrusage) into the time members; unchanged on failure.
    void set_my_rusage();
    // The next row: a newline and the 63 values, the last without a comma; never cut short. Stores
    // the values as the previous ones, so the next row's deltas span one interval.
    std::string Build();
    // Builds a row and appends it to plogfile (opened lazily; a new file first gets the legend).
    // With an empty plogfile the row is dropped. Failures are logged and retried at the next row.
    void Write();

private:
    // One counter per cache line: workers feeding different counters never share a line.
    struct alignas(64) Counter {
        std::atomic<std::uint64_t> value{0};
    };
    static void add(Counter &c, std::uint64_t n) { c.value.fetch_add(n, std::memory_order_relaxed); }
    static void replace(Counter &c, std::uint64_t n) { c.value.store(n, std::memory_order_relaxed); }
    static void raise(Counter &c, std::uint64_t n) {
        std::uint64_t held = c.value.load(std::memory_order_relaxed);
        while (n > held && !c.value.compare_exchange_weak(held, n, std::memory_order_relaxed)) {
        }
    }
    static std::uint64_t read(const Counter &c) { return c.value.load(std::memory_order_relaxed); }

    struct timeval started_ = {};
    Counter threading_error_, connection_pool_size_, new_connection_, connection_fail_, connection_pool_hit_,
        dns_fail_, dns_hit_, bytes_out_, bytes_in_, clients_in_pool_, requests_completed_,
        connections_closed_, connections_handled_, cache_mmaps_created_, cache_mmaps_deleted_, dns_miss_;

    // Sampled state, owned by the thread that builds rows.
    float load_1_ = 0, load_5_ = 0, load_15_ = 0;
    unsigned runnable_ = 0, scheduled_ = 0; // the two numbers of /proc/loadavg's fourth field
    double user_time_ = 0, system_time_ = 0, total_time_ = 0;
    double prev_user_time_ = 0, prev_system_time_ = 0, prev_total_time_ = 0;
    // Values of the previous row (bytes in KiB), for the deltas.
    struct Previous {
        std::uint64_t connections_handled, connections_closed, requests_completed, clients_in_pool,
            threading_error, new_connection, connection_fail, connection_pool_hit, connection_pool_size,
            bytes_in, bytes_out, cache_mmaps_created, cache_mmaps_deleted, dns_hit, dns_miss, dns_fail;
        int thread_unused, thread_client, thread_waiting, thread_special, thread_prefetch;
    } prv_{};

    static void append_values(std::string &row, const char *stamp, unsigned long long elapsed,
                              const Previous &cur, const statm_t &memory, unsigned long long free_memory);
    void append_deltas(std::string &row, const Previous &cur) const;
};

// The one instance, created by performance_log_create(); never destroyed. Null before.
extern PerformanceLog *performance_log;
// Creates the instance (config(), before the sections). Calling it again keeps the first one.
void performance_log_create();
// Body of the performance thread: Write() every performance_log_write_invl seconds, for ever.
void *performance_check(void *unused);
// Renames the file to "<dir>/<YYYYmmddHHMMSS>-<name>" (tried even when it is not open) and closes
// it; the next row starts a new file with the legend. With PROCESS_OLD_LOGS 1 the renamed file is
// then gzipped like the access logs (with 0 or 2 it stays as it is). Called on SIGUSR1 from the
// signal thread; takes plogfile_lock only around the rename, never waits for a row being built.
void performance_log_rotate();
// The samples of the last PERFORMANCE_HISTORY_SECONDS before `now`, oldest first. Every row built
// adds one, whether or not a file is written (so the charts work with an empty plogfile). The copy
// is made under a lock that only row building also takes, for the copy alone.
std::vector<PerformanceSample> performance_history(std::time_t now);
// Adds a sample as a row would (tests).
void performance_history_add(const PerformanceSample &sample);
// Closes the file without renaming it (tests that change plogfile).
void performance_log_close_for_test();
