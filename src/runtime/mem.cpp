/*
 * Allocation wrappers that zero new blocks through calloc and log failures through putlog instead
 * of stopping, plus a last-resort out-of-memory handler that writes one fixed line without
 * allocating and then aborts.
 */
#include "runtime/mem.h"

#include "runtime/log.h"
#include "runtime/assert.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static constexpr const char kModule[] = "src/mem";

void *xmalloc(std::size_t size) {
    FATAL_ASSERT(size != 0);
    void *block = std::calloc(1, size);
    if (!block) {
        // errno is copied before the call, since argument evaluation order is unspecified and
        // strerror may change errno.
        int err = errno;
        putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", err, strerror(err),
               "xmalloc");
    }
    return block;
}

void *xrealloc(void *pointer, std::size_t size) {
    FATAL_ASSERT(size != 0);
    if (!pointer)
        return xmalloc(size);
    // On failure realloc leaves the original block allocated, so the caller still owns pointer
    // when null comes back.
    void *block = std::realloc(pointer, size);
    if (!block) {
        int err = errno;
        putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", err,
               strerror(err), "xrealloc", size);
    }
    return block;
}

void xfree(void *pointer) { std::free(pointer); }

char *xstrdup(const char *text) {
    if (!text)
        return nullptr;
    return xstrndup(text, std::strlen(text));
}

char *xstrndup(const char *text, std::size_t n) {
    if (!text)
        return nullptr;
    std::size_t len = strnlen(text, n);
    char *copy = static_cast<char *>(xmalloc(len + 1));
    // No terminator is written: the calloc zero fill in xmalloc supplies the byte at copy[len].
    if (copy)
        std::memcpy(copy, text, len);
    return copy;
}

#define KV_TEXT_OF(x) #x
// The two levels make __LINE__ expand to its number before # turns it into text.
#define KV_LINE_TEXT(x) KV_TEXT_OF(x)

void out_of_memory() {
    // No putlog here: the log ring allocates, and the allocation that failed may have been made
    // with the ring's lock held. The line is written whole, with plain writes, once.
    static std::atomic_flag reported = ATOMIC_FLAG_INIT;
    // test_and_set lets only the first caller write the line, even when several threads run out of
    // memory at once; every caller still aborts.
    if (!reported.test_and_set()) {
        static const char line[] =
            "error: Out of memory: src/mem:" KV_LINE_TEXT(__LINE__) " in function out_of_memory\n";
        int fd = native_log_fd();
        // Write results are ignored because the process aborts next either way.
        if (fd >= 0 && write(fd, line, sizeof line - 1) < 0) {
            // nothing left to report it with
        }
        if (write(STDERR_FILENO, line, sizeof line - 1) < 0) {
        }
    }
    std::abort();
}
