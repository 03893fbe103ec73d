/*
 * Exercises the worker thread table. Slot 0 is the main thread's, and process_new hands a
 * connection to a waiting worker or starts one in a free slot. Workers run record_body, which
 * appends the connection and the serving slot to served under served_lock; tests read that back
 * through served_count. Before each test the fixture resets settings and served, and init sets
 * MAXTHREADS and THREAD_TIMEOUT before threads_init.
 */
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Stand-ins for connection records: the table only passes the pointers along.
CONNECTION_T *fake_connection(std::uintptr_t n) { return reinterpret_cast<CONNECTION_T *>(n * 16); }

// Guards served, which worker threads append to while the test reads it.
std::mutex served_lock;
std::vector<std::pair<CONNECTION_T *, int>> served; // connection, slot that served it

// Runs on the worker thread, so thread_find gives the slot that served the connection.
void record_body(CONNECTION_T *connection) {
    std::lock_guard guard(served_lock);
    served.emplace_back(connection, thread_find());
}

std::size_t served_count() {
    std::lock_guard guard(served_lock);
    return served.size();
}

// Reads under threadlistlock so the read does not race workers changing the state.
int slot_state(int slot) {
    std::lock_guard guard(threadlistlock);
    return threads[slot].state;
}

// Holds a slot for the rest of the process and never returns.
void *park_forever(void *) {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
    return nullptr;
}

class ThreadsTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        served.clear();
        threads_set_worker_body(record_body);
    }
    // The tests count on the table having maxthreads slots, one of which is the main thread's.
    void init(int maxthreads, int timeout) {
        MAXTHREADS = maxthreads;
        THREAD_TIMEOUT = timeout;
        threads_init();
    }
};

} // namespace

// The client id is kept per thread, so a thread that never set one, like this std::thread, logs as
// [0].
TEST_F(ThreadsTest, LogLinesCarryTheCallingThreadsClientId) {
    init(16, 1);
    LogCapture log;
    thread_set_clientid(42);
    putlog(0, "main");
    std::thread([] { putlog(0, "foreign"); }).join();
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" [42] advice: main"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" [0] advice: foreign"), std::string::npos) << lines[1];
}

TEST_F(ThreadsTest, MainThreadOwnsSlotZero) {
    init(16, 1);
    EXPECT_EQ(thread_find(), 0);
    EXPECT_EQ(thread_get_clientid(), 0u);
    thread_set_clientid(42);
    EXPECT_EQ(thread_get_clientid(), 42u);

    unsigned foreign = 99;
    std::thread([&] { foreign = thread_get_clientid(); }).join();
    EXPECT_EQ(foreign, 0u) << "a thread without a slot logs as client 0";

    // With 16 slots, the main thread's slot is the one special entry and the other 15 are unused.
    thread_repo_t report;
    thread_report(&report);
    EXPECT_EQ(report.special, 1);
    EXPECT_EQ(report.unused, 15);
}

// A 30-second timeout keeps the first worker waiting for the whole test, so the second hand-over
// must reuse that slot.
TEST_F(ThreadsTest, IdleWorkerTakesTheNextHandOver) {
    init(16, 30);
    int first = process_new(fake_connection(1));
    ASSERT_GT(first, 0);
    wait_until([&] { return slot_state(first) == THREAD_WAITING; }, "the worker to wait");

    EXPECT_EQ(process_new(fake_connection(2)), first) << "a waiting worker is reused, not a new one";
    wait_until([] { return served_count() == 2; }, "both connections to be served");
    std::lock_guard guard(served_lock);
    EXPECT_EQ(served[0], std::make_pair(fake_connection(1), first));
    EXPECT_EQ(served[1], std::make_pair(fake_connection(2), first));
}

// With three slots, slot 0 is the main thread's and the two parked threads take the other two.
// Neither a worker nor another internal thread then finds a slot.
TEST_F(ThreadsTest, NoSlotLeftForAWorker) {
    init(3, 30);
    ASSERT_GT(thread_create_internal(park_forever, nullptr), 0);
    ASSERT_GT(thread_create_internal(park_forever, nullptr), 0);
    EXPECT_EQ(process_new(fake_connection(1)), -1);
    EXPECT_EQ(thread_create_internal(park_forever, nullptr), -1);
}

// With a one-second timeout the worker exits after serving, and its slot stays unusable for a
// while. The second connection is refused, and after 2.1 s the third gets slot 1 again.
TEST_F(ThreadsTest, ExitedWorkerSlotRestsForASecond) {
    init(2, 1); // one worker slot
    int slot = process_new(fake_connection(1));
    ASSERT_EQ(slot, 1);
    wait_until([&] { return served_count() == 1 && slot_state(slot) == THREAD_UNUSED; },
               "the worker to exit");
    EXPECT_EQ(process_new(fake_connection(2)), -1) << "slot released less than a second ago";
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(process_new(fake_connection(3)), 1);
    wait_until([] { return served_count() == 2; }, "the second connection to be served");
}

// A stack size of 1 makes thread creation fail, and the slot reserved for it must go back to
// THREAD_UNUSED. Otherwise the later hand-over would find no slot.
TEST_F(ThreadsTest, SlotOfAFailedThreadReturnsToFree) {
    init(2, 1);
    max_opt_stack = 1; // refused by pthread_attr_setstacksize
    EXPECT_EQ(process_new(fake_connection(1)), -1);
    EXPECT_EQ(slot_state(1), THREAD_UNUSED);
    max_opt_stack = 1048576;
    EXPECT_EQ(process_new(fake_connection(2)), 1);
    wait_until([] { return served_count() == 1; }, "the connection to be served");
}

// Refused hand-overs are retried every millisecond until a slot frees. Each of the 2000 connection
// pointers must then appear exactly once in served, with none lost and none served twice.
TEST_F(ThreadsTest, ManyConnectionsAreEachServedOnce) {
    init(64, 5);
    constexpr int total = 2000;
    int refused = 0;
    for (int i = 1; i <= total; i++) {
        while (process_new(fake_connection(static_cast<std::uintptr_t>(i))) < 0) {
            refused++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    wait_until([] { return served_count() == total; }, "every connection to be served");
    std::vector<CONNECTION_T *> seen;
    for (auto &entry : served)
        seen.push_back(entry.first);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// Only slot 0 gets 1 from thread_quick_wait. That still holds with overload_factor 0 and with
// MAXTHREADS 1.
TEST(ThreadsQuickWaitTest, OnlyTheMainSlotWaits) {
    settings_reset();
    EXPECT_EQ(thread_quick_wait(0), 1u);
    EXPECT_EQ(thread_quick_wait(1), 0u);
    EXPECT_EQ(thread_quick_wait(16383), 0u);
    overload_factor = 0;
    EXPECT_EQ(thread_quick_wait(0), 1u);
    MAXTHREADS = 1;
    EXPECT_EQ(thread_quick_wait(0), 1u);
}
