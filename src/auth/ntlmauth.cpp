#include "auth/ntlmauth.h"

#include "auth/ldap.h"
#include "auth/negotiate.h"
#include "http/header.h"
#include "http/headerlog.h"
#include "http/transfer.h"
#include "net/connect.h"
#include "net/dns.h"
#include "net/socket.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Seconds to reach the service: it is local infrastructure, not a slow origin.
constexpr int SERVICE_CONNECT_TIMEOUT = 10;
// The longest challenge relayed to a client; a longer one is refused, never cut.
constexpr std::size_t CHALLENGE_MAX = 65533;
// The longest user name the service may give.
constexpr std::size_t USER_MAX = 510;
// The largest body of a service answer read and dropped to keep its connection.
constexpr std::int64_t SERVICE_BODY_MAX = 64 * 1024;

const char *scheme_name(const CONNECTION_T *c) {
    return c->auth_scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate";
}

// The service's answer to one request; null when none came in time or it did not parse (logged;
// the handshake fails).
HEADER *service_answer(CONNECTION_T *c, const std::string &service) {
    const char *ip = c->client_ip.c_str();
    int outcome = 0;
    char *text = header_get(c, &c->auth_socket, service.c_str(), 1, c->timeout, &outcome);
    if (!text || outcome != HEADER_GET_DONE) {
        xfree(text);
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket read failed", ip, scheme_name(c), c->requests,
               service.c_str());
        return nullptr;
    }
    if (putlog_enabled(LOG_DEBUG | LOG_SECURITY))
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] auth service:\n%s", ip, header_log_text(text).c_str());
    HEADER *h = http_header_parse_response(text);
    xfree(text);
    if (!h || h->version == HEADER_HTTP09) {
        http_header_free(h);
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", ip, scheme_name(c), c->requests,
               service.c_str());
        return nullptr;
    }
    return h;
}

// Drops the body of a service answer so that its connection can carry the next round. False when
// it cannot (no length, too large, cut): the connection is then of no further use.
bool service_body_drop(CONNECTION_T *c, const HEADER *h) {
    if (!header_reusable(h))
        return false;
    bool sized = h->flags & HEADER_LENGTH_KNOWN;
    if (sized && h->content_length == 0)
        return true;
    TransferResult read = body_read(c->auth_socket.get(), nullptr,
                                    sized ? static_cast<std::int64_t>(h->content_length) : -1, h->chunked, c->timeout,
                                    SERVICE_BODY_MAX);
    return read.complete && !read.too_large && !c->auth_socket->error;
}

} // namespace

bool ntlm_value_safe(const std::string &value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool ntlm_user_acceptable(const char *user) {
    if (!user)
        return false;
    std::size_t n = std::strlen(user);
    if (n == 0 || n > USER_MAX)
        return false;
    for (std::size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(user[i]) < 0x20 || static_cast<unsigned char>(user[i]) > 0x7e)
            return false;
    return true;
}

int make_new_httpauth_socket(CONNECTION_T *c, const std::string &service) {
    if (c->auth_socket && !c->auth_socket->error)
        return 0;
    c->auth_socket.reset();
    int fd = net_connect(service.c_str(), AUTH_SERVICE_PORT, SERVICE_CONNECT_TIMEOUT);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "creating new %s connection:%d", scheme_name(c), -1);
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] connection failed to %s:%d", c->client_ip.c_str(), service.c_str(),
               AUTH_SERVICE_PORT);
        return -1;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "creating new %s connection:%d", scheme_name(c), fd);
    c->auth_socket.reset(new Socket(fd));
    c->auth_socket->MarkNonBlocking();
    c->auth_socket->MarkNoDelay();
    c->auth_socket->Set_timeout(c->timeout);
    return 0;
}

void close_httpauth_socket(CONNECTION_T *c) {
    c->auth_socket.reset();
}

