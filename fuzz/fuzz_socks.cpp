// SOCKS server replies: the first byte picks the protocol (bit 0: SOCKS5) and whether credentials
// are set (bit 1); the rest is what the server sends before it closes.
#include "http/header.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/socks.h"
#include "runtime/mem.h"

#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The whole reply must fit the socket buffer: it is written before the client reads.
    if (size < 1 || size > 16384)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    if (write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR); // the client reads the end of the stream after the reply
    CONNECTION_T *c = connection_new();
    c->timeout = 1;
    c->request = header_new();
    c->request->host = xstrdup("127.0.0.1");
    c->request->port = 443;
    if (data[0] & 2) {
        c->forward_user = "user";
        c->forward_password = "password";
    }
    c->server_socket.reset(new Socket(fds[0]));
    c->server_socket->Blocking(false);
    if (data[0] & 1)
        proxy_socks5(c);
    else
        proxy_socks4(c);
    connection_free(c);
    close(fds[1]);
    return 0;
}
