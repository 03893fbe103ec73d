#include "http/chunked.h"

#include "net/socket.h"

#include <cstring>

bool chunk_size_parse(const char *line, std::size_t len, std::uint64_t *size) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < len; i++) {
        char ch = line[i];
        int digit = ch >= '0' && ch <= '9' ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
        if (digit < 0)
            break;
        if (i >= 15) // 2^60 bytes is more than anyone sends; beyond, the value could wrap
            return false;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    if (i == 0)
        return false;
    // What follows the digits: optional extensions, then the line end. A CR anywhere but just
    // before the LF is a framing trick, not a line end.
    std::size_t end = len;
    if (end == 0 || line[end - 1] != '\n')
        return false;
    end--;
    if (end > i && line[end - 1] == '\r')
        end--;
    if (std::memchr(line + i, '\r', end - i) || std::memchr(line + i, '\0', end - i))
        return false;
    if (end > i && line[i] != ';' && line[i] != ' ' && line[i] != '\t')
        return false;
    *size = value;
    return true;
}

static int read_line(Socket *socket, int timeout, char *line, std::size_t size, std::size_t *len) {
    long n = socket->GetLine(line, static_cast<long>(size), timeout);
    if (n < 1)
        return CHUNK_CLOSED;
    // A line cut by the buffer is never valid framing.
    if (static_cast<std::size_t>(n) == size)
        return CHUNK_MALFORMED;
    *len = static_cast<std::size_t>(n);
    return CHUNK_OK;
}

int chunk_size_read(Socket *socket, int timeout, std::uint64_t *size) {
    char line[256];
    std::size_t len = 0;
    int rc = read_line(socket, timeout, line, sizeof line, &len);
    if (rc != CHUNK_OK)
        return rc;
    return chunk_size_parse(line, len, size) ? CHUNK_OK : CHUNK_MALFORMED;
}

static bool is_empty_line(const char *line, std::size_t len) {
    return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

int chunk_end_read(Socket *socket, int timeout) {
    // Byte by byte, so that anything but a line end is refused at once instead of waited on.
    char ch;
    if (socket->Read(&ch, 1, timeout) != 1)
        return CHUNK_CLOSED;
    if (ch == '\n')
        return CHUNK_OK;
    if (ch != '\r')
        return CHUNK_MALFORMED;
    if (socket->Read(&ch, 1, timeout) != 1)
        return CHUNK_CLOSED;
    return ch == '\n' ? CHUNK_OK : CHUNK_MALFORMED;
}

int chunk_trailer_read(Socket *socket, int timeout) {
    char line[8192];
    for (int lines = 0; lines < 64; lines++) {
        std::size_t len = 0;
        int rc = read_line(socket, timeout, line, sizeof line, &len);
        if (rc != CHUNK_OK)
            return rc;
        if (is_empty_line(line, len))
            return CHUNK_OK;
    }
    return CHUNK_MALFORMED;
}
