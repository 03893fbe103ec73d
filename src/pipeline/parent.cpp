#include "pipeline/parent.h"

#include "http/base64.h"
#include "http/header.h"
#include "http/transfer.h"
#include "net/connect.h"
#include "net/descriptors.h"
#include "net/dns.h"
#include "net/filebuf.h"
#include "net/networksection.h"
#include "net/socket.h"
#include "pipeline/socks.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ntlm.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// The largest 407 body read and dropped to keep the connection.
constexpr std::uint64_t DRAIN_MAX = 64 * 1024;
// The longest "NTLM <base64>" credential sent upstream; a longer one is refused, never cut.
constexpr std::size_t NTLM_CREDENTIAL_MAX = 4095;

// libntlm keeps no state of its own between calls, but its DES and MD4 code is not documented as
// reentrant: one call at a time, process-wide.
std::mutex ntlm_lock;

// "NTLM " and the Base64 of a libntlm message into proxy_authorization; false when too long.
template <typename Message> bool ntlm_credential_set(CONNECTION_T *c, const Message &message) {
    std::string value = "NTLM " + to64frombits(reinterpret_cast<const unsigned char *>(&message), SmbLength(&message));
    if (value.size() > NTLM_CREDENTIAL_MAX)
        return false;
    c->proxy_authorization = std::move(value);
    return true;
}

int connect_to(CONNECTION_T *c, const char *host, int port) {
    struct in_addr local{};
    local.s_addr = htonl(INADDR_ANY);
    if (network_section && !(c->flags & CONN_INTERNAL))
        local = network_section->interface_select(c);
    int fd = net_connect(host, port, local, c->connect_timeout);
    if (fd < 0)
        return fd;
    c->server_socket.reset(new Socket(fd));
    c->server_socket->MarkNonBlocking();
    c->server_socket->MarkNoDelay();
    c->server_socket->Set_timeout(c->timeout);
    return fd;
}

// The tunnel request, written here rather than by the serialiser: it names nothing but the target
// and the credentials.
bool tunnel_request_send(CONNECTION_T *c) {
    const HEADER *r = c->request;
    std::string target = std::string(r->host) + ":" + std::to_string(r->port);
    std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    const char *credentials = parent_credentials(c);
    if (*credentials) {
        text.append("Proxy-Authorization: ").append(credentials).append("\r\n");
        c->pool_owner = static_cast<int>(c->client_id); // a connection that carried credentials
    }
    text += "\r\n";
    Socket *s = c->server_socket.get();
    s->Write(text.data(), static_cast<long>(text.size()));
    s->Flush();
    return !s->error;
}

// The parent's answer to a tunnel request, parsed; null when none came or it does not parse.
HEADER *tunnel_answer_read(CONNECTION_T *c) {
    int outcome = 0;
    char *text = header_get(c, &c->server_socket, c->forward_host.c_str(), 1, c->timeout, &outcome);
    HEADER *h = text && outcome == HEADER_GET_DONE ? http_header_parse_response(text) : nullptr;
    xfree(text);
    return h;
}

} // namespace

const char *parent_credentials(const CONNECTION_T *c) {
    if (!c->proxy_authorization.empty())
        return c->proxy_authorization.c_str();
    const HEADER *r = c->request;
    if (c->forward_pass_credentials && c->forward_user.empty() && !(c->auth_flags & AUTH_CONSUMED) && r &&
        r->proxy_authorization)
        return r->proxy_authorization;
    return "";
}

bool parent_challenge_passes(const CONNECTION_T *c) {
    return c->forward_pass_credentials && c->forward_user.empty() && !(c->auth_flags & AUTH_CONSUMED);
}

int send_basic_response(CONNECTION_T *c) {
    // "user:password" at most 4,095 bytes: no entry makes an endless header line.
    std::string user = c->forward_user.substr(0, 4094);
    c->proxy_authorization = basic_credentials(user, c->forward_password.substr(0, 4094 - user.size()));
    return 1;
}

