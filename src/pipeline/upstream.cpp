#include "pipeline/upstream.h"

#include "http/base64.h"
#include "http/header.h"
#include "http/transfer.h"
#include "http/tunnel.h"
#include "http/url.h"
#include "runtime/log.h"
#include "logging/stats.h"
#include "net/connect.h"
#include "net/dns.h"
#include "net/filebuf.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "net/sockopt.h"
#include "pipeline/answer.h"
#include "pipeline/buffering.h"
#include "pipeline/bufferwait.h"
#include "pipeline/cachefetch.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/parent.h"
#include "pipeline/profiles.h"
#include "pipeline/registry.h"
#include "pipeline/respond.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/settings.h"

#include <cerrno>
#include <poll.h>
#include <cstring>
#include <memory>
#include <strings.h>
#include <utility>

// ---- the upstream connection ---------------------------------------------------------------------

namespace {

// The log's word for where a pooled connection may go.
const char *pool_kind(const ServerKey &key) { return key.owner != -1 ? "private" : "common"; }

// Takes an idle pooled connection to where the request goes. A request with a body takes one only
// when it carries credentials or cookies (whose connection is private to it anyway); a tunnel
// never does: it must start on a connection that carried nothing. A pooled connection that is no
// longer idle is dropped and the next one tried.
bool take_pooled_server(CONNECTION_T *c) {
    const HEADER *r = c->request;
    if (!global || !global->serverpool || (c->flags & CONN_INTERNAL) || r->type == HEADER_TYPE_CONNECT)
        return false;
    bool body = header_has_body(r);
    static thread_local std::string identity;
    ServerKey key = connection_pool_key(c, &identity);
    if (body && !(r->flags & HEADER_CREDENTIALS)) {
        putlog(LOG_DEBUG | LOG_NETWORK, "not reusing %s outbound connection from pool for POST",
               pool_kind(key));
        return false;
    }
    for (SocketPtr found; (found = global->serverpool->Find(key));) {
        if (!serverpool_idle(found.get())) {
            putlog(LOG_WARNING | LOG_NETWORK, "server pool returned an unusable socket");
            net_linger_off(found->fd);
            continue;
        }
        c->server_socket = std::move(found);
        c->server_socket->Set_timeout(c->timeout);
        c->flags |= CONN_REUSED_SERVER;
        putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s", pool_kind(key),
               body ? " for POST" : "");
        return true;
    }
    return false;
}

// A client whose connections are private keeps at most the one it is using: the others it left
// in the pool are closed whenever it takes one.
void release_private(CONNECTION_T *c) {
    if (c->pool_owner == static_cast<int>(c->client_id) && global && global->serverpool)
        global->serverpool->CloseMyTunnel(c->pool_owner);
}

// Opens the request's upstream connection: a pooled one when `pooled` allows and one fits, else a
// new one.
int upstream_open(CONNECTION_T *c, bool pooled) {
    HEADER *r = c->request;
    c->keepalive_server = 1;
    c->flags &= ~CONN_REUSED_SERVER;
    if (!r || !r->host)
        return CONNECT_BAD_REQUEST;
    // The log names the upstream the request went through, SOCKS servers included.
    if (c->forward_type == FORWARD_DIRECT) {
        c->log.peer = r->host;
        c->log.set_peercode(peer_code::DIRECT);
    } else {
        c->log.peer = c->forward_host;
    }
    bool reused = pooled && take_pooled_server(c);
    release_private(c);
    if (reused)
        return c->server_socket->fd;
    int fd = upstream_connect(c);
    if (fd < 0) {
        c->server_socket.reset();
        c->keepalive_server = 0;
        return fd;
    }
    if ((c->flags & CONN_HTTPS) && !c->server_socket->Encrypt(1, r->host)) {
        // A refused certificate is no connection failure: the site answered, but not as itself.
        int code = CONNECT_FAILED;
        if (!c->server_socket->tls_refusal.empty()) {
            c->variables["TLS_ERROR"] = c->server_socket->tls_refusal;
            code = CONNECT_CERT_REFUSED;
        }
        c->server_socket.reset();
        c->keepalive_server = 0;
        return code;
    }
    return fd;
}

} // namespace

int protocol_start(CONNECTION_T *c) { return upstream_open(c, true); }

int protocol_reconnect(CONNECTION_T *c) {
    c->server_socket.reset();
    return upstream_open(c, false);
}

