#include "runtime/stop.h"

#include "runtime/log.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// A fixed table: the stop may run after a failed allocation, and the steps are few.
static constexpr int STOP_STEPS_MAX = 8;
static stop_step_fn stop_steps[STOP_STEPS_MAX];
static std::atomic<int> stop_step_count{0};

bool stop_step_add(stop_step_fn step) {
    int n = stop_step_count.load();
    if (n >= STOP_STEPS_MAX)
        return false;
    stop_steps[n] = step;
    stop_step_count.store(n + 1);
    return true;
}

static std::atomic<bool> stopping{false};
// Set on the thread that runs the stop. A shared "who stops" variable written before the exchange
// would let a second thread entering at the same time take itself for the first, and exit without
// the steps.
static thread_local bool stopping_here = false;
static volatile sig_atomic_t stop_status = 0;

int process_stop_status() { return stop_status; }

static void on_stop_deadline(int) { _exit(stop_status); }

void process_stop(int status) {
    if (stopping.exchange(true)) {
        // A stop is under way. Re-entered from the stopping thread itself (an assertion inside a
        // stop step) there is nothing left to wait for.
        if (stopping_here)
            _exit(status);
        for (;;)
            pause();
    }
    stopping_here = true;
    stop_status = status;
    struct sigaction deadline{};
    deadline.sa_handler = on_stop_deadline;
    sigaction(SIGALRM, &deadline, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    alarm(STOP_DEADLINE);

    for (int i = 0, n = stop_step_count.load(); i < n; i++)
        stop_steps[i]();
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check that a normal exit would run: test builds ask for it here.
    __lsan_do_recoverable_leak_check();
#endif
    int fd = native_log_fd();
    if (fd >= 0)
        fsync(fd);
    _exit(status);
}
