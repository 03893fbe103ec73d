#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

// Memory can run out while the log ring's lock is held (a line being stored or shown): the handler
// must get its message out without that lock, or the process hangs instead of stopping.
TEST(MemDeathTest, OutOfMemoryReportsWithoutTheLogRing) {
    settings_reset();
    EXPECT_EXIT(
        {
            alarm(10); // a hang ends the child with SIGALRM, not the expected abort
            LOGBUFFER ring(10);
            log_ring = &ring;
            ring.add("a line", 6);
            ring.for_each_newest_first([](const std::string &) { out_of_memory(); });
        },
        testing::KilledBySignal(SIGABRT), "Out of memory: src/mem:[0-9]+ in function out_of_memory");
}
