// The command line: options into process-wide settings, the help and the version line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum class OptionsAction {
    run,        // go on with start-up
    help,       // help printed (-h): exit status 0
    help_error, // help printed for a malformed option (-P without ':'): exit status 1
    version,    // version line printed (-v): exit status 0
    usage_error, // unknown option, missing argument or malformed -L: usage printed, exit status 2
    check,       // -n: check the configuration files and exit
};

// A listener asked for with -L, beside those of the network section.
struct ListenOption {
    std::string address; // dotted IPv4; empty for all addresses
    int port;
};
// The -L options of the last options_parse, in order.
const std::vector<ListenOption> &options_listeners();

// Applies the options in order (the last one wins). Unknown options are refused (usage_error);
// out-of-range values are clamped to working ones. Prints the help or version where the options ask for it.
OptionsAction options_parse(int argc, char **argv);

void show_help(char **argv);
// Writes the help to `out` (standard error for show_help).
void help_write(std::FILE *out, const char *program);
// "Tessel Edition - VERSION - NTLM.RC4.3.8.0 - BUILD - 20121027"
void version_write(std::FILE *out);
int get_my_release_build();
