// Thin wrappers over system interfaces.
#pragma once

#include <cstddef>

// "<NAME>: <description>" for errno values 1 to 129, "" for 0, "OK" for anything else.
const char *wsa_strerror(int err);
// Moving remap of a mapping (MAP_FAILED on failure).
void *p_mremap(void *old_address, std::size_t old_size, std::size_t new_size);
int p_clearenv();
int p_setenv(const char *name, const char *value, int overwrite);
