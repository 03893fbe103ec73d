#include "app/sections.h"
#include "runtime/log.h"
#include "net/listeners.h"
#include "pipeline/general.h"
#include "pipeline/registry.h"
#include "runtime/global.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "app/startup.h"
#include "runtime/threads.h"
#include "config_builder.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the start-up hook found when it ran: 0 not run yet, 1 at the right moment, 2 too early or late.
int hook_verdict = 0;

int record_startup_hook(void *a, void *b) {
    bool configured = general_section && general_section->hostname_get() == "hooked.example";
    bool announced = false;
    log_ring->for_each_newest_first([&](const std::string &line) {
        announced = announced || line.find("proxy hostname") != std::string::npos;
    });
    hook_verdict = !a && !b && configured && !announced && net_listen_count() == 0 ? 1 : 2;
    return 0;
}

// Runs `body` in a child process set up to call config() with the shipped files (listening on a port
// of the system's choice, host name "hooked.example", the native log into `log`'s file); returns its
// exit status, -1 when it did not exit.
int run_configured_child(const TempDir &dir, const LogCapture &log, void (*body)()) {
    write_file(dir.file("config.xml"),
               shipped_config({{"<port>8080</port>", "<port>0</port>"},
                               {"<hostname>localhost</hostname>", "<hostname>hooked.example</hostname>"}}));
    pid_t child = fork();
    if (child == 0) {
        settings_reset();
        s_strncpy(configfile, dir.file("config.xml").c_str(), sizeof configfile);
        s_strncpy(sectionfile, source_file("etc/section.xml").c_str(), sizeof sectionfile);
        s_strncpy(logfile, log.path().c_str(), sizeof logfile);
        s_strncpy(plogfile, dir.file("performance.log").c_str(), sizeof plogfile);
        body();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(StartupTest, StartupHooksRunBetweenTheLoadAndTheListeners) {
    TempDir dir;
    LogCapture log;
    int status = run_configured_child(dir, log, [] {
        threads_init();
        hooks.Add(record_startup_hook, hook_kind::startup);
        config();
        _exit(hook_verdict == 1 && net_listen_count() == 1 ? 0 : 10 + hook_verdict);
    });
    EXPECT_EQ(status, 0) << "10: the hook never ran; 12: it ran too early or too late\n" << log.file_text();
}

TEST(StartupTest, AServiceThreadWithoutASlotStopsStartUp) {
    TempDir dir;
    LogCapture capture;
    int status = run_configured_child(dir, capture, [] {
        MAXTHREADS = 4; // the main thread, the signal, cache unlink and client pool threads
        threads_init();
        config();
    });
    std::string log = capture.file_text();
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("error: advice: unable to start the timer thread: the proxy cannot run without it\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" in function config\n"), std::string::npos) << log;
}
