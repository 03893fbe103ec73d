/*
 * Exercises the body relays and the buffered body read over two socket pairs. The test writes raw
 * wire bytes into the source pair's peer, the code under test reads them through `source` and
 * writes through `destination`, and the test reads the result from the destination pair's peer.
 * body_relay moves a sized or close-delimited body, chunked_relay parses chunked framing and
 * writes it out again, and body_read gathers a body into a Filebuf under an optional limit and
 * tap. Table tests call TearDown then SetUp between cases so each case starts on fresh sockets and
 * settings.
 */
#include "http/transfer.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The test writes into `source` through source_pair; `destination` writes to destination_pair.
class TransferTest : public testing::Test {
protected:
    // Settings are reset first so values changed by earlier tests do not carry over; each pair
    // then hands one end to a heap Socket, which TearDown deletes.
    void SetUp() override {
        settings_reset();
        source_pair = SocketPair(); // fresh pairs: table tests set up again for each case
        destination_pair = SocketPair();
        // The Socket wraps the end taken from the pair, while the pair keeps the peer the test
        // sends to, reads from, or reaches through peer().
        source = new Socket(source_pair.take());
        destination = new Socket(destination_pair.take());
    }
    // Table tests call this by hand before SetUp, so both pointers are deleted before SetUp
    // replaces them.
    void TearDown() override {
        delete source;
        delete destination;
    }
    // Closing the peer after sending is what ends a close-delimited body, and what makes a short
    // sized body fail at once instead of waiting.
    void send_and_close(const std::string &wire) {
        source_pair.send(wire);
        source_pair.close_peer();
    }
    // Returns only what has already arrived at the destination peer, so an empty result shows that
    // nothing was sent yet.
    std::string received() { return destination_pair.receive_available(); }

    SocketPair source_pair, destination_pair;
    Socket *source = nullptr, *destination = nullptr;
};

} // namespace

// 104 bytes arrive; a sized relay of 100 stops exactly there and leaves "NEXT" unread, then the
// call with length -1 relays until the close and picks up those 4 bytes.
TEST_F(TransferTest, SizedAndUntilCloseBodies) {
    send_and_close(std::string(100, 'b') + "NEXT");
    TransferResult r = body_relay(source, destination, 100, 2);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.moved, 100u);
    EXPECT_EQ(received(), std::string(100, 'b')) << "not a byte of what follows the body";
    r = body_relay(source, destination, -1, 2);
    EXPECT_TRUE(r.complete) << "a body delimited by the close";
    EXPECT_EQ(received(), "NEXT");
}

// 60 of 100 promised bytes and then a close: the relay is incomplete, yet it still counts and
// passes on the 60 it got.
TEST_F(TransferTest, AShortBodyIsAFailure) {
    send_and_close(std::string(60, 'b'));
    TransferResult r = body_relay(source, destination, 100, 2);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.moved, 60u);
}

// The input carries a chunk extension ";x=y", a bare "\n" after the first chunk's data, and a
// trailer. The output has plain CRLF size lines with the extension and trailer dropped, and moved
// counts only data bytes: 5 + 3 = 8.
TEST_F(TransferTest, ChunkedBodiesAreReframed) {
    send_and_close("5;x=y\r\nhello\n3\r\nabc\r\n0\r\nTrailer: t\r\n\r\nNEXT");
    TransferResult r = chunked_relay(source, destination, 2);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.moved, 8u) << "only body bytes count";
    EXPECT_EQ(received(), "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
}

// malformed separates a framing error from a close in the middle of a chunk; in every case no
// "0\r\n\r\n" may be written, so the reader never takes a cut body for a whole one.
TEST_F(TransferTest, BrokenChunkedBodiesGetNoLastChunk) {
    struct Case {
        const char *wire;
        bool malformed;
    } cases[] = {
        {"5\r\nhel", false},           // the server closed inside a chunk
        {"5\r\nhelloXX\r\n", true},    // the line after a chunk is not empty
        {"0x5\r\nhello\r\n", true},    // not a chunk size
    };
    for (const Case &c : cases) {
        // Fresh sockets for each case, since the previous case closed the source's peer.
        TearDown();
        SetUp();
        send_and_close(c.wire);
        TransferResult r = chunked_relay(source, destination, 2);
        EXPECT_FALSE(r.complete) << c.wire;
        EXPECT_EQ(r.malformed, c.malformed) << c.wire;
        EXPECT_EQ(received().find("0\r\n\r\n"), std::string::npos) << c.wire;
    }
}

