// Rotating every log file (SIGUSR1) and compressing the rotated ones queued by logfile.h. Above
// the native log, whose lines report the compression.
#pragma once

// Compresses the first queued file to "<path>.gz" and deletes the original once the compressed copy
// is complete. A failure keeps the original and moves its entry to the end of the queue.
// Returns 1 when a file was compressed, 0 when the queue was empty, -1 on failure.
// Runs from the timer every 60 seconds when PROCESS_OLD_LOGS is 1.
int zip_files(void *unused = nullptr);
// Compresses every queued file, each tried once (a failure stays queued for the timer).
void compress_queued_logs();

// Rotates every log file (SIGUSR1): the native log, then the logs of each rotation step in the
// order they were added; then compresses what is queued, each file tried once.
void logrotate();

// A log of a higher module that logrotate() rotates after the native log.
using logrotate_step_fn = void (*)();
// Adds a rotation step. Start-up only (single-threaded). Returns false when the step list is full
// (the step is not added).
bool logrotate_step_add(logrotate_step_fn step);
