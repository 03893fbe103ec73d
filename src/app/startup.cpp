#include "app/startup.h"

#include "app/configurl.h"
#include "app/options.h"
#include "app/pidfile.h"
#include "app/sections.h"
#include "app/signals.h"
#include "admin/diagpages.h"
#include "admin/interface.h"
#include "auth/access.h"
#include "auth/negotiate.h"
#include "auth/passwordcache.h"
#include "auth/scramble.h"
#include "cache/cache.h"
#include "config/configfile.h"
#include "config/section.h"
#include "config/xml.h"
#include "filters/sitemarks.h"
#include "filters/urlblacklist.h"
#include "runtime/log.h"
#include "logging/logentry.h"
#include "runtime/logrotate.h"
#include "logging/performance.h"
#include "logging/stats.h"
#include "net/clientpool.h"
#include "net/descriptors.h"
#include "net/dns.h"
#include "net/listeners.h"
#include "net/networksection.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/forward.h"
#include "proxy/worker.h"
#include "pipeline/general.h"
#include "pipeline/registry.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "runtime/stop.h"
#include "runtime/threads.h"
#include "runtime/timers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <string>
#include <pwd.h>
#include <cstddef>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

static constexpr const char kModule[] = "src/main";

// ---- privileges --------------------------------------------------------------------------------

// Stores a group's (or user's) name, or its number when it has none, into a setting buffer.
static void store_group_name(gid_t gid) {
    struct group *gr = getgrgid(gid);
    if (gr)
        s_strncpy(group, gr->gr_name, sizeof group);
    else
        std::snprintf(group, sizeof group, "%u", static_cast<unsigned>(gid));
}

[[noreturn]] static void fail(const char *message) {
    std::fputs(message, stderr);
    std::exit(1);
}

[[noreturn]] static void fail_errno(const char *call) {
    std::perror(call);
    std::exit(1);
}

void fix_gid() {
    gid_t gid;
    if (group[0]) {
        struct group *gr = getgrnam(group);
        if (!gr)
            fail("getgrnam: unknown group\n");
        gid = gr->gr_gid;
    } else if (username[0]) {
        // A user switch without a group takes the user's own group: keeping gid 0 would leave the
        // process with root's group rights.
        struct passwd *pw = getpwnam(username);
        if (!pw)
            fail("getpwnam: unknown user\n");
        gid = pw->pw_gid;
        store_group_name(gid);
    } else {
        store_group_name(getgid());
        return;
    }
    // Root also sheds its supplementary groups, or they would outlive the switch.
    if (geteuid() == 0) {
        if (username[0] ? initgroups(username, gid) != 0 : setgroups(1, &gid) != 0)
            fail_errno(username[0] ? "initgroups" : "setgroups");
    }
    if (setgid(gid) != 0)
        fail_errno("setgid");
}

void fix_uid() {
    if (!username[0]) {
        struct passwd *pw = getpwuid(getuid());
        if (pw)
            s_strncpy(username, pw->pw_name, sizeof username);
        else
            std::snprintf(username, sizeof username, "%u", static_cast<unsigned>(getuid()));
        return;
    }
    struct passwd *pw = getpwnam(username);
    if (!pw)
        fail("getpwnam: unknown user\n");
    if (setuid(pw->pw_uid) != 0)
        fail_errno("setuid");
    if (pw->pw_uid != 0 && setuid(0) == 0)
        fail("setuid: root privileges could be regained\n");
}

// ---- the thread table's floor ------------------------------------------------------------------

// Slots config() fills before anything is served: the main thread and the signal, cache unlink,
// client pool, timer, performance log, ICP and category dump threads.
static constexpr int SERVICE_SLOTS = 8;
// A -t below this would leave the service threads or the first two workers without a slot.
static constexpr int MAXTHREADS_FLOOR = SERVICE_SLOTS + 2;
// MAXTHREADS as -t left it when it was raised (logged once the log exists), else 0.
static int maxthreads_raised_from = 0;

static void maxthreads_floor_apply() {
    if (MAXTHREADS >= MAXTHREADS_FLOOR)
        return;
    maxthreads_raised_from = MAXTHREADS;
    MAXTHREADS = MAXTHREADS_FLOOR;
}

