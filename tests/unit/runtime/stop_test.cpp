#include "runtime/stop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int trace_fd = -1;

void step_a() { (void)!write(trace_fd, "a", 1); }
void step_b() { (void)!write(trace_fd, "b", 1); }
void step_slow() {
    (void)!write(trace_fd, "s", 1);
    usleep(300 * 1000);
}

// Runs `body` in a child whose trace of steps goes to a pipe; returns the trace and the exit status.
template <class Body> std::pair<std::string, int> in_child(Body body) {
    int fds[2];
    if (pipe(fds) != 0)
        return {"<pipe>", -1};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        trace_fd = fds[1];
        body();
        _exit(99);
    }
    close(fds[1]);
    std::string trace;
    char c;
    while (read(fds[0], &c, 1) == 1)
        trace += c;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {trace, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace

// The stop runs the registered steps once, in the order they were added, and exits with the status.
TEST(StopTest, StepsRunInOrderThenTheProcessExits) {
    auto [trace, status] = in_child([] {
        if (!stop_step_add(step_a) || !stop_step_add(step_b))
            _exit(20);
        process_stop(3);
    });
    EXPECT_EQ(trace, "ab");
    EXPECT_EQ(status, 3);
}

// A second thread that stops the process while the first is running the steps waits for them: the
// steps all run, and the first stop's status is the exit status.
TEST(StopTest, ASecondStopWaitsForTheFirst) {
    auto [trace, status] = in_child([] {
        if (!stop_step_add(step_slow) || !stop_step_add(step_b))
            _exit(20);
        std::thread second([] {
            usleep(100 * 1000); // inside the slow step
            process_stop(7);
        });
        second.detach();
        process_stop(3);
    });
    EXPECT_EQ(trace, "sb");
    EXPECT_EQ(status, 3);
}
