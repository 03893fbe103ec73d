/*
 * Tests the clamd client in three layers: verdict-line parsing, PORT-reply parsing, and whole
 * scans against a throwaway listener on a Unix socket. OneShotClamd serves a single connection on
 * a background thread: it reads the request, replies when it has a reply, then drains input until
 * the peer closes. Each failing scan must come back failed with a problem text naming the cause,
 * and none may hang.
 */
#include "filters/clamav.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// The last word decides: "OK" is clean, "FOUND" is infected with the preceding word as the name,
// and trailing spaces and a numbered prefix are accepted. FOUND without a name, lowercase words,
// errors and junk all give failed with an empty name.
TEST(ClamAV, VerdictByTheLastWord) {
    const struct {
        const char *line;
        ClamdVerdict verdict;
        const char *virus;
    } cases[] = {
        {"stream: OK", ClamdVerdict::clean, ""},
        {"OK", ClamdVerdict::clean, ""},
        {"stream: Eicar-Test-Signature FOUND", ClamdVerdict::infected, "Eicar-Test-Signature"},
        {"stream: KorvaneTest.Marker.UNOFFICIAL FOUND  ", ClamdVerdict::infected,
         "KorvaneTest.Marker.UNOFFICIAL"},
        {"1: stream: Win.Test.EICAR_HDB-1 FOUND", ClamdVerdict::infected, "Win.Test.EICAR_HDB-1"},
        {"stream: FOUND", ClamdVerdict::failed, ""}, // names no virus
        {"FOUND", ClamdVerdict::failed, ""},
        {"INSTREAM size limit exceeded. ERROR", ClamdVerdict::failed, ""},
        {"stream: OK but not quite", ClamdVerdict::failed, ""}, // the last word decides
        {"stream: ok", ClamdVerdict::failed, ""},               // clamd's words are exact
        {"UNKNOWN COMMAND", ClamdVerdict::failed, ""},
        {"\x01\x02 garbage \x7f", ClamdVerdict::failed, ""},
        {"", ClamdVerdict::failed, ""},
        {"   ", ClamdVerdict::failed, ""},
    };
    for (const auto &c : cases) {
        ClamdAnswer answer = clamav_answer(c.line);
        EXPECT_EQ(answer.verdict, c.verdict) << '"' << c.line << '"';
        EXPECT_EQ(answer.virus, c.virus) << '"' << c.line << '"';
    }
}

// Three outcomes: the port for "PORT" plus a single number in 1..65535, -1 when the line starts
// with PORT but the number is missing, out of range or followed by more text, and 0 for any other
// line, including "port" and "PORTS".
TEST(ClamAV, PortReply) {
    const struct {
        const char *line;
        int port;
    } cases[] = {
        {"PORT 1234", 1234},
        {"PORT 1", 1},
        {"PORT 65535", 65535},
        {"PORT  80 ", 80},
        {"PORT 0", -1},
        {"PORT 65536", -1},
        {"PORT 99999999", -1},
        {"PORT -5", -1},
        {"PORT", -1},
        {"PORT 12 34", -1},
        {"PORT 12a", -1},
        {"UNKNOWN COMMAND", 0},
        {"", 0},
        {"port 1234", 0},
        {"PORTS 1234", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clamav_port_reply(c.line), c.port) << '"' << c.line << '"';
}

namespace {

// A one-connection clamd on a local socket that reads a request and answers `reply` (nothing when
// empty: it then holds the connection open until the test ends it).
class OneShotClamd {
public:
    OneShotClamd(const std::string &path, std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            // The 64-byte read takes whatever part of the request arrives first; the reply goes
            // out after it.
            int c = accept(fd_, nullptr, nullptr);
            char buf[64];
            if (c >= 0 && read(c, buf, sizeof buf) > 0 && !reply_.empty())
                send_all(c, reply_);
            char rest;
            // Draining until end of file keeps the connection open, so with no reply the client is
            // left waiting on its own time limit.
            while (c >= 0 && read(c, &rest, 1) > 0) {
            }
            if (c >= 0)
                close(c);
        });
    }
    ~OneShotClamd() {
        // If no client ever connected, shutting down the listening socket wakes the blocked accept
        // on Linux, letting join return.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

private:
    int fd_;
    std::string reply_;
    std::thread thread_;
};

} // namespace

// The exchange fails, never hangs, on the replies that are no verdict; the failure says why.
TEST(ClamAV, ScanFailuresAreBoundedAndExplained) {
    const struct {
        std::string reply;
        const char *problem;
    } cases[] = {
        {"PORT 0\n", "no usable port"},
        {"PORT 70000\n", "no usable port"},
        {"", "no answer within 1 s"},
        {std::string(CLAMD_LINE_MAX + 1, 'x') + "\n", "longer than 1024 bytes"},
    };
    for (const auto &c : cases) {
        // A fresh directory per case gives each listener its own socket path.
        TempDir dir;
        std::string path = dir.file("clamd.sock");
        OneShotClamd clamd(path, c.reply);
        ClamdScan scan = clamav_scan({path, 0, 1, 1}, "body");
        EXPECT_EQ(scan.verdict, ClamdVerdict::failed) << c.problem;
        EXPECT_NE(scan.problem.find(c.problem), std::string::npos) << scan.problem;
    }
    // With nothing at the path the connection fails, and the problem text names the path.
    ClamdScan nobody = clamav_scan({"/nonexistent/clamd.sock", 0, 1, 1}, "body");
    EXPECT_EQ(nobody.verdict, ClamdVerdict::failed);
    EXPECT_NE(nobody.problem.find("listening on /nonexistent/clamd.sock"), std::string::npos)
        << nobody.problem;
}
