// The command line: options into process-wide settings, the help and the version line.
#pragma once

#include <cstdio>

enum class OptionsAction {
    run,        // go on with start-up
    help,       // help printed (-h): exit status 0
    help_error, // help printed for a malformed option (-P without ':'): exit status 1
    version,    // version line printed (-v): exit status 0
};

// Applies the options in order (the last one wins). Unknown options are ignored; out-of-range
// values are clamped to working ones. Prints the help or version where the options ask for it.
OptionsAction options_parse(int argc, char **argv);

void show_help(char **argv);
// Writes the help to `out` (standard error for show_help).
void help_write(std::FILE *out, const char *program);
// "Tessel Edition - VERSION - NTLM.RC4.3.8.0 - BUILD - 20121027"
void version_write(std::FILE *out);
int get_my_release_build();