int validate_auth_tracking(CONNECTION_T *c, const char *value, const std::string &service, const std::string &address) {
    const char *ip = c->client_ip.c_str();
    std::string request = "GET http://" + service + "/authenticate HTTP/1.1\r\nHost: " + service +
                          "\r\nX-Forwarded-For: " + address + "\r\nProxy-Authorization: " + value +
                          "\r\nConnection: Keep-Alive\r\n\r\n";
    Socket *s = c->auth_socket.get();
    s->Write(request.data(), static_cast<long>(request.size()));
    s->Flush();
    if (s->error) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket write failed", ip, scheme_name(c), c->requests,
               service.c_str());
        c->auth_state = AUTH_STATE_FAILED;
        return 500;
    }
    HEADER *h = service_answer(c, service);
    if (!h) {
        c->auth_state = AUTH_STATE_FAILED;
        return 500;
    }
    const char *challenge = h->proxy_authenticate ? h->proxy_authenticate : "";
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: %s response code:%d challenge: %s", "validate_auth_tracking", __LINE__,
           service.c_str(), h->status, h->status == 200 ? challenge : "***");
    int result = 500;
    c->auth_challenge.clear();
    if (h->status == 200) {
        // The service's word is the user name every rule and log line will show: it must read as one.
        if (ntlm_user_acceptable(h->proxy_authenticate)) {
            c->auth_user = h->proxy_authenticate;
            c->auth_state = AUTH_STATE_DONE;
            const char *location = h->location ? h->location : "";
            putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]", ip, scheme_name(c),
                   c->auth_user.c_str(), location);
            if (*location) {
                // The service knows the user's directory entry ("DN;groups"): the next lookup of the
                // user must ask the directory again. Each part is at most 2047 bytes.
                std::string_view info(location);
                std::size_t split = info.find(';');
                std::string_view first = info.substr(0, split), second;
                if (split != std::string_view::npos)
                    second = info.substr(split + 1);
                update_dn_cache(c->auth_user, first.substr(0, 2047), second.substr(0, 2047));
            }
            result = 200;
        } else {
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s: no acceptable user name in the answer", ip,
                   scheme_name(c), c->requests, service.c_str());
            c->auth_state = AUTH_STATE_FAILED;
        }
    } else if (h->status == 407) {
        std::string next = challenge;
        if (!service_body_drop(c, h)) {
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s: challenge on a connection that ends", ip,
                   scheme_name(c), c->requests, service.c_str());
        } else if (next.empty() || next.size() > CHALLENGE_MAX || !ntlm_value_safe(next)) {
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s: challenge of %zu bytes refused", ip, scheme_name(c),
                   c->requests, service.c_str(), next.size());
        } else {
            c->auth_challenge = std::move(next);
            c->auth_state = AUTH_STATE_NONE;
            result = 407;
        }
    } else {
        putlog(LOG_ERROR | LOG_SECURITY, "code:%d challenge: %s", h->status, "***");
    }
    http_header_free(h);
    return result;
}

void send_auth_request_to_client(CONNECTION_T *c, bool www) {
    HEADER *h = auth_challenge_header(www);
    h->headers.push_back({true, "Proxy-support", "Session-Based-Authentication"});
    h->headers.push_back({true, www ? "WWW-Authenticate" : "Proxy-Authenticate", c->auth_challenge});
    http_header_free(c->response);
    c->response = h;
    // The next leg of the handshake must come on this connection, also after a CONNECT (whose
    // connection is otherwise never kept): only a client that asked to close is let go.
    const HEADER *r = c->request;
    bool close = !r || r->keep_alive == 0 || r->proxy_keep_alive == 0 ||
                 (r->version != HEADER_HTTP11 && r->keep_alive != 1 && r->proxy_keep_alive != 1);
    c->keepalive_client = close ? 0 : 1;
}

int ntlm_communicate(CONNECTION_T *c, const char *value, const std::string &service, const std::string &address) {
    const char *ip = c->client_ip.c_str();
    if (!ntlm_value_safe(value) || !ntlm_value_safe(address))
        return NTLM_BAD_REQUEST;
    // Kerberos verifies in one token; a handshake already under way with the service is not its.
    bool handshake = c->auth_socket && !c->auth_challenge.empty();
    if (!handshake) {
        if (kerberos_ready())
            try_kerberos_authentication(c, value);
        else
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] kerberos: not setup", ip);
    }
    if (c->auth_state == AUTH_STATE_DONE) {
        putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", ip, scheme_name(c), c->requests,
               c->auth_user.c_str());
        return NTLM_AUTHENTICATED;
    }
    c->auth_challenge.clear();
    HOSTENT *resolved = service.empty() ? nullptr : net_dns(service.c_str());
    putlog(resolved ? LOG_DEBUG | LOG_SECURITY : LOG_WARNING | LOG_SECURITY,
           "[IP:%s] alternative authentication through the auth service %s %s be attempted", ip,
           service.empty() ? "(none)" : service.c_str(), resolved ? "WILL" : "CAN NOT");
    if (!resolved) {
        close_httpauth_socket(c);
        return NTLM_FAILED;
    }
    hostent_free(resolved);
    if (make_new_httpauth_socket(c, service) != 0)
        return NTLM_FAILED;
    int result = validate_auth_tracking(c, value, service, address);
    if (result == 407)
        return NTLM_CHALLENGE;
    close_httpauth_socket(c);
    return result == 200 ? NTLM_AUTHENTICATED : NTLM_FAILED;
}
