#include "http/tunnel.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connection whose client and server sockets are socketpairs: the test plays both peers.
class TunnelTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        int a[2], b[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        c.client_socket = new Socket(a[0]);
        c.server_socket.reset(new Socket(b[0]));
        client_peer = a[1];
        server_peer = b[1];
        c.timeout = 5;
    }
    void TearDown() override {
        delete c.client_socket;
        close(client_peer);
        close(server_peer);
    }
    static std::string read_until_eof(int fd) {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }

    CONNECTION_T c;
    int client_peer = -1, server_peer = -1;
};

} // namespace

TEST_F(TunnelTest, RelaysBothWaysAndPassesHalfCloses) {
    auto relay = std::async(std::launch::async, [this] { return net_proxy(&c, -1); });
    // Numbered bytes: past the first 64 KiB a direction moves through a pipe, and a byte lost,
    // doubled or reordered at that switch must show.
    auto numbered = [](std::size_t size) {
        std::string text;
        for (int i = 0; text.size() < size; i++)
            text += std::to_string(i) + ",";
        text.resize(size);
        return text;
    };
    std::string request = numbered(300000);
    std::string answer = numbered(500000);
    auto server_side = std::async(std::launch::async, [&] {
        std::string got = read_until_eof(server_peer); // ends when the client's half-close arrives
        EXPECT_EQ(write(server_peer, answer.data(), answer.size()), (ssize_t)answer.size());
        shutdown(server_peer, SHUT_WR);
        return got;
    });
    ASSERT_EQ(write(client_peer, request.data(), request.size()), (ssize_t)request.size());
    shutdown(client_peer, SHUT_WR);
    EXPECT_TRUE(read_until_eof(client_peer) == answer) << "the answer after the client's half-close";
    EXPECT_EQ(server_side.get(), request);
    EXPECT_EQ(relay.get(), 800000);
}

TEST_F(TunnelTest, EndsAfterTheIdleTimeout) {
    c.timeout = 1;
    ASSERT_EQ(write(client_peer, "hi", 2), 2);
    EXPECT_EQ(net_proxy(&c, -1), 2);
}

TEST_F(TunnelTest, StopsAtTheLimit) {
    std::string data(10000, 'x');
    ASSERT_EQ(write(client_peer, data.data(), data.size()), (ssize_t)data.size());
    EXPECT_EQ(net_proxy(&c, 4000), 4000);
}
