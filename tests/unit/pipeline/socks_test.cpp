// The SOCKS clients against a scripted server on the other end of a socket pair: what they send,
// how they read replies that come whole, in pieces, short, refusing or not at all.
#include "pipeline/socks.h"

#include "http/header.h"
#include "logging/performance.h"
#include "logging/stats.h"
#include "net/dns.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// One step of the fake server: read `expect` bytes (recorded), or write `send`, or pause, or close.
struct Step {
    enum Kind { read, write, pause, hang_up } kind;
    std::size_t expect = 0;
    std::string send;
};
Step reads(std::size_t n) {
    return {Step::read, n, ""};
}
Step writes(const std::string &bytes) {
    return {Step::write, 0, bytes};
}
Step gap() {
    return {Step::pause, 0, ""};
}
Step hang_up() {
    return {Step::hang_up, 0, ""};
}

// Runs a script on the test's end of a socket pair in a thread of its own. After the script it
// keeps reading (and recording) until the client's end closes, so the client is never cut off by
// the server's close unless the script says so.
class FakeServer {
public:
    FakeServer(int fd, std::vector<Step> script) : fd_(fd), thread_([this, script] { run(script); }) {}
    ~FakeServer() { stop(); }
    // Waits for the script's end; what the client sent.
    const std::string &received() {
        stop();
        return received_;
    }

private:
    void stop() {
        if (thread_.joinable())
            thread_.join();
    }
    bool read_n(std::size_t n) {
        char buf[512];
        while (n > 0) {
            ssize_t r = read(fd_, buf, std::min(n, sizeof buf));
            if (r <= 0)
                return false;
            received_.append(buf, static_cast<std::size_t>(r));
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void run(const std::vector<Step> &script) {
        for (const Step &step : script) {
            if (step.kind == Step::read && !read_n(step.expect))
                break;
            if (step.kind == Step::write && !send_all(fd_, step.send))
                break;
            if (step.kind == Step::pause)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (step.kind == Step::hang_up) {
                close(fd_);
                return;
            }
        }
        received_ += receive_until_closed(fd_);
        close(fd_);
    }

    int fd_;
    std::string received_;
    std::thread thread_;
};

struct Request {
    std::string host;
    unsigned port;
    std::string user;
    std::string password;
};

struct Outcome {
    int result;
    std::string sent;      // every byte the client wrote
    std::string left_over; // what the server sent after the reply, still unread by the client
};

// Runs one handshake against the script; the connection's timeout is 1 second.
Outcome handshake(int (*client)(CONNECTION_T *), const Request &r, std::vector<Step> script) {
    SocketPair pair;
    CONNECTION_T *c = connection_new();
    c->client_ip = "192.0.2.9";
    c->timeout = 1;
    c->request = header_new();
    c->request->host = xstrdup(r.host.c_str());
    c->request->port = r.port;
    c->forward_user = r.user;
    c->forward_password = r.password;
    c->server_socket.reset(new Socket(pair.take()));
    c->server_socket->Blocking(false); // as a connected upstream socket is
    FakeServer server(pair.take_peer(), std::move(script));
    Outcome out;
    out.result = client(c);
    char buf[64];
    long n = c->server_socket->Read(buf, sizeof buf, 0);
    if (n > 0)
        out.left_over.assign(buf, static_cast<std::size_t>(n));
    connection_free(c); // closes the client's end: the server's script ends
    out.sent = server.received();
    return out;
}

const std::string kGreeting = "\x05\x02\x00\x02"s;
const std::string kConnectOrigin = "\x05\x01\x00\x03\x0eorigin.example\x01\xbb"s;
const std::string kBoundV4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;

class SocksTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        s_strncpy(username, "korvane", sizeof username);
        if (!global)
            global = new GLOBAL_T;
        if (!global->globalstats)
            globalstats_init();
        performance_log_create();
        dnscache_init();
    }
};

} // namespace

TEST_F(SocksTest, Socks4ReplyCodes) {
    const std::string request = "\x04\x01\x1f\x90\x7f\x00\x00\x01korvane\x00"s;
    struct Case {
        const char *name;
        std::vector<Step> reply;
        int want;
    };
    const Case cases[] = {
        {"granted", {writes("\x00\x5a\x00\x00\x00\x00\x00\x00"s)}, 1},
        {"granted in pieces",
         {writes("\x00"s), gap(), writes("\x5a\x00\x00"s), gap(), writes("\0\0\0\0"s)},
         1},
        {"rejected", {writes("\x00\x5b\x00\x00\x00\x00\x00\x00"s)}, -2},
        {"no identd", {writes("\x00\x5c\x00\x00\x00\x00\x00\x00"s)}, -4},
        {"identd disagrees", {writes("\x00\x5d\x00\x00\x00\x00\x00\x00"s)}, -4},
        {"unknown code", {writes("\x00\x42\x00\x00\x00\x00\x00\x00"s)}, -1},
        {"short, then closed", {writes("\x00\x5a\x00"s), hang_up()}, -2},
        {"closed at once", {hang_up()}, -2},
        {"silent", {}, -2},
    };
    for (const Case &k : cases) {
        std::vector<Step> script = {reads(request.size())};
        script.insert(script.end(), k.reply.begin(), k.reply.end());
        Outcome got = handshake(proxy_socks4, {"127.0.0.1", 8080, "", ""}, script);
        EXPECT_EQ(got.result, k.want) << k.name;
        EXPECT_EQ(got.sent, request) << k.name;
    }
}

