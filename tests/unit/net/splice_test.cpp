#include "net/socket.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Two TCP connections on loopback, as a relay has them: the origin writes into `from`, `to`
// carries the bytes on to the client.
class SpliceTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        pair(&origin, &from_fd);
        pair(&client, &to_fd);
        from = new Socket(from_fd);
        to = new Socket(to_fd);
        to->timeout = 1;
    }
    void TearDown() override {
        delete from;
        delete to;
        for (int fd : {origin, client})
            if (fd >= 0)
                close(fd);
    }
    // A connected loopback pair: *outside for the test, *inside for the Socket.
    static void pair(int *outside, int *inside) {
        LoopbackListener listener;
        *outside = connect_to(listener.port());
        *inside = accept(listener.fd(), nullptr, nullptr);
        ASSERT_GE(*outside, 0);
        ASSERT_GE(*inside, 0);
    }

    int origin = -1, client = -1, from_fd = -1, to_fd = -1;
    Socket *from = nullptr, *to = nullptr;
};

} // namespace

TEST_F(SpliceTest, MovesEveryByteInOrderAndCountsThem) {
    std::string body;
    for (int i = 0; body.size() < 3 * 1024 * 1024; i++)
        body += std::to_string(i) + ",";
    std::thread writer([&] {
        EXPECT_TRUE(send_all(origin, body));
        shutdown(origin, SHUT_WR);
    });
    std::string got;
    std::thread reader([&] { got = receive_until_closed(client); });
    ASSERT_TRUE(from->CanSpliceTo(to));
    std::uint64_t moved = 0;
    long n;
    while ((n = from->SpliceTo(to, 131072, 5)) > 0)
        moved += static_cast<std::uint64_t>(n);
    EXPECT_EQ(n, 0) << "the origin's close is the end of the stream";
    writer.join();
    shutdown(to->fd, SHUT_WR);
    reader.join();
    EXPECT_EQ(moved, body.size());
    EXPECT_TRUE(got == body) << "bytes differ";
    EXPECT_EQ(from->bytes_in, body.size());
    EXPECT_EQ(to->bytes_out, body.size());
    EXPECT_FALSE(to->error);
}

TEST_F(SpliceTest, SilenceAndAStalledDestinationAreBounded) {
    // Nothing arrives: the wait ends with EAGAIN after the given time.
    EXPECT_EQ(from->SpliceTo(to, 65536, 0), -1);
    EXPECT_EQ(errno, EAGAIN);

    // A client that never reads: once the kernel's buffers are full the write waits `to`'s
    // timeout, then the destination is marked failed and what it did not take counts as dropped.
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(to_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string block(1 << 20, 'x');
    std::thread writer([&] {
        std::size_t at = 0;
        ssize_t n;
        while (at < block.size() && (n = send(origin, block.data() + at, block.size() - at, MSG_NOSIGNAL)) > 0)
            at += static_cast<std::size_t>(n);
    });
    std::uint64_t moved = 0;
    long n;
    while (!to->error && (n = from->SpliceTo(to, 131072, 2)) > 0)
        moved += static_cast<std::uint64_t>(n);
    EXPECT_TRUE(to->error);
    EXPECT_GT(to->bytes_dropped, 0u);
    EXPECT_EQ(to->bytes_out + to->bytes_dropped, moved);
    shutdown(origin, SHUT_RDWR); // wakes the writer if it still waits
    writer.join();
}

TEST_F(SpliceTest, OnlyWhenNothingMustSeeTheBytes) {
    EXPECT_TRUE(from->CanSpliceTo(to));
    EXPECT_FALSE(from->CanSpliceTo(from));
    to->Hold();
    EXPECT_FALSE(from->CanSpliceTo(to)) << "held bytes must leave first";
    to->Flush();
    ASSERT_EQ(write(origin, "ab", 2), 2);
    ASSERT_EQ(from->Read(nullptr, -1, 2), 2);
    EXPECT_FALSE(from->CanSpliceTo(to)) << "buffered input goes first";
    char buf[2];
    from->Read(buf, 2);
    EXPECT_TRUE(from->CanSpliceTo(to));
    int id = to->CallBackAdd([](void *, unsigned, char *) { return 0; }, nullptr, SOCKCB_WRITE);
    EXPECT_FALSE(from->CanSpliceTo(to)) << "a callback sees every byte";
    to->CallBackRemove(id);
    LimitGroup group(1000000);
    from->SetRate(&group, nullptr);
    EXPECT_FALSE(from->CanSpliceTo(to)) << "a bandwidth group counts every byte";
    from->SetRate(nullptr, nullptr);
}
