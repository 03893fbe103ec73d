/*
 * Checks the command-line parser and the help text. The parse helper resets every setting first,
 * so each call sees only its own arguments. It then passes the argument vector to options_parse
 * and returns the chosen action, and the tests read the global settings it set. help_text captures
 * help_write's output through an in-memory stream.
 */
#include "app/options.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the parser over "korvane <args...>" from fresh defaults.
OptionsAction parse(std::vector<std::string> args) {
    settings_reset();
    // The program name goes first, as argv[0] in a real start.
    args.insert(args.begin(), "korvane");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The vector ends with a null pointer as main's argv does, while the count excludes it.
    argv.push_back(nullptr);
    return options_parse(static_cast<int>(args.size()), argv.data());
}

std::string help_text() {
    char *buffer = nullptr;
    std::size_t size = 0;
    // The buffer and size are valid only after fclose, so the string is built after it, and the
    // buffer is freed by the caller.
    std::FILE *out = open_memstream(&buffer, &size);
    help_write(out, "korvane");
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

} // namespace

TEST(OptionsTest, FilesAndTexts) {
    // Both -L options are kept, in order. The second is a bare port, and there is no -f, so
    // daemonize is 1.
    ASSERT_EQ(parse({"-c", "/etc/c.xml", "-s", "/etc/s.xml", "-p", "/run/k.pid", "-u", "proxy", "-g", "proxy",
                     "-x", "pamsvc", "-H", "proxy.example", "-L", "1.2.3.4:80", "-M", "x", "-r", "/tmp/p.log", "-L", "3128"}),
              OptionsAction::run);
    ASSERT_EQ(options_listeners().size(), 2u);
    EXPECT_EQ(options_listeners()[0].address, "1.2.3.4");
    EXPECT_EQ(options_listeners()[0].port, 80);
    EXPECT_EQ(options_listeners()[1].address, "") << "a port alone listens on all addresses";
    EXPECT_EQ(options_listeners()[1].port, 3128);
    EXPECT_STREQ(configfile, "/etc/c.xml");
    EXPECT_STREQ(sectionfile, "/etc/s.xml");
    EXPECT_STREQ(pidfile, "/run/k.pid");
    EXPECT_STREQ(username, "proxy");
    EXPECT_STREQ(group, "proxy");
    EXPECT_STREQ(pamfile, "pamsvc");
    EXPECT_STREQ(proxyhost, "proxy.example");
    EXPECT_STREQ(plogfile, "/tmp/p.log");
    EXPECT_EQ(daemonize, 1);
    // Repeating -c keeps the last file, and -f turns daemonizing off.
    parse({"-c", "a", "-c", "b", "-f"});
    EXPECT_STREQ(configfile, "b") << "the last option wins";
    EXPECT_EQ(daemonize, 0);
}

TEST(OptionsTest, MistakesAreRefusedAndTheCheckIsAsked) {
    // Refused are: an unknown option, a missing argument, an address without a port, a host name,
    // port 0, trailing junk after the port, and a non-option word.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-Q"}, {"-c"}, {"-L", "1.2.3.4"}, {"-L", "host:80"}, {"-L", ":0"}, {"-L", "1.2.3.4:80x"}, {"stray"}})
        EXPECT_EQ(parse(args), OptionsAction::usage_error) << args[0];
    EXPECT_EQ(parse({"-c", "a", "-n"}), OptionsAction::check);
    // A trailing -z with no value is not an error; the run action is still chosen.
    EXPECT_EQ(parse({"-z"}), OptionsAction::run) << "-z without its argument keeps its meaning";
}

TEST(OptionsTest, FeedPathFollowsTheAccessLogSeenSoFar) {
    // The feed path is derived when -l is seen, from the access log set so far. With -a after -l
    // it is just ".smfeed", and with -a first it is the access log path plus ".smfeed".
    parse({"-l", "/var/log/k.log", "-a", "/var/log/access"});
    EXPECT_STREQ(smfeed, ".smfeed");
    parse({"-a", "/var/log/access", "-l", "/var/log/k.log"});
    EXPECT_STREQ(smfeed, "/var/log/access.smfeed");
    EXPECT_STREQ(logfile, "/var/log/k.log");
}

TEST(OptionsTest, ModuleDirectoryEndsInSlash) {
    // A slash is added only when the path lacks one, so the two forms give the same directory.
    parse({"-m", "/opt/mods"});
    EXPECT_STREQ(moduledir, "/opt/mods/");
    parse({"-m", "/opt/mods/"});
    EXPECT_STREQ(moduledir, "/opt/mods/");
}

