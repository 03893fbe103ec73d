#include "runtime/settings.h"
#include "runtime/timers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

std::string runs;

void mark_a(void *) { runs += "a"; }
void mark_b(void *) { runs += "b"; }
void mark_c(void *) { runs += "c"; }

} // namespace

TEST(TimersTest, DueJobsRunInOrderAndRepeatWithoutBursts) {
    settings_reset();
    runs.clear();
    TIMERS *timers = timers_init();
    std::time_t now = std::time(nullptr);
    timers_add(timers, 60, TIMER_REPEAT, mark_a, nullptr);
    timers_add(timers, 60, 0, mark_b, nullptr);
    timers_add(timers, 120, TIMER_REPEAT, mark_c, nullptr);

    timers_check(timers, now + 59);
    EXPECT_EQ(runs, "") << "nothing is due yet";
    timers_check(timers, now + 60);
    EXPECT_EQ(runs, "ab") << "same due time: order of adding";
    EXPECT_EQ(timers->entries.size(), 2u) << "the one-shot job is gone";

    // Late by far more than the interval: each job runs once and comes back one second later.
    // Both are due at +120 now, c first: it was there before a was re-armed.
    runs.clear();
    timers_check(timers, now + 1000);
    EXPECT_EQ(runs, "ca");
    runs.clear();
    timers_check(timers, now + 1000);
    EXPECT_EQ(runs, "");
    timers_check(timers, now + 1001);
    EXPECT_EQ(runs, "ca");

    // On time: the next run is one interval after the previous due time.
    runs.clear();
    timers_check(timers, now + 1060);
    EXPECT_EQ(runs, "");
    timers_check(timers, now + 1061);
    EXPECT_EQ(runs, "a");
    delete timers;
}
