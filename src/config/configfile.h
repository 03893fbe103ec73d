// Loading and saving the values file (config.xml) for every section.
#pragma once

#include <string>
#include <vector>

// Something wrong in a configuration file, at a place of it.
struct ConfigProblem {
    bool error; // it stops a start (else a warning: the value or element is ignored)
    std::string file;
    int line;   // from 1; 0 when unknown
    int column; // from 1, in bytes; 0 when unknown
    std::string text;
};
// "file:line:column: error: text" ("warning" for a warning; "file: error: text" without a place).
std::string config_problem_line(const ConfigProblem &problem);

// Loads values from the file `path` like config_load and lists every problem met with its place:
// the file does not parse, its root is not "korvane", a value is flawed (errors); an element that
// nothing reads (warnings). Returns 1 when there is no error.
int config_load_report(int flag, const char *path, std::vector<ConfigProblem> *problems);

// Loads values from `path` into every section, in the registry's order. A path of the form
// "scheme:rest" is a URL, read by the loader config_url_loader_set installed. `flag` non-zero
// replaces every subsection's entries, zero appends. Returns 1 on success; 0 when the file cannot be
// read or parsed (nothing changes) or when some value is flawed (each logged; the other values are
// loaded).
int config_load(int flag, const char *path);
// The loader of a document already read: parses `text` and, when it parses, makes it the current
// document and loads every section from it (documentlock is taken here). `source` names the text in
// the log. Same result convention as config_load.
int config_text_load(const std::string &text, int flag, const char *source);

// Reads the values document from a URL and hands its text to config_text_load.
using config_url_loader_fn = int (*)(const char *url, int flag);
// Start-up installs the URL loader (fetching needs the HTTP client, which builds on this module);
// until then a URL cannot be read.
void config_url_loader_set(config_url_loader_fn loader);

// Records `text` as what the file at `path` held when it was read, so that a later save can tell
// whether someone else has changed the file since. config_load and config_load_report record
// the files they read themselves.
void config_file_seen(const char *path, const std::string &text);

// Writes every section's live values to `path` without ever leaving a truncated file. The file's
// own document (else the current one) is the base: only the values that differ are written, and
// its comments and layout stay. Refuses, with the reason in `error`, a file that changed on disk
// since this process last read or wrote it. Returns true when the file was written.
bool config_save(const char *path, std::string *error = nullptr);
