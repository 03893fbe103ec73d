#include "pipeline/socks.h"

#include "http/header.h"
#include "net/connect.h"
#include "net/dns.h"
#include "net/socket.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "session/record.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>

namespace {

// One length byte carries a host, user or password in both protocols.
constexpr std::size_t kFieldMax = 255;

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes, all of them within `seconds` in total: a server that trickles its reply
// a byte at a time must not stretch the wait past the connection's timeout.
bool read_exact(Socket *s, unsigned char *buf, std::size_t n, int seconds) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    std::size_t got = 0;
    while (got < n) {
        if (!s->Pending()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            struct pollfd p = {s->fd, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || !(p.revents & POLLIN))
                return false; // silent, or closed without data
        }
        long r = s->Read(reinterpret_cast<char *>(buf) + got, static_cast<long>(n - got), 0);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r == 0 || errno != EAGAIN)
            return false;
    }
    return true;
}

bool send_all(Socket *s, const std::string &bytes) {
    s->Write(bytes.data(), static_cast<long>(bytes.size()));
    s->Flush();
    return !s->error;
}

void append_port(std::string *out, unsigned port) {
    out->push_back(static_cast<char>((port >> 8) & 0xFF));
    out->push_back(static_cast<char>(port & 0xFF));
}

// The length byte and the bytes of a field the caller has bounded to kFieldMax.
void append_field(std::string *out, const std::string &field) {
    out->push_back(static_cast<char>(field.size()));
    *out += field;
}

bool usable(const CONNECTION_T *c) {
    return c && c->server_socket && c->request && c->request->host;
}

int socks4_reply_status(const unsigned char reply[8]) {
    switch (reply[1]) {
    case 0x5A:
        return 1;
    case 0x5B:
        return CONNECT_FAILED;
    case 0x5C: // the server could not reach our identd
    case 0x5D: // identd answered with another user id
        return CONNECT_IDENT_REFUSED;
    default:
        return CONNECT_BAD_REQUEST;
    }
}

// The bytes of the bound address and port after the reply's head (and, for a name, its length
// byte); 0 for an address type RFC 1928 does not define, whose length nobody can know: reading a
// guess would leave the rest of the address in the tunnel.
std::size_t socks5_address_rest(const unsigned char head[4], unsigned char first) {
    switch (head[3]) {
    case 0x01:
        return 6; // IPv4 and port
    case 0x03:
        return static_cast<std::size_t>(first) + 2; // the name after its length byte, and port
    case 0x04:
        return 18; // IPv6 and port
    default:
        return 0;
    }
}

} // namespace

int proxy_socks4(CONNECTION_T *c) {
    if (!usable(c))
        return CONNECT_BAD_REQUEST;
    Socket *s = c->server_socket.get();
    std::size_t user_len = strnlen(username, sizeof username);
    if (user_len > kFieldMax) {
        putlog(LOG_FORWARD | LOG_ERROR, "[IP:%s] SOCKS4: user id longer than %zu bytes", c->client_ip.c_str(),
               kFieldMax);
        return CONNECT_FAILED;
    }
    HOSTENT *address = net_dns(c->request->host);
    if (!address)
        return CONNECT_NO_ADDRESS;
    std::string request = {0x04, 0x01};
    append_port(&request, c->request->port);
    request.append(address->addr, 4);
    hostent_free(address);
    request.append(username, user_len);
    request.push_back('\0');
    if (!send_all(s, request))
        return CONNECT_FAILED;

    unsigned char reply[8];
    if (!read_exact(s, reply, sizeof reply, c->timeout))
        return CONNECT_FAILED;
    return socks4_reply_status(reply);
}

int proxy_socks5(CONNECTION_T *c) {
    if (!usable(c))
        return CONNECT_BAD_REQUEST;
    Socket *s = c->server_socket.get();
    std::string host = c->request->host;
    // Refused before a byte is sent: a length byte cannot carry more, and a truncated field would
    // name another host or user.
    if (host.empty() || host.size() > kFieldMax || c->forward_user.size() > kFieldMax ||
        c->forward_password.size() > kFieldMax) {
        putlog(LOG_FORWARD | LOG_ERROR,
               "[IP:%s] SOCKS5: host, user or password empty or longer than %zu bytes", c->client_ip.c_str(),
               kFieldMax);
        return CONNECT_FAILED;
    }

    if (!send_all(s, std::string{0x05, 0x02, 0x00, 0x02}))
        return CONNECT_FAILED;
    unsigned char method[2];
    if (!read_exact(s, method, sizeof method, c->timeout) || method[0] != 0x05)
        return CONNECT_FAILED;
    if (method[1] == 0x02) {
        if (c->forward_user.empty() || c->forward_password.empty()) {
            putlog(LOG_FORWARD | LOG_ERROR,
                   "[IP:%s] SOCKS5: the server asks for credentials and none are set", c->client_ip.c_str());
            return CONNECT_FAILED;
        }
        std::string login = {0x01};
        append_field(&login, c->forward_user);
        append_field(&login, c->forward_password);
        unsigned char verdict[2];
        // Only the status byte counts: servers disagree on the version byte of this reply.
        if (!send_all(s, login) || !read_exact(s, verdict, sizeof verdict, c->timeout) || verdict[1] != 0x00)
            return CONNECT_FAILED;
    } else if (method[1] != 0x00) {
        return CONNECT_FAILED;
    }

    std::string request = {0x05, 0x01, 0x00, 0x03};
    append_field(&request, host);
    append_port(&request, c->request->port);
    if (!send_all(s, request))
        return CONNECT_FAILED;
    unsigned char head[4];
    if (!read_exact(s, head, sizeof head, c->timeout) || head[0] != 0x05 || head[1] != 0x00)
        return CONNECT_FAILED;
    // The bound address is of no use here, but it must leave the stream before the tunnel's bytes.
    unsigned char first = 0;
    std::size_t rest = socks5_address_rest(head, 0);
    if (rest == 0) {
        putlog(LOG_FORWARD | LOG_ERROR, "[IP:%s] SOCKS5: reply with unknown address type %u", c->client_ip.c_str(),
               static_cast<unsigned>(head[3]));
        return CONNECT_FAILED;
    }
    if (head[3] == 0x03) {
        if (!read_exact(s, &first, 1, c->timeout))
            return CONNECT_FAILED;
        rest = socks5_address_rest(head, first);
    }
    unsigned char bound[257];
    if (!read_exact(s, bound, rest, c->timeout))
        return CONNECT_FAILED;
    return 1;
}
