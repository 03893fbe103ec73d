#include "http/fetch.h"

#include "auth/base64.h"
#include "config/sections.h"
#include "http/header.h"
#include "http/transfer.h"
#include "http/tunnel.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "net/connect.h"
#include "net/filebuf.h"
#include "net/networksection.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "pipeline/templates.h"
#include "runtime/mem.h"
#include "runtime/settings.h"
#include "http/url.h"

#include <arpa/inet.h>

#include <cerrno>
#include <poll.h>
#include <cstring>
#include <strings.h>

// ---- keep-alive ----------------------------------------------------------------------------------

void keepalive_check_client(CONNECTION_T *c) {
    if (c->flags & (CONN_DETACHED | CONN_TRANSFER_FAILED)) {
        c->keepalive_client = 0;
        c->keepalive_server = 0;
        return;
    }
    const HEADER *r = c->request;
    if (!r || r->type == HEADER_TYPE_CONNECT || r->keep_alive == 0 || r->proxy_keep_alive == 0) {
        c->keepalive_client = 0;
        return;
    }
    // HTTP/1.0 closes unless it asked to stay; HTTP/1.1 stays unless it asked to close.
    bool asked = r->keep_alive == 1 || r->proxy_keep_alive == 1;
    c->keepalive_client = r->version == HEADER_HTTP11 || asked ? 1 : 0;
}

void keepalive_check_server(CONNECTION_T *c) {
    if (!c->server_socket || c->server_socket->error || !c->response || !header_reusable(c->response))
        c->keepalive_server = 0;
    if (c->flags & CONN_TRANSFER_FAILED) {
        c->keepalive_server = 0;
        c->keepalive_client = 0;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d connection->keepalive_server = %d", "keepalive_check_server", __LINE__,
           c->keepalive_server);
}

// ---- the upstream connection ---------------------------------------------------------------------

// Takes this client's kept server connection when it leads where the request goes and the server
// has not closed it meanwhile (a readable idle connection has closed or sent what nobody asked for).
static bool take_kept_server(CONNECTION_T *c) {
    Socket *kept = c->kept_server;
    if (!kept)
        return false;
    c->kept_server = nullptr;
    struct pollfd p{kept->fd, POLLIN, 0};
    bool usable = c->kept_server_key == connection_server_key(c->request) && !kept->error && !kept->Pending() &&
                  poll(&p, 1, 0) == 0;
    if (!usable) {
        delete kept;
        return false;
    }
    c->server_socket = kept;
    c->server_socket->Set_timeout(c->timeout);
    c->flags |= CONN_REUSED_SERVER;
    return true;
}

int protocol_start(CONNECTION_T *c) {
    HEADER *r = c->request;
    c->keepalive_server = 1;
    if (!r || !r->host)
        return -1;
    c->log.peer = r->host;
    c->log.set_peercode(1);
    if (take_kept_server(c))
        return c->server_socket->fd;
    struct in_addr local{};
    local.s_addr = htonl(INADDR_ANY);
    if (network_section && !(c->flags & CONN_INTERNAL))
        local = network_section->interface_select(c);
    int fd = net_connect(r->host, static_cast<int>(r->port), local, c->connect_timeout);
    putlog(fd >= 0 ? LOG_DEBUG | LOG_NETWORK : LOG_ERROR | LOG_NETWORK, "[IP:%s] net_connect %s: server: %s:%d fd:%d",
           c->client_ip.c_str(), fd >= 0 ? "successful" : "failed", r->host, r->port, fd);
    if (fd < 0) {
        c->keepalive_server = 0;
        return fd;
    }
    c->server_socket = new Socket(fd);
    c->server_socket->MarkNonBlocking();
    c->server_socket->MarkNoDelay();
    c->server_socket->Set_timeout(c->timeout);
    if ((c->flags & CONN_HTTPS) && !c->server_socket->Encrypt(1, r->host)) {
        delete c->server_socket;
        c->server_socket = nullptr;
        c->keepalive_server = 0;
        return -2;
    }
    return fd;
}

// ---- the HTTP exchange ---------------------------------------------------------------------------