// ---- the HTTP exchange ---------------------------------------------------------------------------

namespace {

// Sends the request body: the buffered copy, or straight from the client. False when it could not
// be sent whole.
bool send_body(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (!header_has_body(r))
        return true;
    if (!(c->flags & CONN_STREAM_BODY)) {
        if (c->post_body && c->post_body->len() > 0)
            c->server_socket->WriteFilebuf(c->post_body.get());
        return !c->server_socket->error;
    }
    TransferResult sent = r->chunked ? chunked_relay(c->client_socket, c->server_socket.get(), c->timeout)
                                     : body_relay(c->client_socket, c->server_socket.get(),
                                                  static_cast<std::int64_t>(r->content_length), c->timeout);
    if (sent.complete)
        c->flags |= CONN_BODY_READ;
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
// the wait ran out). `wait` in seconds bounds the whole header. `*received` (when given) is set
// when any byte of an answer arrived.
char *read_response(CONNECTION_T *c, int wait, bool *received = nullptr) {
    int outcome = 0;
    char *text = header_get(c, &c->server_socket, c->request->host, 1, wait, &outcome);
    if (received && outcome != HEADER_GET_NOTHING)
        *received = true;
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

// Reads the final response header, skipping interim 1xx answers. The server may take long to
// process a body, but not for ever: a silent server and a patient client would otherwise hold a
// worker each.
char *read_final_response(CONNECTION_T *c, bool *received) {
    for (int interim = 0; interim < 16; interim++) {
        char *text = read_response(c, c->timeout, received);
        if (!text)
            return nullptr;
        int status = header_response_status(text);
        if (status < 100 || status > 199 || status == 101)
            return text;
        xfree(text); // an interim answer: the final one follows
    }
    return nullptr;
}

// Sends the request and its body, then reads the final response header (interim 1xx answers are
// skipped; with "Expect: 100-continue" the body waits for the server's go-ahead and a final answer
// instead is passed on). Returns the header text, or null when no answer could be read;
// `*received` tells whether any byte of one came.
char *exchange(CONNECTION_T *c, bool *received) {
    HEADER *r = c->request;
    if (!c->server_socket)
        return nullptr; // a reconnection failed: nothing to send on
    HEADER_SEND_CONTEXT context;
    context.proxy_authorization = parent_credentials(c);
    if (*context.proxy_authorization)
        c->pool_owner = static_cast<int>(c->client_id); // a connection that carried credentials
    int kind = c->forward_type == FORWARD_HTTP_PROXY ? HEADER_TO_PROXY : HEADER_TO_ORIGIN;
    HEADER *negotiation = kind == HEADER_TO_PROXY ? parent_negotiation_request(c) : nullptr;
    int sent = header_send(negotiation ? negotiation : r, c, c->server_socket.get(), 1, kind, &context);
    http_header_free(negotiation);
    if (sent != 0) {
        net_dns_purge(r->host); // the address it had may be the one that no longer takes requests
        // Nothing reached the client yet: the request may still be tried again or answered.
        c->flags &= ~CONN_TRANSFER_FAILED;
        return nullptr;
    }
    if (negotiation)
        return read_final_response(c, received); // a bodiless GET: the body goes with the answer
    bool expect = header_has_body(r) && header_expects_continue(r);
    char *text = nullptr;
    // A server that does not answer the expectation quickly gets the body anyway.
    if (expect && answers_soon(c->server_socket.get(), CLIENT_POOL_TIMEOUT)) {
        text = read_response(c, c->timeout, received);
        int status = header_response_status(text);
        bool go_ahead = status == 0 || status == 100;
        if (!go_ahead) {
            c->keepalive_client = 0; // the client may send the body anyway: do not read it as a request
            c->keepalive_server = 0; // nor may the server read the next request as this one's body
            return text;
        }
        xfree(text);
        text = nullptr;
        if ((c->flags & CONN_STREAM_BODY) && c->client_socket && !(c->flags & CONN_CONTINUE_SENT)) {
            c->client_socket->Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
            c->flags |= CONN_CONTINUE_SENT;
        }
    }
    if (!send_body(c)) {
        c->flags |= CONN_TRANSFER_FAILED;
        return nullptr;
    }
    return read_final_response(c, received);
}

// After a relay: a body that stopped short is never passed off as complete (the client connection
// ends without the final chunk or the missing bytes), and a client that stopped taking it ends
// the exchange.
void relay_outcome(CONNECTION_T *c, const TransferResult &moved) {
    if (moved.complete)
        return;
    if (moved.dest_failed)
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] client stopped reading: %llu body bytes received",
               c->client_ip.c_str(), static_cast<unsigned long long>(moved.moved));
    else
        putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", c->client_ip.c_str());
    c->flags |= CONN_TRANSFER_FAILED;
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    // A body whose end is the close would look whole after a clean one.
    const HEADER *h = c->response;
    Socket *client = (c->flags & CONN_DETACHED) ? nullptr : c->client_socket;
    if (!moved.dest_failed && client && !client->error && !(h->flags & HEADER_LENGTH_KNOWN) && !h->chunked)
        net_linger_off(client->fd);
}

// Relays the response body to the client as its header announced it. Returns the body bytes
// received; sets CONN_TRANSFER_FAILED when the body stopped short or the client stopped reading.
std::uint64_t relay_body(CONNECTION_T *c, BodyTap *tap) {
    HEADER *h = c->response;
    Socket *to = (c->flags & CONN_DETACHED) ? nullptr : c->client_socket;
    TransferResult moved;
    if (h->chunked)
        moved = chunked_relay(c->server_socket.get(), to, c->timeout, true, 0, tap);
    else if (h->flags & HEADER_LENGTH_KNOWN)
        moved = body_relay(c->server_socket.get(), to, static_cast<std::int64_t>(h->content_length),
                           c->timeout, tap);
    else
        moved = body_relay(c->server_socket.get(), to, -1, c->timeout, tap);
    relay_outcome(c, moved);
    return moved.moved;
}

// How an HTTP/1.0 client, which cannot read chunked coding, gets a chunked response.
enum class OldClient { failed, whole, streamed };

// A body that fits the download buffer is read whole and sent with its length (`body` holds it);
// a larger one is sent as it comes, its end marked by closing the connection (`body` holds its
// start, `*chunk_left` what is left of the chunk being read).
OldClient dechunk_for_old_client(CONNECTION_T *c, Filebuf *body, std::uint64_t *chunk_left) {
    // Without a download buffer nothing is held: the body streams from its first chunk on.
    std::uint64_t limit = general_section->maxdbuffer_get(c);
    TransferResult read = body_read(c->server_socket.get(), body, -1, true, c->timeout, limit ? limit : 1);
    c->response->chunked = false;
    if (read.too_large && read.chunk_left) {
        *chunk_left = read.chunk_left;
        c->response->flags &= ~HEADER_LENGTH_KNOWN;
        c->keepalive_client = 0;
        return OldClient::streamed;
    }
    if (!read.complete)
        return OldClient::failed;
    c->response->content_length = body->len();
    c->response->flags |= HEADER_LENGTH_KNOWN;
    return OldClient::whole;
}

// Reads the whole body into `body` to change its coding: decoded for a client that cannot read
// what the proxy asked for, or compressed for one that can. Returns 0 when nothing is to change,
// 1 when `body` now holds what the client gets (the header updated), -1 when a body that must be
// decoded could not be (it is never passed on undecoded).
int recode_body(CONNECTION_T *c, Filebuf *body) {
    HEADER *h = c->response;
    int how = recode_wanted(c, false);
    if (how == RECODE_NONE)
        return 0;
    std::uint64_t limit = general_section->maxdbuffer_get(c);
    bool sized = h->flags & HEADER_LENGTH_KNOWN;
    TransferResult read = body_read(c->server_socket.get(), body,
                                    sized ? static_cast<std::int64_t>(h->content_length) : -1, h->chunked,
                                    c->timeout, limit ? limit : Filebuf::DECODE_CEILING);
    if (!read.complete)
        return -1;
    return recode_apply(c, body, how) ? 1 : -1;
}

} // namespace

