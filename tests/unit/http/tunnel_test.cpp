#include "http/tunnel.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <sys/socket.h>

namespace {

// A connection whose client and server sockets are socket pairs: the test plays both peers.
class TunnelTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        c.client_socket = new Socket(client.take());
        c.server_socket.reset(new Socket(server.take()));
        c.timeout = 5;
    }
    void TearDown() override {
        delete c.client_socket;
    }

    SocketPair client, server;
    CONNECTION_T c;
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
        std::string got = server.receive_until_closed(); // ends when the client's half-close arrives
        server.send(answer);
        shutdown(server.peer(), SHUT_WR);
        return got;
    });
    client.send(request);
    shutdown(client.peer(), SHUT_WR);
    EXPECT_TRUE(client.receive_until_closed() == answer) << "the answer after the client's half-close";
    EXPECT_EQ(server_side.get(), request);
    EXPECT_EQ(relay.get(), 800000);
}

TEST_F(TunnelTest, EndsAfterTheIdleTimeout) {
    c.timeout = 1;
    client.send("hi");
    EXPECT_EQ(net_proxy(&c, -1), 2);
}

TEST_F(TunnelTest, StopsAtTheLimit) {
    client.send(std::string(10000, 'x'));
    EXPECT_EQ(net_proxy(&c, 4000), 4000);
}
