// Periodic jobs, run by the timer thread once a second.
#pragma once

#include <ctime>
#include <map>
#include <mutex>

using timer_fn = void (*)(void *);

enum : int { TIMER_REPEAT = 1 };

struct TIMERS_LIST {
    int id;
    int interval; // seconds
    int flags;    // TIMER_REPEAT
    timer_fn fn;
    void *arg;
};

struct TIMERS {
    std::mutex lock; // guards everything below; held while callbacks run
    int next_id = 0;
    // Entries by due time; entries due at the same second keep the order they were added in.
    std::multimap<std::time_t, TIMERS_LIST> entries;
};

TIMERS *timers_init();
// Adds a job due `interval` seconds from now. Returns its id. Must not be called from a callback.
int timers_add(TIMERS *timers, int interval, int flags, timer_fn fn, void *arg);
// Runs every job due at or before `now` (the current time by default), with the list's lock held.
// A repeating job is due again one interval after its previous due time, or one second after now
// when it is that late: a late timer thread causes one run, not a burst.
void timers_check(TIMERS *timers);
void timers_check(TIMERS *timers, std::time_t now);
// The timer thread: checks global->timers every second, for ever.
void *timer_thread(void *);
