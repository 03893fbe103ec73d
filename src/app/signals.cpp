/*
 * Routes the process's signals two ways. TERM, HUP, USR1 and USR2 are blocked and taken
 * synchronously by one thread looping on sigwait, while SEGV, ABRT and BUS run a handler on the
 * faulting thread. That handler hands over to the signal thread through fatal_signal and a SIGTERM
 * sent with pthread_kill, then waits out the stop deadline and exits itself. signal_setup installs
 * the handlers and blocks the set before it starts the thread.
 */
#include "app/signals.h"

#include "app/pidfile.h"
#include "cache/cache.h"
#include "filters/sitemarks.h"
#include "runtime/log.h"
#include "runtime/logrotate.h"
#include "logging/performance.h"
#include "net/descriptors.h"
#include "net/listeners.h"
#include "runtime/stop.h"
#include "runtime/threads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

// One set serves both the blocking and sigwait, so the thread waits for exactly the signals kept
// from their default action.
static sigset_t waited_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    return set;
}

void signal_block() {
    sigset_t set = waited_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- stopping ----------------------------------------------------------------------------------

void sigterm() {
    putlog(0, "Received Signal for Termination");
    process_stop(0);
}

// ---- crash handlers ----------------------------------------------------------------------------

void korvane_trace() {
    void *frames[20];
    int n = backtrace(frames, 20);
    int fd = native_log_fd();
    backtrace_symbols_fd(frames, n, fd >= 0 ? fd : STDERR_FILENO);
}

static pthread_t signal_thread_handle;
static std::atomic<bool> signal_thread_running{false};
static volatile sig_atomic_t fatal_signal = 0;

// Runs on the faulting thread: only async-signal-safe steps here. The logging and the orderly stop
// happen on the signal thread; if that cannot finish, this thread ends the process.
static void on_fatal_signal(int sig) {
    korvane_trace();
    pidfile_remove();
    fatal_signal = sig;
    // When the fault is on the signal thread itself, or comes before that thread has stored its
    // handle, no thread is woken, and the sleep and _exit below end the process.
    if (signal_thread_running.load() && !pthread_equal(pthread_self(), signal_thread_handle))
        pthread_kill(signal_thread_handle, SIGTERM);
    sleep(STOP_DEADLINE + 1);
    _exit(1);
}

static void *signal_thread(void *) {
    // The handle is stored before the flag, so a handler that reads the flag as true also finds
    // the handle set.
    signal_thread_handle = pthread_self();
    signal_thread_running = true;
    sigset_t set = waited_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        // This is checked before the switch, so the SIGTERM sent by the crash handler is logged as
        // a crash and stops with status 1 rather than the TERM path's status 0.
        if (fatal_signal != 0) {
            if (fatal_signal == SIGABRT)
                putlog(LOG_ERROR, "Received Signal for IOT trap ");
            else
                putlog(0, "Received Signal for Segmentation violation");
            process_stop(1);
        }
        switch (sig) {
        case SIGTERM:
            putlog(0, "Received TERM Signal to EXIT");
            process_stop(0);
        case SIGHUP:
            putlog(0, "Received HUP Signal for cleaning cache and closing all FDs");
            net_listen_closeall();
            if (cache_section)
                cache_section->graceful_exit();
            sitemarks_dump();
            fd_failure();
            break;
        case SIGUSR1:
            putlog(0, "Recieved Signal for Log Rotation");
            logrotate();
            performance_log_rotate();
            break;
        case SIGUSR2:
            putlog(0, "Received Test Signal for USR2");
            break;
        }
    }
    return nullptr;
}

int signal_setup() {
    // backtrace() loads its unwinder on first use, which allocates: do it now, not in a handler.
    void *frame;
    backtrace(&frame, 1);

    struct sigaction crash{};
    crash.sa_handler = on_fatal_signal;
    crash.sa_flags = SA_RESETHAND; // a fault inside the handler ends the process
    sigemptyset(&crash.sa_mask);
    sigaction(SIGSEGV, &crash, nullptr);
    sigaction(SIGABRT, &crash, nullptr);
    sigaction(SIGBUS, &crash, nullptr);

    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);

    // This runs before the thread starts, because a waited signal arriving unblocked would take
    // its default action and end the process.
    signal_block();
    return thread_create_internal(signal_thread, nullptr);
}
