#include "http/ftp.h"
#include "net/socket.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ReplyCase {
    const char *wire;
    int first, second;
    int code;           // what ftp_code_wait returns
    const char *last;   // the reply text it ends with (a prefix of it)
    const char *left;   // what stays unread on the connection
};

// Each case is written to the peer in pieces of `split` bytes by a thread, so that replies and
// lines arrive cut at every place.
TEST(FtpReply, WaitsForTheWholeReply) {
    const std::string long_line = "220 " + std::string(300, 'x') + "530 tail\r\n";
    const ReplyCase cases[] = {
        {"220 ready\r\n", 220, 0, 220, "220 ready", ""},
        // A multi-line greeting: "230-" lines (and lines that look like other codes) do not end it.
        {"230-Welcome\r\n331 not the end\r\n230-still\r\n230 done\r\nNEXT\r\n", 230, 0, 230, "230-Welcome", "NEXT"},
        // A preliminary reply is skipped on the way to the final one.
        {"150 opening\r\n226 complete\r\n", 226, 250, 226, "226 complete", ""},
        // Another final reply ends the wait with its own code: the caller decides.
        {"500 unknown\r\n200 late\r\n", 331, 530, 500, "500 unknown", "200 late"},
        // A line that is no reply counts as code 0.
        {"garbage\r\n", 220, 0, 0, "garbage", ""},
        // A long line is one reply line, however long: its tail never reads as a new reply.
        {long_line.c_str(), 220, 0, 220, "220 xxx", ""},
        // An unfinished reply is no reply.
        {"220-first\r\n220-second\r\n", 220, 0, -1, "", ""},
    };
    settings_reset();
    for (const ReplyCase &t : cases)
        for (std::size_t split : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(t.wire).substr(0, 40) + " split " + std::to_string(split));
            SocketPair pair;
            Socket control(pair.take());
            std::string wire = t.wire;
            int peer = pair.peer();
            std::thread writer([&] {
                for (std::size_t at = 0; at < wire.size(); at += split)
                    send_all(peer, wire.substr(at, split));
                shutdown(peer, SHUT_WR);
            });
            FtpReply reply;
            int code = ftp_code_wait(&control, t.first, t.second, 2, &reply);
            writer.join();
            EXPECT_EQ(code, t.code);
            if (code >= 0) {
                EXPECT_EQ(reply.text.rfind(t.last, 0), 0u) << reply.text;
            }
            char rest[256] = "";
            long n = control.GetLine(rest, sizeof rest, 1);
            std::string left = n > 0 ? std::string(rest) : "";
            while (!left.empty() && (left.back() == '\n' || left.back() == '\r'))
                left.pop_back();
            EXPECT_EQ(left, t.left);
            EXPECT_LE(reply.text.size(), 4096u + FTP_LINE_MAX + 1);
        }
}

TEST(FtpReply, SilenceIsNoReply) {
    settings_reset();
    SocketPair pair;
    Socket control(pair.take());
    FtpReply reply;
    EXPECT_EQ(ftp_code_wait(&control, 220, 0, 1, &reply), -1);
}

// A server that keeps talking, slowly, without ever finishing what the proxy waits for: each piece
// comes well within the timeout, and yet the wait ends once the timeout has passed since the
// command. The writer would go on for several timeouts; the wait must not follow it.
TEST(FtpReply, OneDeadlineForTheWholeWait) {
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        int gap_ms;
    };
    auto repeat = [](const std::string &piece, int n, const std::string &last) {
        std::vector<std::string> out(static_cast<std::size_t>(n), piece);
        out.push_back(last);
        return out;
    };
    std::vector<std::string> bytes;
    for (char ch : std::string("220 ready\r\n"))
        bytes.emplace_back(1, ch);
    const Case cases[] = {
        {"a line one byte at a time", bytes, 300},
        {"preliminary replies", repeat("150 wait\r\n", 12, "220 done\r\n"), 400},
        {"a multi-line reply", repeat("220-more\r\n", 12, "220 end\r\n"), 400},
    };
    settings_reset();
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        SocketPair pair;
        Socket control(pair.take());
        std::atomic<bool> stop{false};
        int peer = pair.peer();
        std::thread writer([&] {
            for (const std::string &piece : t.pieces) {
                for (int waited = 0; waited < t.gap_ms && !stop; waited += 20)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (stop)
                    return;
                send_all(peer, piece);
            }
        });
        FtpReply reply;
        EXPECT_EQ(ftp_code_wait(&control, 220, 0, 1, &reply), -1);
        stop = true;
        writer.join();
    }
}

