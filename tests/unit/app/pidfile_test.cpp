/*
 * Checks pid_check against a pid file in a temporary directory. When no other live process is
 * named, it writes the caller's own pid and a newline and returns 0. It returns a live other
 * process's pid as another instance, and 1 when the file cannot be created. A forked child that
 * blocks in pause serves as the live process.
 */
#include "app/pidfile.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

TEST(PidFileTest, PidCheck) {
    TempDir dir;
    std::string path = dir.file("korvane.pid");
    std::string own = std::to_string(getpid()) + "\n";

    EXPECT_EQ(pid_check(path.c_str()), 0u) << "no file yet";
    EXPECT_EQ(read_file(path), own);

    // A live process named in the file: another instance runs.
    pid_t child = fork();
    // The child waits in pause until killed. It leaves by _exit, so it never runs the test
    // framework's exit code.
    if (child == 0) {
        pause();
        _exit(0);
    }
    write_file(path, std::to_string(child) + "\n");
    EXPECT_EQ(pid_check(path.c_str()), static_cast<unsigned>(child));
    kill(child, SIGKILL);
    // Reaping the killed child means its pid names no process anymore when pid_check runs again.
    waitpid(child, nullptr, 0);
    // ...and once it is gone the file is stale and replaced.
    EXPECT_EQ(pid_check(path.c_str()), 0u);
    EXPECT_EQ(read_file(path), own);

    // Stale or hostile contents never signal anything and are replaced.
    for (const char *content : {"", "garbage\n", "0\n", "-1\n", "99999999999\n"}) {
        write_file(path, content);
        EXPECT_EQ(pid_check(path.c_str()), 0u) << content;
        EXPECT_EQ(read_file(path), own) << content;
    }
    write_file(path, own);
    // A file holding the test's own pid counts as stale and is not reported as another instance.
    EXPECT_EQ(pid_check(path.c_str()), 0u) << "our own id is a stale file, not another instance";
}

TEST(PidFileTest, IsNeverWrittenThroughALink) {
    TempDir dir;
    std::string victim = dir.file("victim");
    write_file(victim, "precious");
    std::string path = dir.file("korvane.pid");
    // The pid path is a link to a file whose contents must survive.
    std::filesystem::create_symlink(victim, path);
    EXPECT_EQ(pid_check(path.c_str()), 0u);
    EXPECT_EQ(read_file(victim), "precious");
    // After the check the pid path is no longer a link, and the victim still reads "precious".
    EXPECT_FALSE(std::filesystem::is_symlink(path));

    // A path whose directory does not exist cannot be created, which gives 1.
    EXPECT_EQ(pid_check(dir.file("missing-dir/k.pid").c_str()), 1u) << "cannot be created";
}