namespace {

bool expects_continue(const HEADER *r) {
    for (const HTTP_HEADER &line : r->headers)
        if (strcasecmp(line.name.c_str(), "Expect") == 0 && strcasestr(line.value.c_str(), "100-continue"))
            return true;
    return false;
}

bool has_body(const HEADER *r) { return r->chunked || ((r->flags & HEADER_LENGTH_KNOWN) && r->content_length > 0); }

// Sends the request body: the buffered copy, or straight from the client. False when it could not
// be sent whole.
bool send_body(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (!has_body(r))
        return true;
    if (!(c->flags & CONN_STREAM_BODY)) {
        if (c->post_body && c->post_body->len() > 0)
            c->server_socket->WriteFilebuf(c->post_body);
        return !c->server_socket->error;
    }
    TransferResult sent = r->chunked ? chunked_relay(c->client_socket, c->server_socket, c->timeout)
                                     : body_relay(c->client_socket, c->server_socket,
                                                  static_cast<std::int64_t>(r->content_length), c->timeout);
    return sent.complete && !c->server_socket->error;
}

// Whether the server starts to answer within `seconds`, without taking anything from it.
bool answers_soon(Socket *server, int seconds) {
    if (server->Pending())
        return true;
    struct pollfd p{server->fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// Reads one response header from the server; null when none came (the socket then has `error` or
// the wait ran out). `wait` in seconds.
char *read_response(CONNECTION_T *c, int wait) {
    int outcome = 0;
    char *text = header_get(c, &c->server_socket, c->request->host, 1, wait, &outcome);
    // A block cut short is no header, unless it never looked like one: an HTTP/0.9 server sends
    // its body straight away and ends it by closing.
    // A block cut at its size limit is no answer either (header_get marked the transfer failed).
    if (text && ((outcome == HEADER_GET_PARTIAL && std::strncmp(text, "HTTP/", 5) == 0) || outcome == HEADER_GET_CUT)) {
        xfree(text);
        return nullptr;
    }
    return text;
}

} // namespace

namespace {

// Writes both access-log records of a request the origin answered.
void log_response(CONNECTION_T *c, int status, std::uint64_t size) {
    c->log.status = status;
    c->log.size = size;
    if (c->response && c->response->mime_type) {
        c->log.mime = c->response->mime_type;
        statincr_mimes(c->atom, c->response->mime_type);
    }
    c->log.Write();
    c->log.apache_Write();
}

// Sends the request and its body, then reads the final response header (interim 1xx answers are
// skipped; with "Expect: 100-continue" the body waits for the server's go-ahead and a final answer
// instead is passed on). Returns the header text, or null with the client already answered.
char *exchange(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (header_send(r, c, c->server_socket, 1, HEADER_TO_ORIGIN) != 0) {
        // Nothing reached the client yet: the request may still be tried again or answered.
        c->flags &= ~CONN_TRANSFER_FAILED;
        return nullptr;
    }
    bool expect = has_body(r) && expects_continue(r);
    char *text = nullptr;
    // A server that does not answer the expectation quickly gets the body anyway.
    if (expect && answers_soon(c->server_socket, CLIENT_POOL_TIMEOUT)) {
        text = read_response(c, c->timeout);
        int status = header_response_status(text);
        bool go_ahead = status == 0 || status == 100;
        if (!go_ahead) {
            c->keepalive_client = 0; // the client may send the body anyway: do not read it as a request
            return text;
        }
        xfree(text);
        text = nullptr;
        if ((c->flags & CONN_STREAM_BODY) && c->client_socket)
            c->client_socket->Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
    }
    if (!send_body(c)) {
        c->flags |= CONN_TRANSFER_FAILED;
        return nullptr;
    }
    bool body_sent = has_body(r);
    for (int interim = 0; interim < 16; interim++) {
        text = read_response(c, body_sent ? -1 : c->timeout);
        if (!text)
            return nullptr;
        int status = header_response_status(text);
        if (status < 100 || status > 199 || status == 101)
            return text;
        xfree(text); // an interim answer: the final one follows
    }
    return nullptr;
}

// Relays the response body to the client as its header announced it. Returns the body bytes
// received; sets CONN_TRANSFER_FAILED when the body stopped short.
std::uint64_t relay_body(CONNECTION_T *c) {
    HEADER *h = c->response;
    Socket *to = (c->flags & CONN_DETACHED) ? nullptr : c->client_socket;
    TransferResult moved;
    if (h->chunked)
        moved = chunked_relay(c->server_socket, to, c->timeout);
    else if (h->flags & HEADER_LENGTH_KNOWN)
        moved = body_relay(c->server_socket, to, static_cast<std::int64_t>(h->content_length), c->timeout);
    else
        moved = body_relay(c->server_socket, to, -1, c->timeout);
    if (!moved.complete) {
        // An incomplete body is never passed off as complete: the client connection ends without
        // the final chunk or the missing bytes.
        putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", c->client_ip.c_str());
        c->flags |= CONN_TRANSFER_FAILED;
        c->keepalive_client = 0;
        c->keepalive_server = 0;
    }
    return moved.moved;
}

// A chunked response for an HTTP/1.0 client, which cannot read chunked coding: the body is read
// whole and sent with its length. False when the body could not be read.
bool dechunk_for_old_client(CONNECTION_T *c, Filebuf *body) {
    TransferResult read = body_read(c->server_socket, body, -1, true, c->timeout, 0);
    if (!read.complete)
        return false;
    c->response->chunked = false;
    c->response->content_length = body->len();
    c->response->flags |= HEADER_LENGTH_KNOWN;
    return true;
}

// Reads the whole body into `body` to change its coding: decoded for a client that cannot read
// what the proxy asked for, or compressed for one that can. Returns 0 when nothing is to change,
// 1 when `body` now holds what the client gets (the header updated), -1 when a body that must be
// decoded could not be (it is never passed on undecoded).
int recode_body(CONNECTION_T *c, Filebuf *body) {
    HEADER *h = c->response;
    bool decode = h->content_encoding && (c->flags & CONN_ASKED_ENCODED);
    bool encode = !h->content_encoding && h->mime_type && general_section->compressout_get(c) == 1 &&
                  !c->client_accept_encoding.empty() && general_section->encodemime_check(c, h->mime_type);
    std::uint64_t limit = general_section->maxdbuffer_get(c);
    bool sized = h->flags & HEADER_LENGTH_KNOWN;
    if (!decode && !(encode && sized && h->content_length <= limit))
        return 0;
    TransferResult read = body_read(c->server_socket, body,
                                    sized ? static_cast<std::int64_t>(h->content_length) : -1, h->chunked,
                                    c->timeout, limit ? limit : Filebuf::DECODE_CEILING);
    if (!read.complete)
        return -1;
    if (decode) {
        // The decoded body obeys the same limit as a buffered one: a small bomb cannot grow past it.
        if (!body->Decode(h->content_encoding, limit ? limit : Filebuf::DECODE_CEILING))
            return -1;
        xfree(h->content_encoding);
        h->content_encoding = nullptr;
    } else {
        std::string chosen;
        if (body->Encode(c->client_accept_encoding.c_str(), true, false, &chosen) == 1) {
            xfree(h->content_encoding);
            h->content_encoding = xstrdup(chosen.c_str());
        }
    }
    h->chunked = false;
    h->content_length = body->len();
    h->flags |= HEADER_LENGTH_KNOWN;
    return 1;
}

bool without_body(const CONNECTION_T *c) {
    int status = c->response->status;
    return (c->flags & CONN_HEAD) || (status >= 100 && status < 200) || status == 204 || status == 304;
}

} // namespace

int protocol_http(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (general_section->xforwardedfor_get(c) == 1) {
        xfree(r->x_forwarded_for);
        r->x_forwarded_for = xstrdup(c->client_ip.c_str());
    }
    if (general_section->via_get(c) == 1)
        via_header_update(r, c);
    statincr_httprequests(c->atom);

    char *text = exchange(c);
    // A kept connection the server closed meanwhile, or a server that accepted and said nothing:
    // one more try on a fresh connection, then give up. A streamed body cannot be sent again.
    bool resendable = !has_body(r) || !(c->flags & CONN_STREAM_BODY);
    if (!text && !(c->flags & CONN_TRANSFER_FAILED) && resendable && c->client_socket &&
        !c->client_socket->error) {
        delete c->server_socket;
        c->server_socket = nullptr;
        r->keep_alive = 0;
        if (protocol_start(c) >= 0)
            text = exchange(c);
    }
    if (!text) {
        c->keepalive_server = 0;
        if (c->client_socket && !c->client_socket->error && (c->flags & CONN_TRANSFER_FAILED)) {
            answer_send(c, 502, "The server's answer could not be read.");
            log_response(c, 502, 0);
        } else if (c->client_socket && !c->client_socket->error) {
            answer_page(c, "noconnect", 503, "The server did not answer.");
            c->log.set_cachecode(16);
            log_response(c, 503, 0);
        }
        c->keepalive_client = 0;
        return -1;
    }

    int result = HEADER_OK;
    c->response = http_header_parse_response(text, &result);
    if (c->response && c->response->version == HEADER_HTTP09)
        c->server_socket->PushFront(text, std::strlen(text)); // no header: what came was body
    xfree(text);
    if (!c->response) {
        putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] NULL or unparasable response headers from server",
               c->client_ip.c_str());
        c->keepalive_server = 0;
        answer_page(c, "badresponse", 502, "The server's answer could not be read.");
        log_response(c, result == HEADER_BAD_RESPONSE ? 502 : 503, 0);
        return -1;
    }
    header_variables(c, "SERVER", c->response->headers);
    keepalive_check_server(c);
    if (profile_section)
        profile_section->profiles_update(c); // the response is known now