TEST(FtpReply, SizeTakesOnlyADecimalLength) {
    struct Case {
        const char *text;
        bool ok;
        std::uint64_t size;
    } cases[] = {
        {"213 1234\n", true, 1234},
        {"213 0", true, 0},
        {"213   77 \r\n", true, 77},
        {"213 999999999999999999\n", true, 999999999999999999ull},
        {"213 9999999999999999999\n", false, 0}, // past what a signed count holds
        {"213 12abc\n", false, 0},
        {"213 -5\n", false, 0},
        {"213 \n", false, 0},
        {"213 1 2\n", false, 0},
        {"550 1234\n", false, 0},
        {"2131234\n", false, 0},
    };
    for (const Case &t : cases) {
        std::uint64_t size = 42;
        EXPECT_EQ(ftp_size_parse(t.text, &size), t.ok) << t.text;
        EXPECT_EQ(size, t.ok ? t.size : 42u) << t.text;
    }
}

TEST(FtpCommand, RefusesLineBreaksAndNul) {
    settings_reset();
    SocketPair pair;
    Socket control(pair.take());
    const std::string bad[] = {"a\rb", "a\nb", std::string("a\0b", 3)};
    for (const std::string &text : bad) {
        EXPECT_FALSE(ftp_text_safe(text));
        EXPECT_FALSE(ftp_command(&control, "RETR", text));
        EXPECT_FALSE(ftp_command(&control, text));
    }
    EXPECT_EQ(pair.receive_available(), "");
    EXPECT_TRUE(ftp_command(&control, "RETR", "my file"));
    EXPECT_TRUE(ftp_command(&control, "PASV"));
    EXPECT_EQ(pair.receive_available(), "RETR my file\r\nPASV\r\n");
}

TEST(FtpPort, CreateAndParseAreInverses) {
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &a.sin_addr);
    a.sin_port = htons(51234);
    std::string text = ftpport_create(&a);
    EXPECT_EQ(text, "192,168,1,20,200,34");
    struct sockaddr_in b{};
    ASSERT_TRUE(ftpport_parse(text, &b));
    EXPECT_EQ(b.sin_addr.s_addr, a.sin_addr.s_addr);
    EXPECT_EQ(b.sin_port, a.sin_port);
}

TEST(FtpPort, ParseTakesExactlySixBytes) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"127,0,0,1,4,1", true},     {" 127 , 0,0,1,4,1 ", true}, {"127,0,0,1,4", false},
        {"127,0,0,1,4,1,9", false},  {"256,0,0,1,4,1", false},    {"127,0,0,1,4,", false},
        {"127,,0,1,4,1", false},     {"a,0,0,1,4,1", false},      {"0127,0,0,1,4,1", false},
        {"", false},                 {"127.0.0.1,4,1", false},
    };
    for (const Case &t : cases) {
        struct sockaddr_in a{};
        EXPECT_EQ(ftpport_parse(t.text, &a), t.ok) << t.text;
    }
    struct sockaddr_in a{};
    ASSERT_TRUE(ftp_pasv_parse("227 Entering Passive Mode (10,0,0,7,195,80).", &a));
    EXPECT_EQ(ntohs(a.sin_port), 195 * 256 + 80);
    ASSERT_TRUE(ftp_pasv_parse("227 =127,0,0,1,4,1", &a));
    EXPECT_FALSE(ftp_pasv_parse("227 Entering Passive Mode", &a));
    EXPECT_FALSE(ftp_pasv_parse("227 (1,2,3)", &a));
}

} // namespace
