/*
 * Tests the chunked transfer-coding helpers. `chunk_size_parse` checks single size lines.
 * `chunk_size_read`, `chunk_end_read` and `chunk_trailer_read` are driven in message order over a
 * socket pair, with the caller reading each chunk's data itself between the size and the line end.
 * Each reader returns `CHUNK_OK`, `CHUNK_MALFORMED` or `CHUNK_CLOSED`.
 */
#include "http/chunked.h"
#include "net/socket.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

// Sizes are bare hex digits, at most 15 of them, or 60 bits, so the value always fits in 64 bits.
// They may be followed by spaces or a ";" extension, and end with CRLF or a bare LF.
TEST(ChunkedTest, SizeLines) {
    struct Case {
        std::string line;
        bool ok;
        std::uint64_t size;
    } cases[] = {
        {"0\r\n", true, 0},
        {"1a3F\r\n", true, 0x1a3f},
        {"10\n", true, 16},
        {"5;name=value\r\n", true, 5},
        {"5 \r\n", true, 5},
        {"fffffffffffffff\r\n", true, 0xfffffffffffffffULL},
        {"1000000000000000\r\n", false, 0}, // 16 digits: could overflow
        {"0x10\r\n", false, 0},
        {"-1\r\n", false, 0},
        {" 5\r\n", false, 0},
        {"+5\r\n", false, 0},
        {"\r\n", false, 0},
        {"5", false, 0},             // no line end
        {"5\r\r\n", false, 0},       // a stray CR
        {"5;ext\rx\r\n", false, 0},  // CR inside an extension
        {"5g\r\n", false, 0},
        {std::string("5\0\r\n", 4), false, 0},
    };
    for (const Case &c : cases) {
        // The preset value is only compared when parsing succeeds.
        std::uint64_t size = 77;
        EXPECT_EQ(chunk_size_parse(c.line.data(), c.line.size(), &size), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.line;
        }
    }
}

TEST(ChunkedTest, ReadsFramingFromASocket) {
    settings_reset();
    SocketPair pair;
    Socket socket(pair.take());
    // One 5-byte chunk, the last chunk with a trailer, then a 3-byte chunk followed by "XY" where
    // its CRLF should be.
    pair.send("5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n3\r\nabcXY");
    std::uint64_t size = 0;
    ASSERT_EQ(chunk_size_read(&socket, 2, &size), CHUNK_OK);
    EXPECT_EQ(size, 5u);
    char body[5];
    ASSERT_EQ(socket.Read(body, 5, 2), 5);
    EXPECT_EQ(chunk_end_read(&socket, 2), CHUNK_OK);
    ASSERT_EQ(chunk_size_read(&socket, 2, &size), CHUNK_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(chunk_trailer_read(&socket, 2), CHUNK_OK) << "trailers are read and dropped";
    ASSERT_EQ(chunk_size_read(&socket, 2, &size), CHUNK_OK);
    char abc[3];
    ASSERT_EQ(socket.Read(abc, 3, 2), 3);
    // "XY" is not the empty line that must follow chunk data.
    EXPECT_EQ(chunk_end_read(&socket, 2), CHUNK_MALFORMED) << "the line after a chunk must be empty";
    pair.close_peer();
    // Once the peer has closed, the next size read reports `CHUNK_CLOSED`.
    EXPECT_EQ(chunk_size_read(&socket, 2, &size), CHUNK_CLOSED);
}
