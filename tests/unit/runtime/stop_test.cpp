#include "runtime/stop.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int trace_fd = -1;

void step_a() { (void)!write(trace_fd, "a", 1); }
void step_b() { (void)!write(trace_fd, "b", 1); }

} // namespace

// The stop runs the registered steps once, in the order they were added, and exits with the status.
TEST(StopTest, StepsRunInOrderThenTheProcessExits) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        trace_fd = fds[1];
        if (!stop_step_add(step_a) || !stop_step_add(step_b))
            _exit(20);
        process_stop(3);
    }
    close(fds[1]);
    std::string trace;
    char c;
    while (read(fds[0], &c, 1) == 1)
        trace += c;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(trace, "ab");
}
