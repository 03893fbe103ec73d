// The two configuration files: the schema (section.xml) and the values (config.xml).
#pragma once

#include <string>

// Parses the schema file. Returns false with the parser's message in `error` when it does not parse.
bool section_schema_load(const char *path, std::string *error);

// Loads the values file; `flag` non-zero replaces entries, zero merges. Returns 1 on success, 0 when
// the file cannot be read or parsed (the current values stay).
int config_load(int flag, const char *path);