    Filebuf held;
    bool body = !without_body(c);
    int recoded = body ? recode_body(c, &held) : 0;
    if (recoded < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] the body could not be decoded", c->client_ip.c_str());
        c->keepalive_server = 0;
        answer_send(c, 502, "The server's answer could not be decoded.");
        log_response(c, 502, 0);
        return -1;
    }
    bool dechunked = recoded == 0 && body && c->response->chunked && r->version != HEADER_HTTP11;
    if (dechunked && !dechunk_for_old_client(c, &held)) {
        c->keepalive_server = 0;
        answer_send(c, 502, "The server's answer was cut short.");
        log_response(c, 502, 0);
        return -1;
    }
    // The client hears "close" unless both sides can go on; keep our decision in step with it.
    if (!(c->keepalive_server && c->response->keep_alive &&
          ((c->response->flags & HEADER_LENGTH_KNOWN) || !body)))
        c->keepalive_client = 0;
    putlog(LOG_REQUEST, "%s %s", r->method, r->url ? r->url : "");
    if (dechunked || recoded == 1)
        c->client_socket->Hold(); // the whole body is at hand
    if (header_send(c->response, c, c->server_socket, 0, HEADER_TO_CLIENT) != 0) {
        c->keepalive_server = 0;
        log_response(c, c->response->status, 0);
        return -1;
    }
    std::uint64_t size = 0;
    if (dechunked || recoded == 1) {
        if (!(c->flags & CONN_HEAD))
            c->client_socket->WriteFilebuf(&held);
        size = held.len();
    } else if (body) {
        size = relay_body(c);
    }
    if (c->client_socket)
        c->client_socket->Flush();
    c->bytes_received = size;
    log_response(c, c->response->status, size);
    return 1;
}

