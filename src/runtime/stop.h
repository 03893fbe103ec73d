// The orderly stop of the process.
//
// Everything that must happen on the way out (closing the listeners, removing the PID file, letting
// the stores save their state) is a stop step that start-up registers, so that modules which only
// need to stop the process (fatal assertions, signals) do not depend on the modules that own those
// resources.
#pragma once

using stop_step_fn = void (*)();

// Seconds the orderly stop may take before the process exits regardless.
inline constexpr unsigned STOP_DEADLINE = 5;

// Adds a step run by process_stop after those added before it. Start-up only (single-threaded).
// Returns false when the step list is full (the step is not added).
bool stop_step_add(stop_step_fn step);

// The status the stop under way exits with (0 when none is under way): a step can tell an orderly
// stop from one after a crash.
int process_stop_status();

// The orderly stop: runs every stop step in order, writes the native log to disk and exits with
// `status`. Safe to enter from several threads at once (the first one stops the process, the others
// wait); when the stop does not finish within a few seconds the process exits anyway.
[[noreturn]] void process_stop(int status);
