// The PID file: taken at start-up, removed by the orderly stop and by the crash handlers.
#pragma once

// Returns 0 when this process now owns the PID file at `path`, the id of another live instance,
// or 1 when the file cannot be created.
unsigned pid_check(const char *path);
// Deletes the PID file if this process created it. Async-signal-safe.
void pidfile_remove();
