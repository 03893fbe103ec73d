/*
 * Parses the command line into process-wide settings and reports what start-up should do next.
 * options_parse runs getopt over argv and hands compound arguments to small setters (stack,
 * buffers, keep-alive, password cache, listeners), which write globals directly. It returns an
 * OptionsAction: run, check, help, version, or an error after printing the usage. Listeners given
 * with -L collect in a file-level list that options_listeners exposes, and each parse clears that
 * list and the check flag first.
 */
#include "app/options.h"

#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <cerrno>
#include <getopt.h>
#include <string>
#include <vector>

// Smallest worker stack that still holds a log line buffer and the request path's frames.
static constexpr long WORKER_STACK_MIN = 131072;
// 2^30: beyond this, -z would overflow and no system could give it anyway.
static constexpr int WORKER_STACK_MAX_SHIFT = 30;

// Reports the release number compiled into kv::RELEASE_BUILD; both the version line and the help
// header print it through here.
int get_my_release_build() { return kv::RELEASE_BUILD; }

void version_write(std::FILE *out) {
    std::fprintf(out, "%s - VERSION - %s - BUILD - %d\n", kv::EDITION, kv::VERSION, get_my_release_build());
}

// Defaults in this text are read from the current globals as it prints, so an option placed before
// -h on the same command line shows its own value: "-d 5 -h" lists the -d default as 5.
void help_write(std::FILE *out, const char *program) {
    std::fprintf(out, "Korvane filtering and caching proxy server");
    std::fprintf(out, "\n%s", kv::EDITION);
    std::fprintf(out, " - VERSION - %s - BUILD - %d", kv::VERSION, get_my_release_build());
    std::fprintf(out, "\nUsage: %s [options]\n\n", program);
    std::fputs(" -c <file>            : location of config file (required)\n"
               " -s <file>            : location of section file (required)\n"
               " -l <file>            : file to log activity to (native log)\n"
               " -a <file>            : alternate format log file (access log)\n"
               " -e <file>            : alternate format log file (extended log)\n"
               " -H <hostname>        : proxy's hostname (overrides configuration file)\n"
               " -L <ip:port>         : specify address and port to listen on\n"
               " -n                   : check config.xml and section.xml, print every problem and exit "
               "(status 0: fit to start, 1: not)\n"
               " -m <dir>             : module directory\n"
               " -p <file>            : PID file\n"
               " -u <username>        : run as alternate user\n"
               " -g <groupname>       : run in alternate group\n",
               out);
    std::fprintf(out, " -x <pam>             : set the file containing PAM directives (default: %s) \n", "korvane");
    std::fprintf(out, " -P <size:age>        : set the maximum size and age of the password_cache (default: %d:%d)\n",
                 8111, 600);
    std::fprintf(out,
                 " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: %d)\n",
                 kv::THREAD_TABLE_SIZE);
    std::fprintf(out,
                 " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets the stack "
                 "size to %d) \n",
                 1048576);
    std::fprintf(out,
                 " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another connection "
                 "(default: %d)\n",
                 THREAD_TIMEOUT);
    std::fprintf(out,
                 " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be presumed "
                 "available (default: %d)\n",
                 CLIENT_POOL_TIMEOUT);
    std::fprintf(out, " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: %d:%d)\n",
                 SND_BUF, RCV_BUF);
    std::fprintf(out,
                 " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters "
                 "(default: %d:%d:%d)\n",
                 TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    std::fprintf(out, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    std::fputs(" -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n"
               " -j <process_old_logs>: specify action to take when log file size exceeds log_size_limit (default: 0)\n"
               " Add any of the following to specify action to take when log file size exceeds log_size_limit:\n"
               " 0 = Delete old log files\n"
               " 1 = Compress old log files using gzip\n"
               " 2 = Do nothing, leave old log files, as they are\n"
               " -f                   : don't daemonize (log written to stdout)\n"
               " -h                   : show this help, message and exit \n"
               " -v                   : show korvane version, and exit \n",
               out);
    std::fprintf(out, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    std::fputs(" Add any of the following to specify logging detail:\n", out);
    // Only categories that carry a help name are listed, each with the bit value to add into the
    // -d level.
    for (std::size_t i = 0; i < LOG_CATEGORY_COUNT; i++)
        if (LOG_CATEGORIES[i].help_name)
            std::fprintf(out, " %9d = %s\n", LOG_CATEGORIES[i].bit, LOG_CATEGORIES[i].help_name);
}

void show_help(char **argv) { help_write(stderr, argv[0]); }

// Both are reset at the start of every options_parse, so a second parse never keeps the listeners
// or the -n of the first.
static std::vector<ListenOption> listen_options;
static bool check_requested = false;

const std::vector<ListenOption> &options_listeners() { return listen_options; }

// "ip:port", ":port" or "port"; the address must be dotted IPv4 (empty: all addresses).
static bool add_listener(const char *arg) {
    const char *colon = std::strrchr(arg, ':');
    std::string address = colon ? std::string(arg, static_cast<std::size_t>(colon - arg)) : std::string();
    const char *digits = colon ? colon + 1 : arg;
    char *end = nullptr;
    errno = 0;
    long port = std::strtol(digits, &end, 10);
    struct in_addr parsed{};
    if (!*digits || *end || errno || port < 1 || port > 65535 ||
        (!address.empty() && inet_pton(AF_INET, address.c_str(), &parsed) != 1))
        return false;
    listen_options.push_back({address, static_cast<int>(port)});
    return true;
}

// One line saying what is wrong, then the usage: the caller exits with status 2.
static OptionsAction usage_error(char **argv, const std::string &what) {
    // The message names the program and the offending word, and the full usage follows it on
    // stderr.
    std::fprintf(stderr, "%s: %s\n", argv[0], what.c_str());
    show_help(argv);
    return OptionsAction::usage_error;
}

static std::string option_text(int option) { return std::string("-") + static_cast<char>(option); }

// Splits "a:b:c" into at most `n` parts; a missing part is empty.
static void split_colon(const char *arg, char parts[][32], int n) {
    // Every part starts empty, so unused ones read as missing. With n of 3, "10:20" yields "10",
    // "20" and "", and "1:2:3:4" yields "1", "2" and "3", with the rest dropped. The size handed
    // to the copy is the part's length plus its terminator, capped at the 32-byte part.
    for (int i = 0; i < n; i++)
        parts[i][0] = '\0';
    for (int i = 0; i < n && arg; i++) {
        const char *colon = std::strchr(arg, ':');
        std::size_t len = colon ? static_cast<std::size_t>(colon - arg) : std::strlen(arg);
        s_strncpy(parts[i], arg, len + 1 < 32 ? len + 1 : 32);
        arg = colon ? colon + 1 : nullptr;
    }
}

static void set_stack(const char *arg) {
    if (arg) {
        // -z takes a power of two: 20 gives 1 << 20, 1048576 bytes, and shifts above 30 are held
        // at 30. Zero, a negative or a non-number (which atoi reads as 0) sets opt_stack to 1, and
        // max_opt_stack then raises that to WORKER_STACK_MIN. Called with null, this only
        // recomputes max_opt_stack from the current opt_stack.
        int shift = std::atoi(arg);
        opt_stack = shift <= 0 ? 1 : 1L << (shift > WORKER_STACK_MAX_SHIFT ? WORKER_STACK_MAX_SHIFT : shift);
    }
    max_opt_stack = opt_stack < WORKER_STACK_MIN ? WORKER_STACK_MIN : opt_stack;
}

static void set_buffers(const char *arg) {
    // Marked as configured even when neither part is usable. For -b 16384:4096, SND_BUF becomes
    // 16384, RCV_BUF 4096 and BLOCKSIZE 16384, the larger of the two. BLOCKSIZE keeps its value
    // unless one buffer exceeds 8192.
    buffers_configured = true;
    char parts[2][32];
    split_colon(arg, parts, 2);
    // A size below 1 would make every socket read fail: such a part keeps the current value.
    if (parts[0][0] && std::atoi(parts[0]) > 0)
        SND_BUF = std::atoi(parts[0]);
    if (parts[1][0] && std::atoi(parts[1]) > 0)
        RCV_BUF = std::atoi(parts[1]);
    if (RCV_BUF > 8192 || SND_BUF > 8192)
        BLOCKSIZE = RCV_BUF > SND_BUF ? RCV_BUF : SND_BUF;
}

static void set_keepalive(const char *arg) {
    char parts[3][32];
    split_colon(arg, parts, 3);
    // Each part that is present replaces its setting as atoi reads it, so "::5" changes only the
    // probe count, and a non-number sets 0.
    int *targets[] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
    for (int i = 0; i < 3; i++)
        if (parts[i][0])
            *targets[i] = std::atoi(parts[i]);
}

// Returns false when the argument has no ':', or asks for expiry in a cache without buckets.
static bool set_password_cache(const char *arg) {
    const char *colon = std::strchr(arg, ':');
    if (!colon)
        return false;
    // With "0:0", or with non-numbers (which atoi reads as 0), the stored size and expiry stay as
    // they are and authflag becomes 1. "100:600" stores both values and clears authflag, while
    // "0:600" fails.
    int size = std::atoi(arg);
    int age = std::atoi(colon + 1);
    if (age > 0 && size < 1)
        return false;
    if (age > 0 || size > 0) {
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    } else {
        authflag = 1;
    }
    return true;
}

static void set_moduledir(const char *arg) {
    // Guarantees a trailing '/': "/opt/mods" becomes "/opt/mods/", and an empty argument becomes
    // "/".
    s_strncpy(moduledir, arg, sizeof moduledir);
    std::size_t len = std::strlen(moduledir);
    if (len == 0 || moduledir[len - 1] != '/')
        s_strncat(moduledir, "/", sizeof moduledir);
}

OptionsAction options_parse(int argc, char **argv) {
    optind = 0; // full reset: the parser may run more than once (tests)
    opterr = 0;
    listen_options.clear();
    check_requested = false;
    int opt;
    // The leading ':' makes getopt return ':' for an option missing its argument and '?' for an
    // unknown one, putting the option itself in optopt. With opterr at 0, getopt prints nothing of
    // its own, so both cases are reported below through usage_error.
    while ((opt = getopt(argc, argv, ":hfvnc:s:l:a:e:H:L:M:S:E:I:m:p:u:g:x:P:t:z:T:C:b:k:o:J:j:d:r:K:")) != -1) {
        const char *arg = optarg;
        switch (opt) {
        case 'c': s_strncpy(configfile, arg, sizeof configfile); break;
        case 's': s_strncpy(sectionfile, arg, sizeof sectionfile); break;
        case 'l':
            s_strncpy(logfile, arg, sizeof logfile);
            s_strncpy(smfeed, slogfile, sizeof smfeed);
            s_strncat(smfeed, ".smfeed", sizeof smfeed);
            break;
        case 'a': s_strncpy(slogfile, arg, sizeof slogfile); break;
        case 'e': s_strncpy(elogfile, arg, sizeof elogfile); break;
        case 'H': s_strncpy(proxyhost, arg, sizeof proxyhost); break;
        case 'm': set_moduledir(arg); break;
        case 'p': s_strncpy(pidfile, arg, sizeof pidfile); break;
        case 'u': s_strncpy(username, arg, sizeof username); break;
        case 'g': s_strncpy(group, arg, sizeof group); break;
        case 'x': s_strncpy(pamfile, arg, sizeof pamfile); break;
        case 'K': s_strncpy(krbSrvPrinc, arg, sizeof krbSrvPrinc); break;
        case 'r': s_strncpy(plogfile, arg, sizeof plogfile); break;
        case 'P':
            // A rejected -P prints the usage and ends the parse with help_error, without the
            // one-line message that the other argument errors print first.
            if (!set_password_cache(arg)) {
                show_help(argv);
                return OptionsAction::help_error;
            }
            break;
        // A count above kv::THREAD_TABLE_SIZE is ignored and MAXTHREADS keeps its value; zero,
        // negatives and non-numbers become 1.
        case 't': {
            int n = std::atoi(arg);
            // The keep-alive wait divides by MAXTHREADS and slot 0 belongs to the main thread.
            if (n <= kv::THREAD_TABLE_SIZE)
                MAXTHREADS = n < 1 ? 1 : n;
            break;
        }
        case 'z': set_stack(arg); break;
        // These numeric options take atoi's reading unchecked, so a non-number sets 0.
        case 'T': THREAD_TIMEOUT = std::atoi(arg); break;
        case 'C': CLIENT_POOL_TIMEOUT = std::atoi(arg); break;
        case 'b': set_buffers(arg); break;
        case 'k': set_keepalive(arg); break;
        case 'o': overload_factor = std::atoi(arg); break;
        case 'J': LOG_SIZE_LIMIT = std::atoi(arg); break;
        case 'j': PROCESS_OLD_LOGS = std::atoi(arg); break;
        case 'd': loglevel = std::atoi(arg); break;
        case 'f': daemonize = 0; break;
        case 'n': check_requested = true; break;
        case 'L':
            if (!add_listener(arg))
                return usage_error(argv, "not an address and port: -L " + std::string(arg));
            break;
        // -h and -v return at once, so options after them are never read, while those before them
        // have already taken effect.
        case 'h': show_help(argv); return OptionsAction::help;
        case 'v': version_write(stdout); return OptionsAction::version;
        // Only -z may be given without its argument: then opt_stack is kept and only max_opt_stack
        // is recomputed.
        case ':':
            if (optopt != 'z')
                return usage_error(argv, "option needs an argument: " + option_text(optopt));
            set_stack(nullptr);
            break;
        // The option string declares these four with arguments, so getopt consumes the word after
        // each one, and that word never trips the check for stray arguments below.
        case 'M':
        case 'S':
        case 'E':
        case 'I': break; // accepted for old command lines; nothing reads them
        default:
            // An option that silently does nothing would be a typo reported as success.
            return usage_error(argv, "unknown option " + option_text(optopt));
        }
    }
    // Arguments that are not options (a forgotten "-") would be ignored in the same way.
    if (optind < argc)
        return usage_error(argv, "not an option: " + std::string(argv[optind]));
    // A -n anywhere on the command line turns a successful parse into OptionsAction::check instead
    // of run.
    return check_requested ? OptionsAction::check : OptionsAction::run;
}