// With the chunked flag set, the two chunks decode to 4 + 5 = 9 bytes in the buffer, and a limit
// of 0 does not stop this read.
TEST_F(TransferTest, BufferedBodiesHaveALimit) {
    send_and_close("4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n");
    Filebuf body;
    TransferResult r = body_read(source, &body, -1, true, 2, 0);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(std::string(body.data(), body.len()), "wikipedia");

    TearDown();
    SetUp();
    send_and_close(std::string(5000, 'z'));
    Filebuf capped;
    // 5000 unchunked bytes against a limit of 1000: the read ends with too_large. The check below
    // allows the buffer up to one BLOCKSIZE past the limit.
    r = body_read(source, &capped, -1, false, 2, 1000);
    EXPECT_TRUE(r.too_large);
    EXPECT_FALSE(r.complete);
    EXPECT_LE(capped.len(), 1000u + static_cast<std::size_t>(BLOCKSIZE));
}

// The destination peer is never read and its receive buffer is shrunk to 4096, so it fills fast.
// The relay must then give up with dest_failed and destination->error set, instead of draining the
// whole 4 MiB source.
TEST_F(TransferTest, ADestinationThatStopsReadingEndsTheRelay) {
    int small = 4096;
    setsockopt(destination_pair.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    destination->Set_timeout(1);
    destination->Blocking(false); // as client sockets are
    std::string body(4 << 20, 'q');
    // The writer is cut short when the relay stops.
    std::thread writer([&] { write(source_pair.peer(), body.data(), body.size()); });
    TransferResult r = body_relay(source, destination, static_cast<std::int64_t>(body.size()), 2);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(r.dest_failed);
    EXPECT_LT(r.moved, body.size()) << "the source is not drained for a reader that is gone";
    EXPECT_TRUE(destination->error);
    // The writer is still blocked in write() on the unread rest; shutting the source's read side
    // ends that write so join returns.
    shutdown(source->fd, SHUT_RD); // lets the writer finish
    writer.join();
}

// Limit 5 with chunks of 3, 6 and 2: "abc" fits, and the size line of the next chunk is consumed
// before the limit stops the read, so chunk_left reports 6 data bytes still owed. chunked_relay,
// given that count and false, resumes inside the chunk and writes "defghi" then "jk" without
// framing.
TEST_F(TransferTest, AChunkedBodyTooLargeToHoldGoesOnAsPlainBytes) {
    send_and_close("3\r\nabc\r\n6\r\ndefghi\r\n2\r\njk\r\n0\r\n\r\n");
    Filebuf start;
    TransferResult r = body_read(source, &start, -1, true, 2, 5);
    ASSERT_TRUE(r.too_large);
    EXPECT_EQ(std::string(start.data(), start.len()), "abc");
    EXPECT_EQ(r.chunk_left, 6u) << "the chunk whose size line was taken";
    r = chunked_relay(source, destination, 2, false, r.chunk_left);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(received(), "defghijk") << "no chunk framing for a reader that cannot take it";
}

// The peer is never closed: after 3 of 10 bytes the relay waits for more, gives up, and returns
// incomplete with moved 3.
TEST_F(TransferTest, ASilentSourceEndsTheRelay) {
    source_pair.send("abc");
    TransferResult r = body_relay(source, destination, 10, 1);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.moved, 3u);
}

