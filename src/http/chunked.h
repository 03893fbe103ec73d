// The chunked transfer coding, read strictly: a proxy that reads framing more loosely than the
// server behind it can be made to see two requests where the server sees one.
#pragma once

#include <cstddef>
#include <cstdint>

class Socket;

// Parses a chunk-size line ("1a3f", optionally ";ext..." and the line end). Hexadecimal digits
// only (no sign, no "0x", no blanks before the digits), at most 15 of them, the line ending in
// CRLF or LF with no other CR. Returns true and the size, or false for anything else.
bool chunk_size_parse(const char *line, std::size_t len, std::uint64_t *size);

// Results of the chunk readers below.
enum : int {
    CHUNK_OK = 0,
    CHUNK_CLOSED = -1,    // the peer closed or the wait ran out
    CHUNK_MALFORMED = -2, // the framing is not valid chunked coding
};

// Reads one chunk-size line from `socket`, waiting at most `timeout` seconds.
int chunk_size_read(Socket *socket, int timeout, std::uint64_t *size);
// Reads the empty line that ends a chunk (CRLF or LF, nothing else).
int chunk_end_read(Socket *socket, int timeout);
// Reads and drops the trailer section after the last chunk, up to and including its empty line;
// at most 64 lines.
int chunk_trailer_read(Socket *socket, int timeout);
