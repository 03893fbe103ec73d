/*
 * Exercises Socket over a connected socket pair from the test support: buffered and timed reads,
 * line reading with cuts, bytes pushed back in front, frozen and flushed writes, Filebuf
 * transfers, buffer sizing, callbacks and the refused TLS server role, plus LimitGroup's per-slice
 * allowance. Each fixture test gets a fresh Socket on one end of the pair, switched to
 * non-blocking mode, while the test sends and receives through the other end. The counters
 * bytes_in, bytes_out and bytes_dropped are checked alongside the returned counts.
 */
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected pair: `socket` wraps one end, the test talks through the other.
class SocketTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        socket = new Socket(pair.take());
        socket->Blocking(false);
    }
    void TearDown() override { delete socket; }
    // Reads one line with a two-second wait; a result below 1 comes back as "<n>", so a timeout
    // (-1) or end of stream (0) shows up in the string comparison.
    std::string line(long dst_len = 256) {
        char dst[256];
        long n = socket->GetLine(dst, dst_len, 2);
        return n < 1 ? "<" + std::to_string(n) + ">" : std::string(dst);
    }

    SocketPair pair;
    Socket *socket = nullptr;
};

} // namespace

TEST_F(SocketTest, ReadServesBufferedBytesFirst) {
    pair.send("abcdefgh");
    // bytes_in counts the 8 bytes when they arrive in the buffer, not when they are later copied
    // out.
    ASSERT_EQ(socket->Read(nullptr, -1, 2), 8) << "fill mode reads into the input buffer";
    char buf[8] = {};
    EXPECT_EQ(socket->Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(socket->in_length(), 5u);
    EXPECT_EQ(socket->bytes_in, 8u);

    // Closing the peer does not discard buffered input: the remaining 5 bytes are still served
    // before the fill reports 0.
    pair.close_peer();
    EXPECT_EQ(socket->Read(buf, 5), 5);
    EXPECT_EQ(socket->Read(nullptr, -1, 2), 0) << "end of stream";
    EXPECT_EQ(socket->in_length(), 0u);
}

TEST_F(SocketTest, ReadTimesOutWithoutData) {
    char buf[4];
    errno = 0;
    // A one-second wait with no data ends in -1 with errno EAGAIN while the error flag stays
    // clear, so a timeout is not treated as a failed connection.
    EXPECT_EQ(socket->Read(buf, 4, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(socket->error);
}

TEST_F(SocketTest, AZeroWaitReadsWhatIsAlreadyThere) {
    char buf[8] = {};
    EXPECT_EQ(socket->Read(buf, 8, 0), -1) << "nothing there: no wait either";
    pair.send("ready");
    EXPECT_EQ(socket->Read(buf, 8, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "ready");
}

TEST_F(SocketTest, GetLineCutsAndKeepsTheNextLine) {
    pair.send("abcdefghijklmnop\r\nsecond\nthird\n");
    char dst[10];
    // The 10-byte destination holds 9 characters and the terminator; a return of 10, the
    // destination size, marks the cut, and the rest of the first line up to its CRLF is skipped.
    EXPECT_EQ(socket->GetLine(dst, 10, 2), 10);
    EXPECT_STREQ(dst, "abcdefghi");
    EXPECT_EQ(line(), "second\n");
    std::uint64_t read_so_far = socket->bytes_in;
    EXPECT_EQ(line(), "third\n") << "lines that arrived together need no further read";
    EXPECT_EQ(socket->bytes_in, read_so_far);
    EXPECT_EQ(line(), "<-1>") << "no more data within the wait";
}

TEST_F(SocketTest, OverlongLinesAreBounded) {
    std::string huge(Socket::MAX_LINE * 3, 'x');
    // The data is three times MAX_LINE, so it is sent from a thread while GetLine reads.
    std::thread writer([&] { pair.send(huge + "\nafter\n"); });
    char dst[16];
    EXPECT_EQ(socket->GetLine(dst, sizeof dst, 5), 16);
    // Holding the cut line grows the buffer by at most MAX_LINE plus two STEPs, not by the whole
    // line.
    EXPECT_LE(socket->in_capacity(), Socket::MAX_LINE + 2 * Socket::STEP);
    EXPECT_EQ(line(), "after\n") << "the rest of the cut line is dropped";
    writer.join();
}

TEST_F(SocketTest, PushFrontPutsBytesBeforeTheLine) {
    pair.send("rest of line\n");
    ASSERT_GT(socket->Read(nullptr, -1, 2), 0);
    socket->PushFront("go ", 3);
    EXPECT_EQ(line(), "go rest of line\n");
}

TEST_F(SocketTest, FrozenWritesQueueAndFlushKeepsOrder) {
    socket->Freeze(true);
    // While frozen, Write returns 0 and keeps the five bytes in the output queue; nothing reaches
    // the peer.
    EXPECT_EQ(socket->Write("hello", 5), 0);
    EXPECT_EQ(socket->out_length(), 5u);
    EXPECT_EQ(pair.receive_available(), "");
    socket->Freeze(false);
    EXPECT_EQ(socket->Write(" world", 6), 6) << "queued bytes leave first, then the new ones directly";
    EXPECT_EQ(pair.receive_available(), "hello world");
    // Queued and direct bytes are counted alike: 5 + 6 = 11.
    EXPECT_EQ(socket->bytes_out, 11u);
    socket->Freeze(true);
    socket->Write("!", 1);
    socket->Flush();
    EXPECT_FALSE(socket->frozen);
    EXPECT_EQ(pair.receive_available(), "!");
}

TEST_F(SocketTest, FlushGivesUpOnAPeerThatStopsReading) {
    // Shrinking both kernel buffers leaves most of the 1 MiB block queued in the Socket, and the
    // one-second timeout bounds how long Flush waits on the peer.
    int small = 4096;
    setsockopt(pair.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(socket->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string block(1 << 20, 'z');
    socket->Write(block.data(), static_cast<long>(block.size()));
    EXPECT_GT(socket->out_length(), 0u);
    socket->Set_timeout(1);
    std::size_t queued = socket->out_length();
    socket->Flush(); // must return: the peer never reads
    EXPECT_TRUE(socket->error);
    EXPECT_EQ(socket->out_length(), 0u);
    // The bound lets up to 65536 of the queued bytes still leave during the flush.
    EXPECT_GE(socket->bytes_dropped, queued - 65536) << "what never left is counted as dropped";
    EXPECT_EQ(socket->bytes_dropped + socket->bytes_out, block.size());
}

TEST_F(SocketTest, FilebufsInAndOut) {
    Filebuf out;
    out.Add("body bytes", 10);
    EXPECT_EQ(socket->WriteFilebuf(&out), 10);
    EXPECT_EQ(pair.receive_available(), "body bytes");
    pair.send("queued input");
    ASSERT_GT(socket->Read(nullptr, -1, 2), 0);
    Filebuf in;
    // All 12 buffered input bytes move to the Filebuf and the input buffer is released, leaving
    // capacity 0.
    EXPECT_EQ(socket->XfertoFilebuf(&in, 0), 12u);
    EXPECT_EQ(std::string(in.data(), in.len()), "queued input");
    EXPECT_EQ(socket->in_capacity(), 0u);
}

TEST_F(SocketTest, WriteToAClosedPeerFails) {
    pair.close_peer();
    EXPECT_EQ(socket->Write("x", 1), -1);
    EXPECT_TRUE(socket->error);
}

TEST_F(SocketTest, BufferGrowthRule) {
    // Capacities come in whole 64 KiB steps: 65537 bytes need two (131072), and a later request
    // for 100 shrinks it to one (65536).
    socket->Resize(65537, 0);
    EXPECT_EQ(socket->in_capacity(), 131072u);
    socket->Resize(100, 0);
    EXPECT_EQ(socket->in_capacity(), 65536u);
    socket->Clear(0);
    EXPECT_EQ(socket->in_capacity(), 65536u) << "an emptied buffer keeps up to 64 KiB";
    socket->ReleaseIdle();
    EXPECT_EQ(socket->in_capacity(), 0u) << "an idle connection gives it back";
}

TEST_F(SocketTest, Callbacks) {
    static std::string seen;
    seen.clear();
    // The lambda captures nothing so it converts to a plain function pointer, which is why the
    // string it appends to is static.
    auto record = [](void *arg, unsigned len, char *) {
        seen += static_cast<const char *>(arg) + std::to_string(len) + ";";
        return 0;
    };
    int reader = socket->CallBackAdd(record, const_cast<char *>("r"), SOCKCB_READ);
    socket->CallBackAdd(record, const_cast<char *>("w"), SOCKCB_WRITE);
    pair.send("abc");
    char buf[8];
    socket->Read(buf, 8, 2);
    socket->Write("xy", 2);
    // Each callback got the byte count of its own direction: 3 read, 2 written.
    EXPECT_EQ(seen, "r3;w2;");
    socket->CallBackMaskSet(reader, 0);
    pair.send("d");
    socket->Read(buf, 8, 2);
    EXPECT_EQ(seen, "r3;w2;") << "a cleared mask pauses the callback";
    EXPECT_EQ(socket->CallBackRemove(reader), 1);
    // Removing an id that is already gone ends the process with exit code 1, so it runs as a death
    // test.
    EXPECT_EXIT(socket->CallBackRemove(reader), testing::ExitedWithCode(1), "");
}

TEST_F(SocketTest, ServerRoleIsRefused) {
    EXPECT_FALSE(socket->Encrypt(2, "localhost"));
    EXPECT_FALSE(socket->ssl_active);
}

TEST(LimitGroupTest, AllowanceStaysWithinTheSlice) {
    // A rate of 100000 gives a slice of a tenth, 10000; after Incr(4000) the slice has 10000 -
    // 4000 = 6000 left.
    LimitGroup group(100000);
    EXPECT_EQ(group.slice, 10000);
    EXPECT_EQ(group.Allowance(), 10000u);
    group.Incr(4000);
    EXPECT_EQ(group.Allowance(), 6000u);
    group.Incr(6000);
    EXPECT_EQ(group.Allowance(), 10000u) << "a spent window is slept out, then a new one starts";
    EXPECT_FALSE(group.New()->Delete());
    EXPECT_TRUE(group.Delete());
}

TEST_F(SocketTest, LinesTakenFromTheFrontSurviveRefillsAndPushFront) {
    // Lines are consumed by moving the buffer's front; a refill or a push-back must still see the
    // unread bytes exactly once and in order.
    std::string block;
    for (int i = 0; i < 2000; i++)
        block += "line " + std::to_string(i) + "\n";
    std::thread writer([&] { pair.send(block); });
    std::string got;
    for (int i = 0; i < 1000; i++)
        got += line();
    writer.join();
    socket->PushFront("again\n", 6);
    EXPECT_EQ(line(), "again\n");
    for (int i = 1000; i < 2000; i++)
        got += line();
    EXPECT_EQ(got, block);
    EXPECT_EQ(socket->in_length(), 0u);
    EXPECT_LE(socket->in_capacity(), Socket::STEP) << "an emptied buffer keeps up to 64 KiB";
}