// Stops start-up when a service thread the proxy cannot run without did not start (slot -1).
static void service_thread_require(int slot, const char *name) {
    if (slot >= 0)
        return;
    putlog(LOG_ERROR, "unable to start the %s thread: the proxy cannot run without it", name);
    fatal_assertion(kModule, __LINE__, "config");
}

// ---- the configuration files ---------------------------------------------------------------------

// Parses section.xml; false with the problem (file:line:column) added to `problems`.
static bool schema_load_report(std::vector<ConfigProblem> *problems) {
    std::string error;
    long offset = -1;
    if (schema_load_file(sectionfile, &error, &offset))
        return true;
    TextPlace place = offset >= 0 ? file_place(sectionfile, offset) : TextPlace{};
    problems->push_back({true, sectionfile, place.line, place.column, "the file does not parse: " + error});
    return false;
}

// What the values would make of a start beyond the files themselves: no listener at all.
static void listeners_report(std::vector<ConfigProblem> *problems) {
    if (!options_listeners().empty())
        return;
    for (const Listen &l : network_section->listens_get())
        if (l.enabled && l.port != -1)
            return;
    problems->push_back({true, configfile, 0, 0,
                         "section network: no enabled listening entry with a port (and no -L): the proxy would "
                         "accept nothing"});
}

// -n: loads both files as a start would, without opening anything, and prints every problem on
// standard error. Exit status 0 when the files are fit to start, 1 otherwise.
static int config_check() {
    config_check_only = true;
    // The check writes no log of its own: a running proxy may own the files it names.
    logfile[0] = '\0';
    daemonize = 1;
    global = new GLOBAL_T;
    log_ring = global->logbuffer = new LOGBUFFER(1000);
    performance_log_create();
    std::vector<ConfigProblem> problems;
    bool fit = schema_load_report(&problems);
    if (fit) {
        sections_create();
        fit = config_load_report(3, configfile, &problems) == 1;
        if (fit)
            listeners_report(&problems);
    }
    int errors = 0;
    for (const ConfigProblem &p : problems) {
        std::fprintf(stderr, "%s\n", config_problem_line(p).c_str());
        errors += p.error;
    }
    if (errors == 0)
        std::fprintf(stderr, "%s, %s: fit to start (%zu warning%s)\n", configfile, sectionfile, problems.size(),
                     problems.size() == 1 ? "" : "s");
    return errors == 0 ? 0 : 1;
}

// Start-up stops on a configuration it cannot load, with the same located messages as -n, on
// standard error and in the log.
static void config_load_required() {
    if (!configfile[0])
        return;
    if (std::strchr(configfile, ':') && config_load(3, configfile) == 0) {
        std::fprintf(stderr, "%s: unable to load the configuration\n", configfile);
        putlog(LOG_ERROR, "%s: unable to load the configuration", configfile);
        process_stop(1);
    }
    if (std::strchr(configfile, ':'))
        return;
    std::vector<ConfigProblem> problems;
    bool loaded = config_load_report(3, configfile, &problems) == 1;
    for (const ConfigProblem &p : problems) {
        std::string line = config_problem_line(p);
        putlog(p.error ? LOG_ERROR : LOG_WARNING, "%s", line.c_str());
        if (!loaded && p.error)
            std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (!loaded)
        process_stop(1); // no proxy without its configuration
}

// ---- listeners and readiness ---------------------------------------------------------------------

// A proxy without a single listener serves nothing: it stops, saying on one line of standard error
// (what a service manager shows) which addresses failed and why.
static void listeners_open() {
    network_section->check();
    for (const ListenOption &l : options_listeners())
        net_listen(l.port, l.address.c_str());
    if (net_listen_count() > 0)
        return;
    std::string line = "no listener could be opened";
    std::vector<ListenFailure> failures = net_listen_failures();
    if (failures.empty())
        line += ": the network section has no enabled listening entry with a port, and no -L was given";
    for (std::size_t i = 0; i < failures.size(); i++)
        line += (i ? "; " : ": ") + failures[i].address + ":" + std::to_string(failures[i].port) + " (" +
                failures[i].reason + ")";
    std::fprintf(stderr, "korvane: %s\n", line.c_str());
    putlog(LOG_ERROR | LOG_NETWORK, "%s", line.c_str());
    process_stop(1);
}

// Tells a service manager that start-up is over and the listeners accept: the READY=1 datagram of
// its notification protocol, to the socket named by $NOTIFY_SOCKET (a path, or "@" for the abstract
// name space). Without the variable there is no one to tell.
// The write end of the pipe the launcher of a daemon waits on; -1 in the foreground.
static int launcher_fd = -1;

// The daemon is up: its launcher may return 0, and standard error (kept until now so that what
// stops a start reaches the terminal) goes to /dev/null like the rest.
static void launcher_release() {
    if (launcher_fd < 0)
        return;
    ssize_t n;
    do
        n = write(launcher_fd, "R", 1);
    while (n < 0 && errno == EINTR);
    close(launcher_fd);
    launcher_fd = -1;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
}

static void notify_ready() {
    launcher_release();
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@'))
        return;
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t len = std::strlen(path);
    if (len >= sizeof address.sun_path) {
        putlog(LOG_ERROR, "NOTIFY_SOCKET is too long: the service manager is not told that the proxy is ready");
        return;
    }
    std::memcpy(address.sun_path, path, len);
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    char message[64];
    int n = std::snprintf(message, sizeof message, "READY=1\nMAINPID=%d\n", static_cast<int>(getpid()));
    // Non-blocking: a manager that does not read must not hold up the accept loop.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool sent = fd >= 0 && sendto(fd, message, static_cast<std::size_t>(n), MSG_NOSIGNAL,
                                  reinterpret_cast<struct sockaddr *>(&address),
                                  static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len)) == n;
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (!sent)
        putlog(LOG_ERROR, "[system: sendto:%d:%s], in %s, unable to tell the service manager that the proxy is ready",
               err, strerror(err), "notify_ready");
}

