/*
 * Keeps periodic jobs in a multimap keyed by due time, guarded by one mutex. timers_add files a
 * job under the current time plus its interval, and timers_check takes due entries off the front
 * in order and runs them. timer_thread calls timers_check after each one-second sleep. Extracted
 * nodes are put back as they are, so re-arming a job allocates nothing.
 */
#include "runtime/timers.h"

#include "runtime/log.h"
#include "runtime/assert.h"
#include "runtime/global.h"

#include <new>
#include <unistd.h>

static constexpr const char kModule[] = "src/timers";

TIMERS *timers_init() {
    TIMERS *timers = new (std::nothrow) TIMERS;
    FATAL_ASSERT(timers != nullptr);
    return timers;
}

int timers_add(TIMERS *timers, int interval, int flags, timer_fn fn, void *arg) {
    std::lock_guard guard(timers->lock);
    int id = timers->next_id++;
    timers->entries.emplace(std::time(nullptr) + interval, TIMERS_LIST{id, interval, flags, fn, arg});
    putlog(LOG_DEBUG, "added timer %d", id);
    return id;
}

void timers_check(TIMERS *timers) { timers_check(timers, std::time(nullptr)); }

void timers_check(TIMERS *timers, std::time_t now) {
    std::lock_guard guard(timers->lock);
    auto &entries = timers->entries;
    // Re-armed entries go to a side list so that one check never runs a job twice.
    std::multimap<std::time_t, TIMERS_LIST> rearmed;
    while (!entries.empty() && entries.begin()->first <= now) {
        auto node = entries.extract(entries.begin());
        node.mapped().fn(node.mapped().arg);
        if (node.mapped().flags & TIMER_REPEAT) {
            std::time_t due = node.key() + node.mapped().interval;
            // Example: a job due at 100 with interval 10, checked at 125, gets 110; that is not
            // after 125, so the job is next due at 126.
            node.key() = due > now ? due : now + 1;
            rearmed.insert(std::move(node));
        }
    }
    entries.merge(rearmed);
}

void *timer_thread(void *) {
    for (;;) {
        sleep(1);
        timers_check(global->timers);
    }
    return nullptr;
}
