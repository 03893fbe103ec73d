/*
 * Tests PAM authentication against real service stacks, along with the helpers that format
 * results, answer conversation prompts and log outcomes. PamService writes a checker script and a
 * users file into a temporary directory, plus a stack under /etc/pam.d that runs the checker
 * through pam_exec; its destructor removes the stack file. Service names carry the process id, so
 * parallel runs do not collide. auth_pam picks its service from the global pamfile, so each case
 * copies its name there first. display_pam_msg feeds refused passwords into the password cache.
 */
#include "auth/pam.h"
#include "auth/passwordcache.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <security/pam_appl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// /etc/pam.d/<name> accepting exactly the given pairs; the same stack as tests/e2e/pamservice.py
// builds. A refused pair fails with PAM_AUTH_ERR. With two questions, pam_ftp's prompt replaces
// the first answer and a second checker run tests it.
class PamService {
public:
    // The checker line skips the next line ([success=1]) when it succeeds and is ignored
    // otherwise, so a refused pair falls through to pam_deny, which ends the stack at once.
    PamService(const std::string &name, const std::map<std::string, std::string> &users, int questions = 1)
        : path_("/etc/pam.d/" + name) {
        // pam_exec runs the checker as the calling user: everybody must reach it.
        chmod(dir_.path().c_str(), 0755);
        std::string checker = dir_.file("check.sh"), users_file = dir_.file("users");
        std::filesystem::copy_file(KORVANE_SOURCE_DIR "/tests/pam/check.sh", checker);
        chmod(checker.c_str(), 0755);
        std::string lines;
        for (const auto &[user, password] : users)
            lines += user + ":" + password + "\n";
        write_file(users_file, lines);
        chmod(users_file.c_str(), 0644);

        std::string check = "auth [success=1 default=ignore] pam_exec.so expose_authtok quiet " + checker + " " +
                            users_file + "\nauth requisite pam_deny.so\n";
        std::string stack = check;
        if (questions == 2)
            stack += "auth optional pam_ftp.so\n" + check;
        // pam_permit closes both the auth and account stacks, so a pair that got past every check
        // succeeds.
        write_file(path_, stack + "auth required pam_permit.so\naccount required pam_permit.so\n");
    }
    ~PamService() { std::filesystem::remove(path_); }

private:
    TempDir dir_;
    std::string path_;
};

std::string service_name(const char *suffix) {
    return "korvane-unit-" + std::to_string(getpid()) + suffix;
}

} // namespace

// Each code from 1 to 32 has a format beginning "[pam: %d: PAM_" or "[pam: %d: _PAM_" whose %d is
// its only conversion, so the code alone fills it; codes outside that range give null.
TEST(Pam, ResultFormats) {
    for (int code = 1; code <= 32; code++) {
        std::string format = pam_result_format(code) ? pam_result_format(code) : "";
        EXPECT_EQ(format.rfind("[pam: %d: PAM_", 0) == 0 || format.rfind("[pam: %d: _PAM_", 0) == 0, true)
            << code << " " << format;
        // Searching from just past the "%d" finds any second '%'.
        EXPECT_EQ(format.find('%', format.find("%d") + 1), std::string::npos) << code << ": one conversion";
    }
    EXPECT_STREQ(pam_result_format(PAM_AUTH_ERR), "[pam: %d: PAM_AUTH_ERR] Authentication failure");
    EXPECT_STREQ(pam_result_format(PAM_USER_UNKNOWN),
                 "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module");
    for (int code : {0, -1, 33, 1000})
        EXPECT_EQ(pam_result_format(code), nullptr) << code;
}

// The talker allocates the reply array and each reply string, which the caller releases with free;
// every message is answered with the password, informational ones included, and a count of 0 is a
// conversation error.
TEST(Pam, TalkerAnswersEveryMessageWithThePassword) {
    AUTH_PAM_DATA credentials{"alice", "secret"};
    pam_message question{PAM_PROMPT_ECHO_OFF, "Password: "}, info{PAM_TEXT_INFO, "hello"};
    const pam_message *messages[] = {&question, &info};
    pam_response *replies = nullptr;
    ASSERT_EQ(auth_pam_talker(2, messages, &replies, &credentials), PAM_SUCCESS);
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(replies[i].resp, "secret");
        EXPECT_EQ(replies[i].resp_retcode, 0);
        std::free(replies[i].resp);
    }
    std::free(replies);
    EXPECT_EQ(auth_pam_talker(0, messages, &replies, &credentials), PAM_CONV_ERR);
}

TEST(Pam, AuthenticatesAgainstTheServiceStack) {
    if (geteuid() != 0)
        GTEST_SKIP() << "installing a PAM service needs root";
    settings_reset();
    std::string one = service_name("-one"), two = service_name("-two");
    PamService single(one, {{"alice", "secret"}, {"bob", "pa ss:word"}});
    PamService twice(two, {{"alice", "secret"}}, 2);
    struct Case {
        const std::string &service;
        const char *user, *password;
        int result;
    } cases[] = {
        {one, "alice", "secret", PAM_SUCCESS},
        {one, "bob", "pa ss:word", PAM_SUCCESS},
        {one, "alice", "wrong", PAM_AUTH_ERR},
        {one, "alice", "secret\n", PAM_AUTH_ERR},
        {one, "alice", "", PAM_AUTH_ERR},
        {one, "carol", "secret", PAM_AUTH_ERR},
        {two, "alice", "secret", PAM_SUCCESS},
        {two, "alice", "wrong", PAM_AUTH_ERR},
    };
    for (const auto &c : cases) {
        // pamfile selects the service auth_pam opens; s_strncpy bounds the copy by the buffer
        // size.
        s_strncpy(pamfile, c.service.c_str(), sizeof pamfile);
        EXPECT_EQ(auth_pam(c.user, c.password), c.result) << c.service << " " << c.user << " " << c.password;
    }

    // A service without a file gets libpam's "other" stack; Debian's refuses a user it does not
    // know with PAM_AUTH_ERR. Whatever a system's "other" says, it must not be yes.
    s_strncpy(pamfile, service_name("-missing").c_str(), sizeof pamfile);
    EXPECT_NE(auth_pam("korvane-no-such-user", "secret"), PAM_SUCCESS);
}

// Only PAM_AUTH_ERR stores the pair as rejected in the password cache; a service failure such as
// PAM_AUTHINFO_UNAVAIL is logged but stores nothing, and an unknown code is logged as such.
TEST(Pam, DisplayRemembersOnlyRefusedPasswords) {
    settings_reset();
    LogCapture log;
    password_cache_reset_for_test();

    display_pam_msg(PAM_AUTH_ERR, "alice", "wrong");
    EXPECT_EQ(check_password_cache("alice", "wrong"), PASSWORD_REJECTED);
    EXPECT_NE(log.newest().find("[pam: 7: PAM_AUTH_ERR] Authentication failure"), std::string::npos)
        << log.newest();

    display_pam_msg(PAM_AUTHINFO_UNAVAIL, "bob", "pw");
    EXPECT_EQ(check_password_cache("bob", "pw"), 0) << "the service failed, not the password";
    EXPECT_NE(log.newest().find("[pam: 9: PAM_AUTHINFO_UNAVAIL]"), std::string::npos) << log.newest();

    display_pam_msg(99, "bob", "pw");
    EXPECT_NE(log.newest().find("[pam: 99] unknown result"), std::string::npos) << log.newest();

    // password_cache_stop frees the table that password_cache_reset_for_test created.
    password_cache_stop();
}
