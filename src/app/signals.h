// Signals; the orderly stop they lead to is runtime/stop.h.
//
// TERM, HUP, USR1 and USR2 are blocked in every thread and taken by one service thread with
// sigwait, so their handling may lock and log like any other code. SEGV and ABRT keep minimal
// handlers that only write a backtrace, remove the PID file and ask that thread to stop the process.
#pragma once

// Blocks the signals the signal thread takes; main calls it before any thread exists, so that
// every thread inherits the mask.
void signal_block();
// Installs the crash handlers, ignores SIGPIPE (writes to a closed peer fail with EPIPE) and starts
// the signal thread. Called by config(). Returns the signal thread's slot, or -1 when it could not
// be started (logged): nothing would then stop the process on SIGTERM.
int signal_setup();

// Logs "Received Signal for Termination" and stops with status 0.
[[noreturn]] void sigterm();
// Writes a backtrace of the calling thread to the native log, or to standard error when it is closed.
void korvane_trace();