// ---- config() ----------------------------------------------------------------------------------

static void log_resource_limits() {
    static const int resources[] = {RLIMIT_AS,      RLIMIT_CORE,  RLIMIT_CPU,   RLIMIT_DATA,
                                    RLIMIT_FSIZE,   RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                                    RLIMIT_RSS,     RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit{};
        if (getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) {
            int err = errno;
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", err,
                   strerror(err), "config");
        }
    }
}

// What the orderly stop does, in order. First of all in config(): a PID file already exists, and
// any later step may stop the process.
static void stop_steps_register() {
    static constexpr stop_step_fn steps[] = {net_listen_closeall, cache_graceful_exit, sitemarks_dump,
                                             pidfile_remove};
    for (stop_step_fn step : steps)
        if (!stop_step_add(step))
            fatal_assertion(kModule, __LINE__, "config");
}

// Out of descriptors, the idle client and server connections give theirs back.
static void idle_pools_release() {
    if (global && global->clientpool)
        global->clientpool->Clean();
    if (global && global->serverpool)
        global->serverpool->Clean(true);
}

void config() {
    stop_steps_register();
    global = new (std::nothrow) GLOBAL_T;
    LOGBUFFER *ring = global ? new (std::nothrow) LOGBUFFER(1000) : nullptr;
    if (!ring)
        fatal_assertion(kModule, __LINE__, "config");
    global->logbuffer = ring;
    log_ring = ring;
    if (maxthreads_raised_from != 0)
        putlog(LOG_WARNING,
               "MAXTHREADS %d leaves no room for the service threads and two workers: raised to %d",
               maxthreads_raised_from, MAXTHREADS);

    gmtoffset = gmtoffset_compute();
    create_feedlog();
    global->clientpool = new ClientPool;
    global->serverpool = new ServerPool;
    global->serverpool->set_limits([] {
        return general_section ? ServerPoolLimits{general_section->poolsize_get(), general_section->pooltimeout_get()}
                               : ServerPoolLimits{};
    });
    fd_release_set(idle_pools_release);
    dnscache_init();
    global->timers = timers_init();
    fd_limit_raise();
    log_resource_limits();

    std::vector<ConfigProblem> schema_problems;
    if (!schema_load_report(&schema_problems)) {
        const ConfigProblem &p = schema_problems.front();
        std::fprintf(stderr, "%s\n", config_problem_line(p).c_str());
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", p.text.c_str());
        putlog(LOG_WARNING, "Please correct errors in section.xml: %s", config_problem_line(p).c_str());
        std::exit(1);
    }

    if (!logrotate_step_add(access_logs_rotate))
        fatal_assertion(kModule, __LINE__, "config");
    performance_log_create(); // sections' constructors may already feed it
    sections_create();

    globalstats_init();
    password_cache_start();
    interface_init(); // the interface's token key, before anything is served
    diag_pages_install();
    service_thread_require(signal_setup(), "signal");
    net_init();

    // Before the configuration is loaded: the sections unscramble their stored passwords in update().
    scramble_init(configfile);
    config_url_loader_set(config_url_load);
    config_load_required();
    sections_started_mark();
    // The start-up hooks see the loaded configuration and run before anything can be served.
    hooks.Execute(hook_kind::startup, nullptr, nullptr);
    // Kerberos is optional: without acceptor credentials Negotiate goes to the authentication
    // service alone (or is not offered).
    bool negotiate = access_section && access_section->rules_get()->ntlm;
    if (setup_gss_service_name(negotiate) != 0)
        putlog(negotiate ? LOG_ERROR | LOG_SECURITY : LOG_DEBUG | LOG_SECURITY, "GSS_API: Acquire Credentials failed");
    access_negotiate_warn();
    ssl_client_init(network_section->cafile_get().c_str());
    threads_set_worker_body(worker_serve);
    net_record_hooks_set({connection_new, connection_free});

    putlog(LOG_NETWORK, "proxy hostname: %s", proxyhost[0] ? proxyhost : general_section->hostname_get().c_str());
    listeners_open();
    // After the listeners: a long list must not hold up the ports (connections wait in the backlog
    // until the accept loop starts).
    urlbl_section->load();

    timers_add(global->timers, 60, TIMER_REPEAT, dnscache_clean, nullptr);
    // The server pool's cleaning: a short job, so the timer thread runs it rather than a thread of
    // its own.
    timers_add(global->timers, SERVERPOOL_CLEAN_INTERVAL, TIMER_REPEAT,
               [](void *) { global->serverpool->Clean(false); }, nullptr);
    if (PROCESS_OLD_LOGS == 1)
        timers_add(global->timers, 60, TIMER_REPEAT, [](void *) { zip_files(); }, nullptr);

    service_thread_require(thread_create_internal(cache_unlink_thread, nullptr), "cache unlink");
    service_thread_require(thread_create_internal(clientpool_thread, nullptr), "client pool");
    service_thread_require(thread_create_internal(timer_thread, nullptr), "timer");
    service_thread_require(thread_create_internal(performance_check, nullptr), "performance log");
    service_thread_require(thread_create_internal(icp_thread, nullptr), "ICP");
    service_thread_require(thread_create_internal(sitemarks_cachedump, nullptr), "Sitemarks");

    putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
}

