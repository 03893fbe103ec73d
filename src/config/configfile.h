// Loading and saving the values file (config.xml) for every section.
#pragma once

// Loads values from `path` into every section, in the registry's order. A path of the form
// "scheme:rest" is fetched as a URL. `flag` non-zero replaces every subsection's entries, zero
// appends. Returns 1 on success; 0 when the file cannot be read or parsed (nothing changes) or when
// some value is flawed (each logged; the other values are loaded).
int config_load(int flag, const char *path);
// Fetches the values document from a URL; same result convention as config_load.
int config_url_load(const char *url, int flag);
// Writes every section's live values into the current document (documentlock held by the caller).
void config_xml_build();
// Builds and writes the document to `path` without ever leaving a truncated file. Returns true
// when the file was written.
bool config_save(const char *path);