int send_ntlm_response(CONNECTION_T *c, const char *challenge) {
    const char *ip = c->client_ip.c_str();
    if (!(c->flags & CONN_PARENT_NTLM)) {
        // The parent's first word: negotiate. Only a bare "NTLM" starts a handshake.
        if (strcasecmp(challenge, "NTLM") != 0)
            return 0;
        tSmbNtlmAuthRequest request{};
        {
            std::lock_guard guard(ntlm_lock);
            buildSmbNtlmAuthRequest(&request, c->forward_user.c_str(),
                                    c->forward_domain.empty() ? nullptr : c->forward_domain.c_str());
        }
        if (!ntlm_credential_set(c, request))
            return 0;
        c->flags |= CONN_PARENT_NTLM;
        return 1;
    }
    c->flags &= ~CONN_PARENT_NTLM;
    if (strncasecmp(challenge, "NTLM ", 5) != 0) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] failed to send ntlm response", ip);
        return 0;
    }
    tSmbNtlmAuthChallenge parsed{};
    int n = from64tobits(reinterpret_cast<char *>(&parsed), sizeof parsed, challenge + 5);
    bool whole = n >= static_cast<int>(offsetof(tSmbNtlmAuthChallenge, buffer)) &&
                 std::memcmp(parsed.ident, "NTLMSSP", 8) == 0 && parsed.msgType == 2;
    // libntlm reads the domain where the message's own offset points, unchecked: outside what
    // arrived (some servers leave the field uninitialised) it would read far beyond the message.
    // The domain only names the parent's realm: such a one is taken as none.
    if (whole && (parsed.uDomain.offset > static_cast<unsigned>(n) ||
                  parsed.uDomain.len > static_cast<unsigned>(n) - parsed.uDomain.offset)) {
        putlog(LOG_DEBUG | LOG_FORWARD, "[IP:%s] ntlm challenge names its domain outside the message", ip);
        parsed.uDomain = tSmbStrHeader{};
    }
    if (!whole) {
        putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] failed to send ntlm response", ip);
        return 0;
    }
    tSmbNtlmAuthResponse answer{};
    {
        std::lock_guard guard(ntlm_lock);
        buildSmbNtlmAuthResponse(&parsed, &answer, c->forward_user.c_str(), c->forward_password.c_str());
    }
    return ntlm_credential_set(c, answer) ? 1 : 0;
}

bool parent_negotiation_substitutes(const HEADER *request) {
    return !request->method || std::strcmp(request->method, "GET") != 0 || header_has_body(request);
}

HEADER *parent_negotiation_request(const CONNECTION_T *c) {
    const HEADER *r = c->request;
    if (!r || !(c->flags & CONN_PARENT_NTLM) || c->proxy_authorization.empty() ||
        !parent_negotiation_substitutes(r))
        return nullptr;
    HEADER *negotiation = http_header_dup(r);
    // GET, not the request's own method: should the parent pass it on instead of challenging, the
    // origin sees a read, never a second POST.
    xfree(negotiation->method);
    negotiation->method = xstrdup("GET");
    negotiation->content_length = 0;
    negotiation->flags &= ~HEADER_LENGTH_KNOWN;
    negotiation->chunked = false;
    xfree(negotiation->content_type);
    negotiation->content_type = nullptr;
    auto expect = [](const HTTP_HEADER &line) { return strcasecmp(line.name.c_str(), "Expect") == 0; };
    std::erase_if(negotiation->headers, expect);
    std::erase_if(negotiation->filtered_headers, expect);
    return negotiation;
}

bool proxy_authenticate(CONNECTION_T *c, const HEADER *response) {
    const char *challenge = response ? response->proxy_authenticate : nullptr;
    if (!challenge || c->forward_user.empty())
        return false;
    if (auth_scheme_is(challenge, "NTLM")) {
        putlog(LOG_FORWARD, "[IP:%s] got NTLM header", c->client_ip.c_str());
        return send_ntlm_response(c, challenge) == 1;
    }
    // A challenge other than NTLM in the middle of an NTLM handshake ends it.
    if (c->flags & CONN_PARENT_NTLM) {
        c->flags &= ~CONN_PARENT_NTLM;
        return false;
    }
    if (!auth_scheme_is(challenge, "Basic"))
        return false;
    return send_basic_response(c) == 1;
}

bool parent_answer_drain(CONNECTION_T *c, const HEADER *response) {
    Socket *s = c->server_socket.get();
    if (!s || s->error || !header_reusable(response))
        return false;
    bool sized = response->flags & HEADER_LENGTH_KNOWN;
    if (!sized && !response->chunked)
        return false; // ended by the close: nothing is left to send on
    Filebuf dropped;
    TransferResult read = body_read(s, &dropped, sized ? static_cast<std::int64_t>(response->content_length) : -1,
                                    response->chunked, c->timeout, DRAIN_MAX);
    return read.complete && !read.too_large && !s->error;
}

bool parent_may_answer(const CONNECTION_T *c) {
    return !(c->flags & CONN_PROXY_AUTH_SENT) || (c->flags & CONN_PARENT_NTLM);
}

int proxy_connect(CONNECTION_T *c) {
    // Basic takes two requests; NTLM three (negotiate, then answer the challenge).
    for (int attempt = 0; attempt < 3; attempt++) {
        if (!tunnel_request_send(c))
            return CONNECT_FAILED;
        HEADER *answer = tunnel_answer_read(c);
        if (!answer)
            return CONNECT_FAILED;
        int status = answer->status;
        bool again = status == 407 && parent_may_answer(c) && proxy_authenticate(c, answer);
        if (again) {
            putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s]authentication required by proxy server for CONNECT to %s:%d",
                   c->client_ip.c_str(), c->request->host, c->request->port);
            c->flags |= CONN_PROXY_AUTH_SENT;
            // The tunnel's connection now carries credentials: it is this client's alone.
            c->pool_owner = static_cast<int>(c->client_id);
            if (!parent_answer_drain(c, answer)) {
                http_header_free(answer);
                c->server_socket.reset();
                if (connect_to(c, c->forward_host.c_str(), c->forward_port) < 0)
                    return CONNECT_FAILED;
                continue;
            }
        }
        http_header_free(answer);
        if (!again)
            return status == 200 ? 1 : CONNECT_FAILED;
    }
    return CONNECT_FAILED;
}

