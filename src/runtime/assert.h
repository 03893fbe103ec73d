// Fatal assertions: a broken invariant or a failed allocation stops the process in order.
//
// Every module that asserts declares its own module name, the text the assertion lines carry:
//     static constexpr const char kModule[] = "src/timers";
#pragma once

#include <cstddef>

// Logs "System Unstable: Please Restart" and "ASSERTION: module:line in function name" (and, when
// bytes > 0, "Failed to allocate %u bytes of memory"), prints the warning on standard output and
// stops the process in order with exit status 1. Never returns; safe to reach from any thread.
[[noreturn]] void fatal_assertion(const char *module, int line, const char *function, std::size_t bytes = 0);

#define FATAL_ASSERT(cond)                                                                                  \
    do {                                                                                                    \
        if (!(cond)) [[unlikely]]                                                                           \
            fatal_assertion(kModule, __LINE__, __func__);                                                   \
    } while (0)
