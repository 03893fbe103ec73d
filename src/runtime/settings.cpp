/*
 * Defines the storage for every setting declared in settings.h and gives each its default value.
 * The defaults are set twice over: once by a static object while the program loads, before main
 * runs, and again whenever settings_reset is called (start-up, tests).
 */
#include "runtime/settings.h"

#include <cstring>
#include <initializer_list>

char configfile[kv::SETTING_TEXT];
char sectionfile[kv::SETTING_TEXT];
char logfile[kv::SETTING_TEXT];
char slogfile[kv::SETTING_TEXT];
char elogfile[kv::SETTING_TEXT];
char smfeed[kv::SETTING_TEXT];
char pidfile[kv::SETTING_TEXT];
char plogfile[kv::SETTING_PLOG_TEXT];
char moduledir[kv::SETTING_TEXT];
char pamfile[kv::SETTING_TEXT];
char username[kv::SETTING_TEXT];
char group[kv::SETTING_TEXT];
char proxyhost[kv::SETTING_TEXT];
char krbSrvPrinc[kv::SETTING_TEXT];

int loglevel;
int daemonize;
int LOG_SIZE_LIMIT;
int PROCESS_OLD_LOGS;
int MAXTHREADS;
int THREAD_TIMEOUT;
int CLIENT_POOL_TIMEOUT;
int SND_BUF;
int RCV_BUF;
bool buffers_configured;
bool config_check_only;
int BLOCKSIZE;
int TCP_KEEPIDLE_TIME;
int TCP_KEEPINTVL_TIME;
int TCP_KEEPCNT_COUNTS;
int overload_factor;
int password_cachesize;
int password_cachexpire;
int authflag;
long opt_stack;
long max_opt_stack;
unsigned clientid;

namespace {
// Static initialisation gives the defaults without depending on start-up order.
struct DefaultsAtLoad {
    DefaultsAtLoad() { settings_reset(); }
} defaults_at_load;
} // namespace

void settings_reset() {
    // This list is cleared with SETTING_TEXT bytes each, so only buffers of exactly that size may
    // be added to it; plogfile is larger and is cleared separately.
    for (char *text : {configfile, sectionfile, logfile, slogfile, elogfile, smfeed, pidfile, moduledir,
                       pamfile, username, group, proxyhost, krbSrvPrinc})
        std::memset(text, 0, kv::SETTING_TEXT);
    std::memset(plogfile, 0, sizeof plogfile);
    std::strcpy(plogfile, "/opt/korvane/korvane/logs/performance/performance.log");
    std::strcpy(moduledir, "/opt/korvane/modules/");
    std::strcpy(pamfile, "korvane");

    loglevel = 134217727;
    daemonize = 1;
    LOG_SIZE_LIMIT = 52428800;
    PROCESS_OLD_LOGS = 0;
    // Starts with every slot of the thread table in use.
    MAXTHREADS = kv::THREAD_TABLE_SIZE;
    // Seconds an idle worker waits in process_entry for a hand-over before it exits.
    THREAD_TIMEOUT = 1;
    CLIENT_POOL_TIMEOUT = 1;
    SND_BUF = 8192;
    RCV_BUF = 8192;
    buffers_configured = false;
    config_check_only = false;
    BLOCKSIZE = 8192;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 75;
    TCP_KEEPCNT_COUNTS = 9;
    // With 1, thread_quick_wait gives slot 0 (16384-0)/(16384+0) = 1 second, and every higher slot
    // 0.
    overload_factor = 1;
    password_cachesize = 8111;
    password_cachexpire = 600;
    authflag = 0;
    opt_stack = 0;
    // Stack size in bytes of each worker started by thread_create (1 MiB).
    max_opt_stack = 1048576;
    clientid = 1;
}