namespace {

// Whether a request that got no answer may be sent again on a fresh connection. A streamed body is
// gone; a method that is not idempotent may only be repeated when the failed attempt used a kept
// connection and got not a byte back (the server closed it before it saw the request).
bool may_resend(const CONNECTION_T *c, bool received) {
    const HEADER *r = c->request;
    if ((c->flags & CONN_TRANSFER_FAILED) || !c->client_socket || c->client_socket->error)
        return false;
    if (header_has_body(r) && (c->flags & CONN_STREAM_BODY))
        return false;
    return header_method_idempotent(r->method) || ((c->flags & CONN_REUSED_SERVER) && !received);
}

// No answer could be read: the client gets the page for it.
int answer_no_response(CONNECTION_T *c) {
    c->keepalive_server = 0;
    if (c->client_socket && !c->client_socket->error && (c->flags & CONN_TRANSFER_FAILED)) {
        answer_send(c, 502, "The server's answer could not be read.");
        log_response(c, 502, 0);
    } else if (c->client_socket && !c->client_socket->error) {
        c->log.status = 0;
        c->log.size = 0;
        answer_page(c, "noconnect", 503, "The server did not answer.");
        c->log.set_cachecode(cache_code::TCP_CONNECTION_FAILED);
        log_response(c, c->log.status ? c->log.status : 503, c->log.size);
    }
    c->keepalive_client = 0;
    return -1;
}

// Sends the response header and its body to the client; returns the body bytes the client was
// given (what a client that stopped reading never took is not counted).
std::uint64_t send_response(CONNECTION_T *c, Filebuf *held, bool whole, bool streamed_old,
                            std::uint64_t chunk_left, BodyTap *tap) {
    Socket *client = c->client_socket;
    std::uint64_t dropped_before = client ? client->bytes_dropped : 0;
    if ((whole || streamed_old) && client)
        client->Hold(); // the body's start is at hand: it leaves with the header
    if (header_send(c->response, c, c->server_socket.get(), 0, HEADER_TO_CLIENT) != 0) {
        c->keepalive_server = 0;
        return 0;
    }
    std::uint64_t given = 0;
    bool body = !response_without_body(c);
    if (whole || streamed_old) {
        if (!(c->flags & CONN_HEAD) && client)
            client->WriteFilebuf(held);
        given = held->len();
        c->bytes_received = held->len();
    }
    if (streamed_old && !(c->flags & CONN_HEAD)) {
        TransferResult rest = chunked_relay(c->server_socket.get(), client, c->timeout, false, chunk_left);
        relay_outcome(c, rest);
        given += rest.moved;
        c->bytes_received += rest.moved;
    } else if (!whole && body) {
        given = relay_body(c, tap);
        c->bytes_received = given;
    }
    if (client) {
        client->Flush();
        std::uint64_t dropped = client->bytes_dropped - dropped_before;
        given = given > dropped ? given - dropped : 0;
        if (client->error) {
            // The client went away or stopped reading: it is closed now, not after the pool's wait.
            c->keepalive_client = 0;
            c->keepalive_server = 0;
        }
    }
    return given;
}

// A page named by the response's status (a configured "404") replaces the origin's answer, whose
// body is never read.
bool status_page_answered(CONNECTION_T *c) {
    int status = c->response->status;
    if (!template_section || !template_section->status_page_exists(status))
        return false;
    char name[8];
    std::snprintf(name, sizeof name, "%d", status);
    if (template_section->send(name, c, status) != 1)
        return false;
    c->keepalive_server = 0;
    c->log.WriteBoth();
    return true;
}

// The Location of a redirecting response: the redirect rules' change, then the request's URL
// commands carried on, so that the page it leads to keeps them.
void location_rewrite(CONNECTION_T *c) {
    HEADER *h = c->response;
    if ((h->status != 301 && h->status != 302) || !h->location)
        return;
    if (response_filters.location)
        response_filters.location(c);
    if (c->url_commands.empty())
        return;
    std::string carried = url_command_add(c, h->location);
    xfree(h->location);
    h->location = xstrdup(carried.c_str());
}

// A body the filters wanted whole outgrew the download buffer while it was read: what was read goes
// out unchanged, then the rest as it comes, in the framing the client can read. Nothing is checked.
void held_overflow(CONNECTION_T *c, Filebuf *held, std::uint64_t chunk_left) {
    HEADER *h = c->response;
    putlog(LOG_WARNING | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
           c->client_ip.c_str());
    if (h->content_encoding && (c->flags & CONN_ASKED_ENCODED)) {
        // The proxy asked for a coding this client cannot read, and cannot decode it as it streams.
        c->keepalive_server = 0;
        answer_send(c, 502, "The server's answer is too large to be decoded.");
        log_response(c, 502, 0);
        return;
    }
    cache_store_begin(c, false);
    bool chunked = h->chunked;
    bool rechunk = chunked && c->request->version == HEADER_HTTP11;
    if (!rechunk) {
        // Ended by the close: an HTTP/1.0 client cannot read chunks, and nobody knows the length.
        h->chunked = false;
        h->flags &= ~HEADER_LENGTH_KNOWN;
        c->keepalive_client = 0;
    }
    if (!c->keepalive_server || !c->response->keep_alive)
        c->keepalive_client = 0;
    Socket *client = (c->flags & CONN_DETACHED) ? nullptr : c->client_socket;
    std::uint64_t given = 0;
    if (client) {
        client->Hold();
        if (header_send(h, c, c->server_socket.get(), 0, HEADER_TO_CLIENT) != 0) {
            c->keepalive_server = 0;
            log_response(c, h->status, 0);
            return;
        }
        if (rechunk && held->len() > 0) {
            char head[32];
            int n = std::snprintf(head, sizeof head, "%zx\r\n", held->len());
            client->Write(head, n);
        }
        client->WriteFilebuf(held);
        if (rechunk && held->len() > 0)
            client->Write("\r\n", 2);
        given = held->len();
    }
    TransferResult rest = chunked
                              ? chunked_relay(c->server_socket.get(), client, c->timeout, rechunk, chunk_left)
                              : body_relay(c->server_socket.get(), client, -1, c->timeout);
    relay_outcome(c, rest);
    given += rest.moved;
    c->bytes_received = held->len() + rest.moved;
    if (client) {
        client->Flush();
        if (client->error) {
            c->keepalive_client = 0;
            c->keepalive_server = 0;
        }
    }
    log_response(c, h->status, given);
}

// A download whose client was let go (BufferWait) has ended: a whole body completes the object
// when the request is released, anything else drops it. The client's record was written when it
// got its page.
int detached_end(CONNECTION_T *c, const TransferResult &read) {
    c->bytes_received = read.moved;
    if (read.complete && (c->flags & CONN_STORING)) {
        putlog(LOG_REQUEST, "[IP:%s] download without its client complete: %s (%llu bytes)",
               c->client_ip.c_str(), c->request->url, static_cast<unsigned long long>(read.moved));
        return 1;
    }
    putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] download without its client failed: %s", c->client_ip.c_str(),
           c->request->url);
    c->keepalive_server = 0;
    c->flags |= CONN_TRANSFER_FAILED;
    return -1;
}

