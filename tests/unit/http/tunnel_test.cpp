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
    std::string request(300000, 'q');
    auto server_side = std::async(std::launch::async, [&] {
        std::string got = server.receive_until_closed(); // ends when the client's half-close arrives
        server.send(std::string(500000, 'a'));
        shutdown(server.peer(), SHUT_WR);
        return got;
    });
    client.send(request);
    shutdown(client.peer(), SHUT_WR);
    EXPECT_EQ(client.receive_until_closed().size(), 500000u) << "the answer after the client's half-close";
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
