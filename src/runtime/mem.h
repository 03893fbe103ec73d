// Allocation wrappers: memory from them is zero-filled, failures are logged.
#pragma once

#include <cstddef>

// Zero-filled block; size 0 is a fatal assertion; null (logged) when the system has no memory.
void *xmalloc(std::size_t size);
// Resizes; size 0 is a fatal assertion; a null pointer gets a zero-filled block; null on failure.
void *xrealloc(void *pointer, std::size_t size);
void xfree(void *pointer);
// Copies through xmalloc; null in, null out.
char *xstrdup(const char *text);
// Copies at most n bytes and always terminates.
char *xstrndup(const char *text, std::size_t n);

// Handler for a failed operator new: logs and aborts.
void out_of_memory();
