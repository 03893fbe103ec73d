#include "logging/stats.h"
#include "net/connect.h"
#include "net/dns.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class ConnectTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        if (!global) { // once per process: the record is never freed
            global = new GLOBAL_T;
            globalstats_init();
            dnscache_init();
        }
        port = listener.port();
    }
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
    EXPECT_EQ(net_connect("127.0.0.1", port, 5), -2) << "refused";
    EXPECT_EQ(net_connect(std::string(254, 'a').c_str(), 80, 5), -3) << "a name that cannot resolve";
    EXPECT_EQ(counted("DNS failures"), 1u);
    EXPECT_EQ(net_connect(nullptr, 80), -1);
    EXPECT_EQ(net_connect("localhost", 0), -1);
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
