// What an FTP server sends: the first byte picks the listing parser (even) or the reply reader
// (odd); the rest is the listing, or the replies on the control connection before it closes.
#include "http/ftp.h"
#include "net/socket.h"
#include "pipeline/dirlist.h"

#include <cstdint>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        std::vector<DirEntry> entries = dir_list_parse(rest, 1797205257);
        dir_list_sort(entries, data[0] & 2, (data[0] >> 2) & 3);
        DirPage page;
        page.path = "/";
        dir_list_page(page, entries);
        struct sockaddr_in address{};
        ftp_pasv_parse(rest, &address);
        return 0;
    }
    // The whole reply must fit the socket buffer: it is written before it is read.
    if (rest.size() > 16384)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    if (write(fds[1], rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR);
    Socket control(fds[0]);
    FtpReply reply;
    while (ftp_code_wait(&control, 226, 250, 1, &reply) >= 0) {
        std::uint64_t length = 0;
        ftp_size_parse(reply.text, &length);
    }
    close(fds[1]);
    return 0;
}