void mainloop() {
    config();
    notify_ready();
    for (;;) {
        CONNECTION_T *connection = net_accept(-1);
        if (!connection)
            continue;
        connection->client_id = clientid;
        if (clientid == 4294967295u) {
            connection->client_id = 1;
            clientid = 2;
        } else {
            clientid++;
        }
        global->clientpool->Add(connection);
    }
}

// ---- main --------------------------------------------------------------------------------------

// The daemon works from "/": file settings given relative to the starting directory are made
// absolute first, or they would silently point elsewhere.
static void make_paths_absolute() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return;
    struct Setting {
        char *text;
        std::size_t size;
    } settings[] = {{configfile, sizeof configfile}, {sectionfile, sizeof sectionfile},
                    {logfile, sizeof logfile},       {slogfile, sizeof slogfile},
                    {elogfile, sizeof elogfile},     {smfeed, sizeof smfeed},
                    {pidfile, sizeof pidfile},       {plogfile, sizeof plogfile}};
    for (Setting &s : settings) {
        if (!s.text[0] || s.text[0] == '/')
            continue;
        std::string absolute = std::string(cwd) + "/" + s.text;
        if (absolute.size() < s.size)
            s_strncpy(s.text, absolute.c_str(), s.size);
    }
}

// How long a launcher waits for its daemon: a cache rebuilt from a large journal or long blacklists
// may take minutes, but a daemon that never answers must not hold the shell (or a script) forever.
static constexpr int LAUNCHER_WAIT_SECONDS = 600;