// The filters want the whole body: it is read (bounded by the download buffer), stored in the cache
// as the origin sent it (a hit is filtered again for whoever asks), then checked, modified and sent.
// A client that waits too long may be let go meanwhile (BufferWait).
int respond_held(CONNECTION_T *c) {
    HEADER *h = c->response;
    c->flags |= CONN_BUFFERING;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", c->client_ip.c_str(), "TRUE", "TRUE");
    std::uint64_t limit = download_buffer(c);
    bool sized = (h->flags & HEADER_LENGTH_KNOWN) && !h->chunked;
    Filebuf held;
    BufferWait wait(c, &held);
    TransferResult read =
        body_read(c->server_socket.get(), &held, sized ? static_cast<std::int64_t>(h->content_length) : -1,
                  h->chunked, c->timeout, limit, &wait);
    if (wait.detached())
        return detached_end(c, read);
    putlog(LOG_REQUEST, "%s %s", c->request->method, c->request->url ? c->request->url : "");
    if (read.too_large) {
        held_overflow(c, &held, read.chunk_left);
        return 1;
    }
    c->bytes_received = read.moved;
    if (!read.complete) {
        c->keepalive_server = 0;
        c->flags |= CONN_TRANSFER_FAILED;
        answer_send(c, 502, "The server's answer was cut short.");
        log_response(c, 502, 0);
        return -1;
    }
    if (!wait.store_tried())
        cache_store_begin(c, true);
    if (c->flags & CONN_STORING) {
        CacheTap tap(c);
        tap.take(held.data(), held.len());
    }
    held_response_send(c, &held);
    return 1;
}

} // namespace