int upstream_connect(CONNECTION_T *c) {
    const HEADER *r = c->request;
    const char *ip = c->client_ip.c_str();
    const char *host = c->forward_host.c_str();
    int port = c->forward_port;
    int fd;
    switch (c->forward_type) {
    case FORWARD_HTTP_PROXY:
        fd = connect_to(c, host, port);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed", ip);
            putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] upstream proxy %s:%d could not be reached", ip, host, port);
        }
        return fd;
    case FORWARD_SOCKS4:
    case FORWARD_SOCKS5: {
        bool four = c->forward_type == FORWARD_SOCKS4;
        fd = connect_to(c, host, port);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, four ? "[IP:%s] connection failed to socks4 server: %s:%d"
                                                 : "[IP:%s] connection failed to socks5 server: %s:%d",
                   ip, host, port);
            return fd;
        }
        int result = four ? proxy_socks4(c) : proxy_socks5(c);
        if (result == 1)
            return fd;
        putlog(LOG_ERROR | LOG_NETWORK, four ? "[IP:%s] socks4 protocol failed: server: %s:%d"
                                             : "[IP:%s] socks5 protocol failed: server: %s:%d",
               ip, host, port);
        c->server_socket.reset();
        return result == CONNECT_NO_ADDRESS ? CONNECT_NO_ADDRESS : CONNECT_FAILED;
    }
    case FORWARD_PROXY_TUNNEL:
        fd = connect_to(c, host, port);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed to proxy server: %s:%d", ip, host, port);
            return fd;
        }
        if (proxy_connect(c) == 1)
            return c->server_socket->fd;
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] proxy protocol failed: server: %s:%d", ip, host, port);
        c->server_socket.reset();
        return CONNECT_FAILED;
    default:
        fd = connect_to(c, r->host, static_cast<int>(r->port));
        putlog(fd >= 0 ? LOG_DEBUG | LOG_NETWORK : LOG_ERROR | LOG_NETWORK, "[IP:%s] net_connect %s: server: %s:%d fd:%d",
               ip, fd >= 0 ? "successful" : "failed", r->host, r->port, fd);
        return fd;
    }
}

// ---- the parent's view of a request -------------------------------------------------------------

namespace {

// A listening socket on `address` (port 0: the system's choice) with a backlog of one; its port in
// `*port`. -1 on failure.
int test_listener(const struct sockaddr_in &address, int *port) {
    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in bound = address;
    bound.sin_port = 0;
    socklen_t length = sizeof bound;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&bound), sizeof bound) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(bound.sin_port);
    return fd;
}

// Waits until the parent connects to `listener` and accepts it: -1 when the time runs out, or when
// the parent answers (or closes) before it: it has given up on the request then.
int test_accept(int listener, Socket *parent, int timeout) {
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {parent->fd, POLLIN, 0}};
    int ready = poll(fds, 2, timeout > 0 ? timeout * 1000 : 0);
    if (ready <= 0 || !(fds[0].revents & POLLIN))
        return -1;
    return s_accept(listener, nullptr, nullptr);
}

} // namespace

bool proxy_test(CONNECTION_T *c, std::string *received) {
    received->clear();
    if (!c->server_socket || !c->request)
        return false;
    c->keepalive_server = 0;
    struct sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(c->server_socket->fd, reinterpret_cast<struct sockaddr *>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return false;
    int port = 0;
    int listener = test_listener(local, &port);
    if (listener < 0)
        return false;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    // The client's request as it would go to the parent, for "/" here instead: no body.
    HEADER *probe = http_header_dup(c->request);
    xfree(probe->protocol);
    probe->protocol = xstrdup("http");
    xfree(probe->host);
    probe->host = xstrdup(address);
    probe->port = static_cast<unsigned>(port);
    xfree(probe->file);
    probe->file = xstrdup("/");
    probe->content_length = 0;
    probe->flags &= ~HEADER_LENGTH_KNOWN;
    probe->chunked = false;
    header_complete(probe);
    HEADER_SEND_CONTEXT context;
    context.proxy_authorization = parent_credentials(c);
    int sent = header_send(probe, c, c->server_socket.get(), 1, HEADER_TO_PROXY, &context);
    if (sent != 0)
        net_dns_purge(probe->host);
    http_header_free(probe);
    int fd = sent == 0 ? test_accept(listener, c->server_socket.get(), c->timeout) : -1;
    close(listener);
    if (fd < 0) {
        putlog(LOG_WARNING | LOG_NETWORK, "[IP:%s] proxy test: %s:%d did not connect back", c->client_ip.c_str(),
               c->forward_host.c_str(), c->forward_port);
        return false;
    }
    SocketPtr incoming(new Socket(fd));
    char *text = header_get(c, &incoming, "proxy test", 1, c->timeout);
    if (!text)
        return false;
    received->assign(text);
    xfree(text);
    return true;
}