// The launcher's side: returns the status `korvane` exits with. The daemon writes one byte once it
// serves; it dies (closing the pipe) when its start fails, after saying why on standard error.
static int launcher_wait(int fd) {
    struct pollfd p{fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&p, 1, LAUNCHER_WAIT_SECONDS * 1000);
    while (ready < 0 && errno == EINTR);
    char byte = 0;
    ssize_t n = ready > 0 ? read(fd, &byte, 1) : 0;
    if (n == 1)
        return 0;
    if (ready == 0)
        std::fprintf(stderr, "korvane: the proxy is still starting after %d seconds; see %s\n",
                     LAUNCHER_WAIT_SECONDS, logfile[0] ? logfile : "its log");
    else
        std::fprintf(stderr, "korvane: the proxy stopped during start-up; see %s\n",
                     logfile[0] ? logfile : "its log");
    return 1;
}

static void daemon_start() {
    make_paths_absolute();
    int launcher[2];
    if (pipe2(launcher, O_CLOEXEC) != 0)
        fail("failed to fork daemon: no pipe\n");
    // Kept clear of descriptors 0 to 2, which are pointed at /dev/null below.
    for (int &end : launcher)
        if (end <= 2) {
            int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
            close(end);
            end = moved;
        }
    pid_t pid = fork();
    if (pid < 0)
        fail("failed to fork daemon: first fork failed\n");
    if (pid > 0) {
        close(launcher[1]);
        std::exit(launcher_wait(launcher[0]));
    }
    close(launcher[0]);
    launcher_fd = launcher[1];
    if (chdir("/") != 0) {
        // "/" always exists; nothing useful to do if it cannot be entered
    }
    setsid();
    umask(0);
    // Descriptors 0 and 1 point at /dev/null, so that nothing later opened takes their numbers and
    // receives stray output; 2 follows once the proxy serves.
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 1; fd++) {
        if (null >= 0)
            dup2(null, fd);
        else
            close(fd);
    }
    if (null > 2)
        close(null);
    pid = fork();
    if (pid < 0)
        fail("failed to fork daemon: second fork failed\n");
    if (pid > 0)
        std::_Exit(0);
    umask(022);
    fix_gid();
    fix_uid();
    if (pidfile[0]) {
        unsigned running = pid_check(pidfile);
        if (running == 1)
            std::fprintf(stderr, "korvane: cannot write the PID file %s\n", pidfile);
        else if (running != 0)
            std::fprintf(stderr, "korvane: already running as process %u (PID file %s)\n", running, pidfile);
        if (running != 0)
            std::exit(1);
    }
    umask(027);
}

int korvane_main(int argc, char **argv) {
    std::set_new_handler(out_of_memory);
    std::srand(static_cast<unsigned>(std::time(nullptr) + getpid()));
    // Before any thread exists, so that every thread inherits the mask.
    signal_block();

    if (argc <= 1) {
        show_help(argv);
        return 0;
    }
    OptionsAction action = options_parse(argc, argv);
    switch (action) {
    case OptionsAction::run: break;
    case OptionsAction::help: return 0;
    case OptionsAction::version: return 0;
    case OptionsAction::help_error: return 1;
    case OptionsAction::usage_error: return 2;
    case OptionsAction::check: break;
    }

    maxthreads_floor_apply();
    threads_init();

    // Process listings should not show the options (paths, user names).
    for (int i = argc - 1; i > 0; i--)
        std::memset(argv[i], 0, std::strlen(argv[i]));

    struct stat st{};
    if (!configfile[0])
        fail("config file option missing\n");
    if (stat(configfile, &st) != 0) {
        std::fprintf(stderr, "couldn't stat %s\n", configfile);
        return 1;
    }
    if (!sectionfile[0])
        fail("section file option missing\n");
    if (stat(sectionfile, &st) != 0) {
        std::fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return 1;
    }

    if (action == OptionsAction::check)
        return config_check();

    if (daemonize != 1) {
        fix_gid();
        fix_uid();
        umask(027);
    } else {
        daemon_start();
    }
    mainloop();
}