namespace {

// Sends the request and reads and parses the answer into c->response. 0 when there is one; else
// the client has been answered and the result is protocol_http's.
int send_and_parse(CONNECTION_T *c) {
    HEADER *r = c->request;
    bool received = false;
    char *text = exchange(c, &received);
    // A kept connection the server closed meanwhile, or a server that accepted and said nothing:
    // one more try on a fresh connection, then give up.
    if (!text && may_resend(c, received)) {
        c->server_socket.reset();
        r->keep_alive = 0;
        received = false;
        if (upstream_open(c, false) >= 0) {
            c->keepalive_server = 0; // the last try: "Connection: close", and never pooled
            text = exchange(c, &received);
        }
    }
    if (!text)
        return answer_no_response(c);
    // The response-header processors (rewrite rules) see the header as it came; what they leave
    // must still be one valid block, or the origin's answer cannot be passed on.
    HeaderText rewritten = std::strncmp(text, "HTTP/", 5) == 0
                               ? processors.RunOnHeader(processor_kind::respheader, c, &text)
                               : HeaderText::unchanged;
    if (rewritten == HeaderText::empty || rewritten == HeaderText::invalid) {
        putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] response processors returned invalid headers", c->client_ip.c_str());
        xfree(text);
        c->keepalive_server = 0;
        answer_page(c, "badresponse", 502, "The server's answer could not be read.");
        log_response(c, 502, 0);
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
        log_response(c, 502, 0);
        return -1;
    }
    return 0;
}