// Hold gathers writes until Flush. A write of HOLD_MAX bytes on top of the 10 held ones must still
// come out after them, in order; after Flush, writes go straight out.
TEST_F(TransferTest, HeldWritesLeaveTogetherAndInOrder) {
    destination->Hold();
    destination->Write("head ", 5);
    destination->Write("body ", 5);
    EXPECT_EQ(received(), "") << "gathered, not sent";
    std::string big(Socket::HOLD_MAX, 'x');
    destination->Write(big.data(), static_cast<long>(big.size()));
    destination->Flush();
    EXPECT_EQ(received(), "head body " + big);
    destination->Write("after", 5); // no longer held
    EXPECT_EQ(received(), "after");
}

// The relay needs 6 bytes but only 3 are there. It must send the held "HEAD " and those 3 before
// it blocks for the rest, or the 8-byte recv loop below stalls until the 10-second guard.
TEST_F(TransferTest, HeldBytesLeaveBeforeTheRelayWaits) {
    // A stream whose next bytes are slow to come: what arrived is passed on before the wait.
    source_pair.send("abc");
    destination->Hold();
    destination->Write("HEAD ", 5);
    TransferResult r;
    // Runs in a thread because the relay blocks until "def" is sent.
    std::thread relay([&] { r = body_relay(source, destination, 6, 10); });
    struct timeval limit = {10, 0}; // only against a hang
    setsockopt(destination_pair.peer(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string first;
    char buf[64];
    // recv is used directly because the bytes come from the relay thread while it still runs, and
    // receive_available only sees what has already arrived.
    while (first.size() < 8) {
        ssize_t n = recv(destination_pair.peer(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        first.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(first, "HEAD abc");
    source_pair.send("def");
    relay.join();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(received(), "def");
}

// A large body passes through the thread's pipe: every byte arrives, in order, and the relay is
// complete.
TEST_F(TransferTest, LargeBodiesArriveWholeThroughThePipe) {
    std::string body;
    // Comma-separated counting numbers past 3 MiB make any lost, doubled or shuffled span visible
    // in the comparison.
    for (int i = 0; body.size() < (3u << 20); i++)
        body += std::to_string(i) + ",";
    std::thread writer([&] { source_pair.send(body); });
    std::string got;
    // The destination is drained at the same time, so a full socket buffer cannot stall the relay.
    std::thread reader([&] { got = receive_until_closed(destination_pair.peer()); });
    TransferResult r = body_relay(source, destination, static_cast<std::int64_t>(body.size()), 5);
    writer.join();
    // Half-closing the destination's write side is what ends receive_until_closed in the reader
    // thread.
    shutdown(destination->fd, SHUT_WR);
    reader.join();
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.dest_failed);
    EXPECT_EQ(r.moved, body.size());
    EXPECT_TRUE(got == body) << "bytes lost, doubled or out of order";
}

namespace {

// Takes bytes until it has seen `stop_after`, then refuses.
class CountingTap final : public BodyTap {
public:
    explicit CountingTap(std::size_t stop_after) : stop_after_(stop_after) {}
    // Each call appends first and then compares. With stop_after 4, the 4-byte first chunk is kept
    // in seen and refused in the same call.
    bool take(const char *data, std::size_t len) override {
        seen.append(data, len);
        return seen.size() < stop_after_;
    }
    std::string seen;

private:
    std::size_t stop_after_;
};

} // namespace

// A tap of 1000 accepts all 9 decoded bytes; a tap of 4 refuses after the first chunk, which ends
// the read incomplete with only that chunk in the buffer.
TEST_F(TransferTest, ABufferedReadShowsItsBytesToATapThatMayEndIt) {
    send_and_close("4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n");
    Filebuf body;
    CountingTap all(1000);
    TransferResult r = body_read(source, &body, -1, true, 2, 0, &all);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(all.seen, "wikipedia") << "body bytes only, no chunk framing";

    TearDown();
    SetUp();
    send_and_close("4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n");
    Filebuf cut;
    CountingTap first(4);
    r = body_read(source, &cut, -1, true, 2, 0, &first);
    EXPECT_FALSE(r.complete) << "a tap that refuses ends the read";
    EXPECT_EQ(first.seen, "wiki");
    EXPECT_EQ(std::string(cut.data(), cut.len()), "wiki");
}