TEST(OptionsTest, NumbersAndTheirLimits) {
    struct Case {
        std::vector<std::string> args;
        int maxthreads, snd, rcv, blocksize;
        long stack;
    } cases[] = {
        {{"-t", "100"}, 100, 8192, 8192, 8192, 1048576},
        {{"-t", "20000"}, 16384, 8192, 8192, 8192, 1048576},
        {{"-t", "0"}, 1, 8192, 8192, 8192, 1048576},
        {{"-t", "-5"}, 1, 8192, 8192, 8192, 1048576},
        {{"-b", "16384:4096"}, 16384, 16384, 4096, 16384, 1048576},
        {{"-b", "4096:4096"}, 16384, 4096, 4096, 8192, 1048576},
        {{"-b", ":32768"}, 16384, 8192, 32768, 32768, 1048576},
        {{"-b", "-1:-1"}, 16384, 8192, 8192, 8192, 1048576},
        {{"-z", "22"}, 16384, 8192, 8192, 8192, 4194304},
        {{"-z", "0"}, 16384, 8192, 8192, 8192, 131072},
        {{"-z", "3"}, 16384, 8192, 8192, 8192, 131072},
        {{"-z", "99"}, 16384, 8192, 8192, 8192, 1L << 30},
    };
    for (const Case &c : cases) {
        parse(c.args);
        std::string label = c.args[0] + " " + c.args[1];
        EXPECT_EQ(MAXTHREADS, c.maxthreads) << label;
        EXPECT_EQ(SND_BUF, c.snd) << label;
        EXPECT_EQ(RCV_BUF, c.rcv) << label;
        EXPECT_EQ(BLOCKSIZE, c.blocksize) << label;
        EXPECT_EQ(max_opt_stack, c.stack) << label;
    }
    parse({"-z"});
    EXPECT_EQ(max_opt_stack, 131072) << "a missing -z argument still sets the stack from opt_stack";
    // Only a -b option marks the buffers as configured.
    EXPECT_FALSE(buffers_configured) << "sockets keep the kernel's buffers unless -b is given";
    parse({"-b", "16384:4096"});
    EXPECT_TRUE(buffers_configured);

    // In -k 60::5 the empty middle field keeps the default keepalive interval of 75.
    parse({"-k", "60::5", "-T", "7", "-C", "3", "-o", "2", "-J", "1000", "-j", "2", "-d", "6"});
    EXPECT_EQ(TCP_KEEPIDLE_TIME, 60);
    EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
    EXPECT_EQ(TCP_KEEPCNT_COUNTS, 5);
    EXPECT_EQ(THREAD_TIMEOUT, 7);
    EXPECT_EQ(CLIENT_POOL_TIMEOUT, 3);
    EXPECT_EQ(overload_factor, 2);
    EXPECT_EQ(LOG_SIZE_LIMIT, 1000);
    EXPECT_EQ(PROCESS_OLD_LOGS, 2);
    EXPECT_EQ(loglevel, 6);
}

TEST(OptionsTest, PasswordCache) {
    // 0:0 leaves the cache at its defaults of 8111:600 with authflag 1, while 100:30 sets both
    // numbers and authflag 0.
    EXPECT_EQ(parse({"-P", "0:0"}), OptionsAction::run);
    EXPECT_EQ(authflag, 1);
    EXPECT_EQ(password_cachesize, 8111);
    EXPECT_EQ(password_cachexpire, 600);

    parse({"-P", "100:30"});
    EXPECT_EQ(authflag, 0);
    EXPECT_EQ(password_cachesize, 100);
    EXPECT_EQ(password_cachexpire, 30);

    // A missing age, a zero size with an age, and a negative size each give help_error and the
    // usage text on standard error.
    for (const char *malformed : {"100", "0:30", "-5:30"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse({"-P", malformed}), OptionsAction::help_error) << malformed;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Usage: korvane [options]"), std::string::npos);
    }
}

TEST(OptionsTest, HelpAndVersionActions) {
    testing::internal::CaptureStdout();
    // -v returns the version action even with other options after it, printing exactly the banner
    // line.
    EXPECT_EQ(parse({"-v", "-c", "x"}), OptionsAction::version);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Tessel Edition - VERSION - NTLM.RC4.3.8.0 - BUILD - 20121027\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"-h"}), OptionsAction::help);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

TEST(OptionsTest, HelpText) {
    settings_reset();
    std::string help = help_text();
    EXPECT_NE(help.find("\nTessel Edition - VERSION - NTLM.RC4.3.8.0 - BUILD - 20121027\nUsage: korvane [options]\n\n"
                        " -c <file>            : location of config file (required)\n"),
              std::string::npos);
    for (const char *line : {
             " -x <pam>             : set the file containing PAM directives (default: korvane) \n",
             " -P <size:age>        : set the maximum size and age of the password_cache (default: 8111:600)\n",
             " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: 8192:8192)\n",
             " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters "
             "(default: 900:75:9)\n",
             " -d <level>           : set log level (default: 134217727)\n\n"
             " Add any of the following to specify logging detail:\n"
             "         1 = requests\n         2 = network\n",
             "     16384 = forwarding\n     65536 = antivirus\n",
             "  67108864 = profiles\n 134217728 = debug\n",
         })
        EXPECT_NE(help.find(line), std::string::npos) << line;
    // The help text lists no -K option and no 32768 log level, and it ends with a newline.
    EXPECT_EQ(help.find("-K"), std::string::npos);
    EXPECT_EQ(help.find("32768 ="), std::string::npos);
    EXPECT_EQ(help.back(), '\n');
}