// The parent's answer, consumed, is not the client's: its body is dropped so that the connection can
// carry the request again, or a new connection is opened for it. A connection we gave up on (a
// parent that refused an expectation still waits for the body that was never sent) is replaced.
void parent_answer_drop(CONNECTION_T *c) {
    bool kept = c->keepalive_server != 0 && parent_answer_drain(c, c->response);
    http_header_free(c->response);
    c->response = nullptr;
    if (!kept) {
        c->server_socket.reset();
        c->keepalive_server = 1;
        if (protocol_start(c) < 0)
            c->server_socket.reset(); // answered by send_and_parse as an upstream that did not answer
    }
}

// A parent proxy answered 407. True when the request is to go again with the entry's credentials
// (on the same connection when the answer's body could be dropped, else on a new one); otherwise
// the 407 goes to the client, with the parent's challenge only when the client may answer it.
// Also true when the parent answered the bodiless NTLM negotiation with anything but its
// challenge: that answer is not the request's, which goes again without our credentials, so that
// the client gets the parent's own answer to it.
bool parent_asks_again(CONNECTION_T *c) {
    HEADER *h = c->response;
    if (c->forward_type != FORWARD_HTTP_PROXY)
        return false;
    bool negotiation = (c->flags & CONN_PARENT_NTLM) && parent_negotiation_substitutes(c->request);
    bool resendable = !(header_has_body(c->request) && (c->flags & CONN_STREAM_BODY));
    if (h->status == 407 && parent_may_answer(c) && resendable && proxy_authenticate(c, h)) {
        c->flags |= CONN_PROXY_AUTH_SENT;
        // Credentials went on this connection: it serves this client alone from now on.
        c->pool_owner = static_cast<int>(c->client_id);
        parent_answer_drop(c);
        return true;
    }
    if (negotiation) {
        putlog(LOG_ERROR | LOG_FORWARD,
               "[IP:%s] the parent answered the NTLM negotiation with %d, not a challenge",
               c->client_ip.c_str(), h->status);
        c->flags &= ~CONN_PARENT_NTLM;
        c->proxy_authorization.clear();
        parent_answer_drop(c);
        return true;
    }
    if (h->status != 407)
        return false;
    if (parent_challenge_passes(c)) {
        c->pool_owner = static_cast<int>(c->client_id);
    } else {
        xfree(h->proxy_authenticate);
        h->proxy_authenticate = nullptr;
    }
    return false;
}

} // namespace