TEST_F(SocksTest, Socks4UnresolvableHostSendsNothing) {
    // Longer than any resolvable name: fails without asking a resolver.
    Outcome got = handshake(proxy_socks4, {std::string(300, 'a'), 80, "", ""}, {});
    EXPECT_EQ(got.result, -3);
    EXPECT_EQ(got.sent, "");
}

TEST_F(SocksTest, Socks5Exchanges) {
    const std::string login = "\x01\x05"
                              "alice"
                              "\x06"
                              "secret"s;
    struct Case {
        const char *name;
        Request request;
        std::vector<Step> script;
        int want;
        std::string sent;
    };
    const Request anonymous = {"origin.example", 443, "", ""};
    const Request alice = {"origin.example", 443, "alice", "secret"};
    const Case cases[] = {
        {"no authentication",
         anonymous,
         {reads(4), writes("\x05\x00"s), reads(kConnectOrigin.size()), writes(kBoundV4)},
         1,
         kGreeting + kConnectOrigin},
        {"user name and password",
         alice,
         {reads(4), writes("\x05\x02"s), reads(login.size()), writes("\x01\x00"s),
          reads(kConnectOrigin.size()), writes(kBoundV4)},
         1,
         kGreeting + login + kConnectOrigin},
        {"every byte apart",
         alice,
         {reads(4), writes("\x05"s), gap(), writes("\x02"s), reads(login.size()), writes("\x01"s), gap(),
          writes("\x00"s), reads(kConnectOrigin.size()), writes(kBoundV4.substr(0, 3)), gap(),
          writes(kBoundV4.substr(3, 2)), gap(), writes(kBoundV4.substr(5))},
         1,
         kGreeting + login + kConnectOrigin},
        {"credentials asked, none set", anonymous, {reads(4), writes("\x05\x02"s)}, -2, kGreeting},
        {"credentials asked, password missing",
         {"origin.example", 443, "alice", ""},
         {reads(4), writes("\x05\x02"s)},
         -2,
         kGreeting},
        {"wrong credentials",
         alice,
         {reads(4), writes("\x05\x02"s), reads(login.size()), writes("\x01\x01"s)},
         -2,
         kGreeting + login},
        {"no acceptable method", alice, {reads(4), writes("\x05\xff"s)}, -2, kGreeting},
        {"not a SOCKS5 server", anonymous, {reads(4), writes("\x04\x00"s)}, -2, kGreeting},
        {"connection refused",
         anonymous,
         {reads(4), writes("\x05\x00"s), reads(kConnectOrigin.size()),
          writes("\x05\x05\x00\x01\0\0\0\0\0\0"s)},
         -2,
         kGreeting + kConnectOrigin},
        {"bound address cut short",
         anonymous,
         {reads(4), writes("\x05\x00"s), reads(kConnectOrigin.size()), writes("\x05\x00\x00\x01\x7f\x00"s),
          hang_up()},
         -2,
         kGreeting + kConnectOrigin},
        {"silent after the method",
         anonymous,
         {reads(4), writes("\x05\x00"s)},
         -2,
         kGreeting + kConnectOrigin},
        {"silent after the greeting", anonymous, {}, -2, kGreeting},
        {"host too long", {std::string(256, 'h'), 443, "", ""}, {}, -2, ""},
        {"user too long", {"origin.example", 443, std::string(256, 'u'), "p"}, {}, -2, ""},
        {"password too long", {"origin.example", 443, "u", std::string(256, 'p')}, {}, -2, ""},
    };
    for (const Case &k : cases) {
        Outcome got = handshake(proxy_socks5, k.request, k.script);
        EXPECT_EQ(got.result, k.want) << k.name;
        EXPECT_EQ(got.sent, k.sent) << k.name;
    }
}

// The bound address leaves the stream whatever its type, and not a byte more: what follows is the
// tunnel's.
TEST_F(SocksTest, Socks5ConsumesExactlyTheBoundAddress) {
    const std::pair<const char *, std::string> replies[] = {
        {"IPv4", "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s},
        {"name", "\x05\x00\x00\x03\x0bproxy.local\x04\x38"s},
        {"empty name", "\x05\x00\x00\x03\x00\x04\x38"s},
        {"IPv6", "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x04\x38"s},
    };
    for (const auto &[name, reply] : replies) {
        Outcome got = handshake(
            proxy_socks5, {"origin.example", 443, "", ""},
            {reads(4), writes("\x05\x00"s), reads(kConnectOrigin.size()), writes(reply + "TUNNEL")});
        EXPECT_EQ(got.result, 1) << name;
        EXPECT_EQ(got.left_over, "TUNNEL") << name;
    }
}

// An address type without a known length: whatever is read as the address, the rest would reach
// the client as the tunnel's first bytes. The handshake fails instead.
TEST_F(SocksTest, Socks5UnknownAddressTypeIsAProtocolFailure) {
    for (unsigned char type : {0x00, 0x02, 0x05, 0x07, 0xff}) {
        std::string reply = "\x05\x00\x00"s + static_cast<char>(type) + "\x7f\x00\x00\x01\x04\x38"s;
        Outcome got = handshake(
            proxy_socks5, {"origin.example", 443, "", ""},
            {reads(4), writes("\x05\x00"s), reads(kConnectOrigin.size()), writes(reply + "TUNNEL")});
        EXPECT_EQ(got.result, -2) << int(type);
    }
}
