// Process-wide settings: written by the command-line parser before any thread exists,
// read without locks afterwards.
#pragma once

#include <cstddef>

namespace kv {

constexpr const char EDITION[] = "Tessel Edition";
constexpr const char VERSION[] = "NTLM.RC4.3.8.0";
constexpr int RELEASE_BUILD = 20121027;

constexpr std::size_t SETTING_TEXT = 256;
constexpr std::size_t SETTING_PLOG_TEXT = 512;

// Size of the thread table; -t may lower the number of slots in use, never raise it.
constexpr int THREAD_TABLE_SIZE = 16384;

} // namespace kv

extern char configfile[kv::SETTING_TEXT];
extern char sectionfile[kv::SETTING_TEXT];
extern char logfile[kv::SETTING_TEXT];
extern char slogfile[kv::SETTING_TEXT];
extern char elogfile[kv::SETTING_TEXT];
extern char smfeed[kv::SETTING_TEXT];
extern char pidfile[kv::SETTING_TEXT];
extern char plogfile[kv::SETTING_PLOG_TEXT];
extern char moduledir[kv::SETTING_TEXT];
extern char pamfile[kv::SETTING_TEXT];
extern char username[kv::SETTING_TEXT];
extern char group[kv::SETTING_TEXT];
extern char proxyhost[kv::SETTING_TEXT];
extern char krbSrvPrinc[kv::SETTING_TEXT];

extern int loglevel;
extern int daemonize;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
extern int MAXTHREADS;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int SND_BUF;
extern int RCV_BUF;
// True once -b gave the buffer sizes: only then are sockets given fixed buffers. A fixed 8 KiB
// buffer turns off the kernel's autotuning and caps a download at a few MB/s.
extern bool buffers_configured;
// True while the configuration is only being checked (-n): loading must leave the disk as it is
// (a proxy may be running on the same stores).
extern bool config_check_only;
extern int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern long opt_stack;
extern long max_opt_stack;
extern unsigned clientid;

// Puts every setting back to its default; start-up and tests begin from here.
void settings_reset();