// ---- CONNECT -------------------------------------------------------------------------------------

int protocol_connect(CONNECTION_T *c) {
    HEADER *r = c->request;
    putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", c->client_ip.c_str(), r->host, r->port);
    statincr_connectrequests(c->atom);
    static const char established[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
    c->client_socket->Write(established, sizeof established - 1);
    c->client_socket->Flush();
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] established CONNECT to %s:%d", c->client_ip.c_str(), r->host,
           r->port);
    std::int64_t moved = net_proxy(c, -1);
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    log_response(c, 200, static_cast<std::uint64_t>(moved));
    return 0;
}

// ---- the internal client -------------------------------------------------------------------------

void httpresponse_free(HTTPRESPONSE *response) {
    if (!response)
        return;
    http_header_free(response->header);
    delete response->body;
    delete response;
}

static HEADER *fetch_request(const URL *url) {
    HEADER *r = header_new();
    r->type = HEADER_TYPE_PROXY;
    r->version = HEADER_HTTP11;
    r->method = xstrdup("GET");
    r->protocol = xstrdup(url->protocol);
    r->host = xstrdup(url->host);
    r->port = static_cast<unsigned>(url->port);
    r->file = xstrdup(url->file);
    r->keep_alive = 0;
    r->headers.push_back({true, "User-Agent", "Korvane/" + std::string(kv::VERSION)});
    if (url->user) {
        std::string credentials = std::string(url->user) + ":" + (url->password ? url->password : "");
        std::string encoded =
            to64frombits(reinterpret_cast<const unsigned char *>(credentials.data()), credentials.size());
        r->authorization = xstrdup(("Basic " + encoded).c_str());
    }
    header_complete(r);
    return r;
}

HTTPRESPONSE *http_fetch(const URL *url, std::size_t limit) {
    if (!url || !url->protocol || !url->host)
        return nullptr;
    bool tls = strcasecmp(url->protocol, "https") == 0;
    if (!tls && strcasecmp(url->protocol, "http") != 0)
        return nullptr;
    CONNECTION_T *c = connection_new();
    c->client_ip = "127.0.0.1";
    c->interface_ip = "127.0.0.1";
    c->flags = CONN_DETACHED | CONN_INTERNAL | (tls ? CONN_HTTPS : 0);
    c->request = fetch_request(url);
    if (tls && c->request->port == 0)
        c->request->port = 443;
    HTTPRESPONSE *result = nullptr;
    if (protocol_start(c) >= 0 && header_send(c->request, c, c->server_socket, 1, HEADER_TO_ORIGIN) == 0) {
        char *text = read_response(c, 60);
        HEADER *h = text ? http_header_parse_response(text) : nullptr;
        xfree(text);
        if (h) {
            auto *body = new Filebuf;
            bool sized = h->flags & HEADER_LENGTH_KNOWN;
            TransferResult read = body_read(c->server_socket, body,
                                            sized ? static_cast<std::int64_t>(h->content_length) : -1, h->chunked,
                                            60, limit);
            if (read.complete) {
                result = new HTTPRESPONSE{h, body};
            } else {
                http_header_free(h);
                delete body;
            }
        }
    }
    connection_free(c);
    return result;
}
