// GLOBAL_T: the process-wide record created once by config() and never freed.
#pragma once

#include <ctime>
#include <mutex>
#include <sys/time.h>

class ClientPool;
class LOGBUFFER;
class ServerPool;
class Stats;
struct HASH_TABLE;
struct TIMERS;

struct GLOBAL_T {
    std::mutex lock; // guards the four resource totals below
    struct timeval usertime{};
    struct timeval systime{};
    unsigned long minflt = 0;
    unsigned long majflt = 0;

    LOGBUFFER *logbuffer = nullptr; // ring of recent log lines
    TIMERS *timers = nullptr;       // periodic jobs
    // Process-wide statistics, created by globalstats_init (null before); never freed.
    Stats *globalstats = nullptr;
    ClientPool *clientpool = nullptr; // idle keep-alive client connections
    ServerPool *serverpool = nullptr; // idle upstream connections (src/net/serverpool.h)
    HASH_TABLE *dnscache = nullptr; // host name -> address text (src/net/dns.h)
    std::mutex dnscache_lock;       // guards dnscache; never held across a resolver call
    // The authentication caches join this record as their subsystems arrive.
};

extern GLOBAL_T *global;

// Seconds added to the time of day so that the cache's times are in the same base as the
// conversion of HTTP dates (mktime applied to GMT fields); 0 on a host that keeps GMT.
extern int gmtoffset;
int gmtoffset_compute();
// Current time plus gmtoffset.
std::time_t utc_time();