int protocol_http(CONNECTION_T *c) {
    HEADER *r = c->request;
    statincr_httprequests(c->atom);
    if (c->cache_entry && !(c->flags & CONN_REVALIDATE))
        return cache_serve(c);
    if (general_section->xforwardedfor_get(c) == 1) {
        xfree(r->x_forwarded_for);
        r->x_forwarded_for = xstrdup(c->client_ip.c_str());
    }
    if (general_section->via_get(c) == 1)
        via_header_update(r, c);

    for (;;) {
        int sent = send_and_parse(c);
        if (sent != 0)
            return sent;
        if (!parent_asks_again(c))
            break;
    }
    c->lazy_variables |= VARIABLES_SERVER;
    if ((c->response->flags & HEADER_CREDENTIALS) && c->pool_owner == -1) {
        // A challenge or cookies bind what follows to this client: its connections are private from
        // now on, this one included.
        putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "protocol_http", __LINE__);
        c->pool_owner = static_cast<int>(c->client_id);
    }
    keepalive_check_server(c);
    if (profile_section)
        profile_section->profiles_update(c); // the response is known now
    cache_unsafe_method(c);
    if (c->cache_entry && (c->flags & CONN_REVALIDATE) && cache_revalidated(c))
        return cache_serve(c);
    if (status_page_answered(c))
        return 1;
    location_rewrite(c);
    if (response_filters_answered(c))
        return 1;

    bool body = !response_without_body(c);
    if (body && buffer_check(c))
        return respond_held(c);
    Filebuf held;
    int recoded = body ? recode_body(c, &held) : 0;
    if (recoded < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] the body could not be decoded", c->client_ip.c_str());
        c->keepalive_server = 0;
        answer_send(c, 502, "The server's answer could not be decoded.");
        log_response(c, 502, 0);
        return -1;
    }
    OldClient old = OldClient::whole;
    std::uint64_t chunk_left = 0;
    bool dechunked = recoded == 0 && body && c->response->chunked && r->version != HEADER_HTTP11;
    if (dechunked && (old = dechunk_for_old_client(c, &held, &chunk_left)) == OldClient::failed) {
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
    bool whole = (dechunked && old == OldClient::whole) || recoded == 1;
    bool streamed_old = dechunked && old == OldClient::streamed;
    // Stored as the origin sent it: only bodies passed on unchanged are copied into the cache.
    cache_store_begin(c, body && !whole && !streamed_old);
    CacheTap tap(c);
    std::uint64_t size = send_response(c, &held, whole, streamed_old, chunk_left, (c->flags & CONN_STORING) ? &tap : nullptr);
    log_response(c, c->response->status, size);
    return 1;
}

// ---- CONNECT -------------------------------------------------------------------------------------

int protocol_connect(CONNECTION_T *c) {
    HEADER *r = c->request;
    putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", c->client_ip.c_str(), r->host, r->port);
    statincr_connectrequests(c->atom);
    if (c->forward_type == FORWARD_HTTP_PROXY && proxy_connect(c) != 1) {
        putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", c->client_ip.c_str(), r->host, r->port);
        answer_page(c, "noconnect", 503, "The upstream proxy refused the tunnel.");
        c->log.set_cachecode(cache_code::TCP_CONNECTION_FAILED);
        c->keepalive_client = 0;
        c->keepalive_server = 0;
        log_response(c, 503, 0);
        return 0;
    }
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

HTTPRESPONSE::~HTTPRESPONSE() { http_header_free(header); }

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
    if (url->user)
        r->authorization = xstrdup(basic_credentials(url->user, url->password ? url->password : "").c_str());
    header_complete(r);
    return r;
}

std::unique_ptr<HTTPRESPONSE> http_fetch(const URL *url, std::size_t limit) {
    if (!url || !url->protocol || !url->host)
        return nullptr;
    bool tls = strcasecmp(url->protocol, "https") == 0;
    if (!tls && strcasecmp(url->protocol, "http") != 0)
        return nullptr;
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> c(connection_new(), connection_free);
    c->client_ip = "127.0.0.1";
    c->interface_ip = "127.0.0.1";
    c->flags = CONN_DETACHED | CONN_INTERNAL | (tls ? CONN_HTTPS : 0);
    c->request = fetch_request(url);
    if (tls && c->request->port == 0)
        c->request->port = 443;
    int opened = protocol_start(c.get());
    c->keepalive_server = 0; // one request: the connection closes after it
    if (opened < 0)
        return nullptr;
    if (header_send(c->request, c.get(), c->server_socket.get(), 1, HEADER_TO_ORIGIN) != 0) {
        net_dns_purge(c->request->host);
        return nullptr;
    }
    char *text = read_response(c.get(), 60);
    HEADER *h = text ? http_header_parse_response(text) : nullptr;
    xfree(text);
    if (!h)
        return nullptr;
    auto response = std::make_unique<HTTPRESPONSE>();
    response->header = h;
    bool sized = h->flags & HEADER_LENGTH_KNOWN;
    TransferResult read = body_read(c->server_socket.get(), &response->body,
                                    sized ? static_cast<std::int64_t>(h->content_length) : -1, h->chunked, 60,
                                    limit);
    if (!read.complete)
        return nullptr;
    return response;
}
