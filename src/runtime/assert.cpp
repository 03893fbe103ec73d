/*
 * Reports a broken invariant or failed allocation in the log, prints a warning on standard output,
 * and stops the process with exit status 1.
 */
#include "runtime/assert.h"

#include "runtime/log.h"
#include "runtime/stop.h"

#include <unistd.h>

void fatal_assertion(const char *module, int line, const char *function, std::size_t bytes) {
    putlog(0, "System Unstable: Please Restart");
    putlog(0, "ASSERTION: %s:%d in function %s", module, line, function);
    if (bytes > 0)
        putlog(0, "Failed to allocate %zu bytes of memory", bytes);
    static const char warning[] = "\nSystem Unstable: Please Restart";
    // Written directly so the warning shows even when putlog skips standard output; the terminator
    // is left out.
    ssize_t ignored = write(STDOUT_FILENO, warning, sizeof warning - 1);
    (void)ignored;
    putlog(0, "Received Signal for Termination");
    process_stop(1);
}
