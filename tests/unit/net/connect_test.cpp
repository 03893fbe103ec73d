/*
 * Tests net_connect and net_connect_unix against a loopback listener and a Unix socket, checking
 * each return code and the counters in the "network" statistics group. The return codes these
 * tests expect are: a descriptor of zero or more on success, -1 for arguments refused before any
 * attempt, -2 when nothing accepts the connection, and -3 when the name does not resolve.
 */
#include "logging/stats.h"
#include "net/connect.h"
#include "net/dns.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class ConnectTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        // The global record, statistics and DNS cache are set up by the first test only, and later
        // tests in the process reuse them.
        if (!global) { // once per process: the record is never freed
            global = new GLOBAL_T;
            globalstats_init();
            dnscache_init();
        }
        port = listener.port();
    }
    // Adding 0 reads the named counter without changing it.
    std::uint64_t counted(const char *name) { return global->globalstats->Increment("network", name, 0); }

    LoopbackListener listener;
    int port = 0;
};

} // namespace

TEST_F(ConnectTest, OutcomesAndTheirCounters) {
    int fd = net_connect("localhost", port, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(counted("successful connections"), 1u);

    listener.close();
    // Once the listener is closed, the same port refuses the connection and the call returns -2.
    EXPECT_EQ(net_connect("127.0.0.1", port, 5), -2) << "refused";
    // A 254-byte name fails to resolve, returns -3, and also counts as a DNS failure.
    EXPECT_EQ(net_connect(std::string(254, 'a').c_str(), 80, 5), -3) << "a name that cannot resolve";
    EXPECT_EQ(counted("DNS failures"), 1u);
    EXPECT_EQ(net_connect(nullptr, 80), -1);
    EXPECT_EQ(net_connect("localhost", 0), -1);
    // The refused connection, the DNS failure, the null host and port 0 each count as a failed
    // connection, giving 4.
    EXPECT_EQ(counted("failed connections"), 4u);
}

TEST_F(ConnectTest, BindsToTheChosenLocalAddress) {
    struct in_addr local{};
    inet_pton(AF_INET, "127.0.0.2", &local);
    int fd = net_connect("127.0.0.1", port, local, 5);
    ASSERT_GE(fd, 0);
    struct sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int accepted = accept(listener.fd(), reinterpret_cast<sockaddr *>(&peer), &len);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.2");
    close(accepted);
    close(fd);
}

TEST(ConnectUnixTest, ConnectsRefusesAndBoundsThePath) {
    TempDir dir;
    std::string path = dir.file("s.sock");
    EXPECT_EQ(net_connect_unix(path.c_str()), -2) << "nothing there";
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 4), 0);
    int fd = net_connect_unix(path.c_str());
    ASSERT_GE(fd, 0);
    int accepted = accept(server, nullptr, nullptr);
    EXPECT_EQ(write(fd, "x", 1), 1);
    char got = 0;
    EXPECT_EQ(read(accepted, &got, 1), 1);
    close(accepted);
    close(fd);
    close(server);

    // A path of exactly NET_UNIX_PATH_MAX bytes (a slash and N-1 letters) is still attempted,
    // giving -2 because nothing is there. One byte more is refused with -1 before any attempt.
    std::string longest = "/" + std::string(NET_UNIX_PATH_MAX - 1, 'a');
    EXPECT_EQ(net_connect_unix(longest.c_str()), -2) << "the longest path is tried";
    EXPECT_EQ(net_connect_unix((longest + "a").c_str()), -1) << "one byte more is refused";
    EXPECT_EQ(net_connect_unix(""), -1);
    EXPECT_EQ(net_connect_unix(nullptr), -1);
}
