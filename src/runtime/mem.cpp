#include "runtime/mem.h"

#include "logging/log.h"
#include "runtime/assert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static constexpr const char kModule[] = "src/mem";

void *xmalloc(std::size_t size) {
    FATAL_ASSERT(size != 0);
    void *block = std::calloc(1, size);
    if (!block) {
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
    if (copy)
        std::memcpy(copy, text, len);
    return copy;
}

void out_of_memory() {
    putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", kModule, __LINE__, "out_of_memory");
    std::abort();
}
