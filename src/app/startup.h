// Start-up: from the command line to a serving process.
#pragma once

// The whole program: options, file checks, privilege change, daemon mode, then mainloop().
int korvane_main(int argc, char **argv);

// Builds every process-wide object in a fixed order, loads the configuration and starts the
// service threads. Returns when the proxy is ready to serve.
void config();
// config(), then accepts clients for ever.
[[noreturn]] void mainloop();

// Changes group, then user, to the -g / -u settings (exit status 1 on failure). An empty setting
// keeps the current one; -u without -g takes that user's primary group.
void fix_gid();
void fix_uid();
