#include "proxy/driver.h"

#include "admin/cachepage.h"
#include "admin/diagpages.h"
#include "admin/interface.h"
#include "auth/access.h"
#include "filters/headerfilter.h"
#include "filters/redirect.h"
#include "filters/sitemarks.h"
#include "filters/urlfilter.h"
#include "http/header.h"
#include "http/headerlog.h"
#include "http/transfer.h"
#include "logging/stats.h"
#include "net/connect.h"
#include "net/filebuf.h"
#include "net/listeners.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/cachefetch.h"
#include "pipeline/connection.h"
#include "pipeline/forward.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "pipeline/registry.h"
#include "pipeline/respond.h"
#include "pipeline/stage.h"
#include "pipeline/templates.h"
#include "pipeline/upstream.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Recomputes the request's profiles when its facts have changed.
void update_profiles(CONNECTION_T *c) {
    if (profile_section)
        profile_section->profiles_update(c);
}

// One row per way the driver refuses a request: what the client gets, what the page shows as
// FILTER and REASON (the texts users have always read there), and what the access log keeps for
// analysers (its own filter name and reason). The client gets the status the record shows: a
// refusal sent as 200 would pass for the page asked for.
struct Refusal {
    const char *page;        // template; null: a bare status answer with `text`
    int status;              // sent and recorded, unless the page's own template entry sets another
    const char *log_filter;
    const char *page_filter; // FILTER on the page; null: neither FILTER nor REASON is shown
    const char *page_reason; // REASON on the page; null: the record's reason
    const char *text;        // the bare answer, when there are no templates
};

constexpr Refusal HEADER_TIMEOUT{nullptr, 408, "security-restrictions", nullptr, nullptr,
                                 "The request did not arrive in time."};
constexpr Refusal BAD_CODING{nullptr, 501, "security-restrictions", nullptr, nullptr,
                             "This transfer coding is not supported."};
constexpr Refusal BAD_HEADER{nullptr, 400, "security-restrictions", nullptr, nullptr, "The request is malformed."};
// A target longer than we carry is refused whole: a shortened one would be another address.
constexpr Refusal URL_TOO_LONG{"longurl", 414, "security-restrictions", nullptr, nullptr, "The address is too long."};
constexpr Refusal SHORT_BODY{nullptr, 400, "security-restrictions", nullptr, nullptr, "The request body did not arrive."};
constexpr Refusal UPLOAD_LIMIT{"uploadlimit", 403, "limit_section", "Upload Limits", nullptr,
                               "The upload is larger than allowed."};
constexpr Refusal KIND_NOT_ALLOWED{"noaccess", 403, "security", "security-restrictions", nullptr,
                                   "This kind of request is not allowed."};
// Never 200: to a CONNECT that means the tunnel is open, and the client would speak TLS into the page.
constexpr Refusal CONNECT_NOT_ALLOWED{"noaccess", 403, "security", "Security", nullptr, "CONNECT is not allowed."};
constexpr Refusal CONNECT_PORT{"noaccess", 403, "security-restrictions", "security-restrictions", nullptr,
                               "CONNECT to this port is not allowed."};
constexpr Refusal NO_HOST{"nofile", 403, "security", "Security", nullptr, "The request names no valid host."};
constexpr Refusal INTO_THE_PROXY{"nofile", 405, "security-restrictions", "security-restrictions", nullptr,
                                 "The request would loop into the proxy."};
constexpr Refusal BAD_PROTOCOL{"badprotocol", 403, "security", "Security", "URL Filtering Policy",
                               "This protocol is not supported."};

// Refuses the request as `row` says, with `reason` in the record (and on the page unless the row
// has its own); the client connection closes.
Stage refuse(CONNECTION_T *c, const Refusal &row, const std::string &reason) {
    const char *page_reason = !row.page_filter ? nullptr : row.page_reason ? row.page_reason : reason.c_str();
    answer_block(c, {row.page, row.text, row.page_filter, page_reason, row.log_filter, reason.c_str(),
                     row.status, true});
    c->log.WriteBoth();
    return Stage::answered;
}

// After refusing a request line we stopped reading half-way: closing with the client's bytes unread
// would reset the connection, and the reset can destroy the page before the client reads it. Our
// side is shut first, then what the client still sends is read and dropped, for a bounded time and
// amount.
void drain_before_close(Socket *client) {
    constexpr long kDrainMs = 2000;
    constexpr std::size_t kDrainMax = 1 << 20;
    client->Flush();
    if (client->error || shutdown(client->fd, SHUT_WR) != 0)
        return;
    struct timeval start;
    gettimeofday(&start, nullptr);
    char sink[16384];
    for (std::size_t taken = 0; taken < kDrainMax;) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        long left = kDrainMs - timeval_diff_ms(&start, &now);
        struct pollfd p = {client->fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        ssize_t n = recv(client->fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
            break;
        taken += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void slot_update(CONNECTION_T *c) {
    std::lock_guard guard(threadlistlock);
    thread_entry_t &slot = threads[c->thread_slot];
    slot.state = THREAD_CLIENT;
    slot.requests = c->requests;
    slot.ip = c->client_ip;
    slot.since = std::time(nullptr);
    if (c->request) {
        slot.url = c->request->url ? c->request->url : "";
        slot.method = c->request->method ? c->request->method : "";
    }
}

void stage_bookkeeping(CONNECTION_T *c) {
    c->keepalive_client = -1;
    c->keepalive_server = -1;
    if (c->thread_slot >= 0)
        slot_update(c);
    if (c->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", c->client_socket->fd,
               c->client_ip.c_str(), c->listen_port);
    c->request_time = std::time(nullptr);
    c->lazy_variables |= VARIABLES_CONNECTION;
    c->log.interface_ip = c->interface_ip;
    c->log.interface_port = std::to_string(c->listen_port);
    c->log.client_id = c->client_id;
    c->log.client = c->client_ip;
    // Every wait on the client (a slow reader's writes among them) is bounded by the connection's
    // timeout; the pool's short presence check is no measure of a client that is being served.
    c->client_socket->Set_timeout(c->timeout);
}

// The method of a request line the parser refused, for its record: the first word when it is a
// plausible method (a short token followed by a blank), else "-". The record's columns are
// blank-separated: an empty or made-up field would shift every column after it.
std::string refused_method(const char *text) {
    constexpr std::size_t kMethodMax = 32;
    std::string_view line(text, strnlen(text, kMethodMax + 1));
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || !header_token(line.substr(0, blank)))
        return "-";
    return std::string(line.substr(0, blank));
}

// Reads and parses the request header. When no request came (a silent or closed client) the
// request ends here too, with no answer and no record.
Stage stage_read(CONNECTION_T *c) {
    int outcome = HEADER_GET_NOTHING;
    char *text = header_get(c, &c->server_socket, nullptr, 0, c->requests > 0 ? c->keepalive_timeout : c->timeout,
                            &outcome);
    c->log.Reset();
    bool partial = text && outcome == HEADER_GET_PARTIAL;
    if (outcome == HEADER_GET_LONG_START) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] request line too long", c->client_ip.c_str());
        refuse(c, URL_TOO_LONG, "URL too long");
        drain_before_close(c->client_socket);
        return Stage::answered;
    }
    if (!text || partial) {
        xfree(text);
        if (c->client_socket->error || (c->requests == 0 && !partial)) {
            // A new connection that stays silent is kept like an idle one; a closed one just ends.
            c->keepalive_client = c->client_socket->error ? 0 : 1;
            return Stage::answered;
        }
        // A header that stopped half-way: its rest would be read as a request of its own.
        const char *why = c->requests > 0 ? "keepalive timeout" : "header timeout";
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s waiting for header", c->client_ip.c_str(), why);
        return refuse(c, HEADER_TIMEOUT, why);
    }
    // The redacted copy costs a pass over the header: only when the line is wanted.
    if (putlog_enabled(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", c->client_ip.c_str(),
               c->requests, header_log_text(text).c_str());
    int result = HEADER_OK;
    c->request = http_header_parse_request(text, &result);
    if (!c->request)
        c->log.method = refused_method(text);
    xfree(text);
    if (outcome == HEADER_GET_CUT && c->request)
        c->flags |= CONN_TRANSFER_FAILED;
    if (c->request)
        return Stage::next;
    c->keepalive_client = 0;
    if (result == HEADER_NOT_IMPLEMENTED)
        return refuse(c, BAD_CODING, "invalid headers");
    if (result == HEADER_URI_TOO_LONG)
        return refuse(c, URL_TOO_LONG, "URL too long");
    // A start line that is no request at all is answered like any other malformed request: a client
    // that gets nothing cannot tell it from a lost connection, and retries.
    if (c->requests == 0 && result != HEADER_BAD_REQUEST)
        putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request: invalid header recieved from client", c->client_ip.c_str());
    return refuse(c, BAD_HEADER, "invalid headers");
}

void stage_first_look(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (r->type == HEADER_TYPE_ORIGIN)
        c->flags |= CONN_ORIGIN_FORM;
    putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] %s for %s", c->client_ip.c_str(),
           r->type == HEADER_TYPE_ORIGIN ? "Transparent request" : "Proxy Request", r->url ? r->url : "");
    if (r->x_forwarded_for) // anybody can write the header: only a trusted forwarder's counts
        c->log.client = access_log_client(c);
    if (r->flags & HEADER_CREDENTIALS)
        c->pool_owner = static_cast<int>(c->client_id);
    if (r->method && strcasecmp(r->method, "HEAD") == 0)
        c->flags |= CONN_HEAD;
    keepalive_check_client(c);
    c->log.method = r->method ? r->method : "";
    c->log.url = r->url ? r->url : "-";
    if (r->referer)
        c->log.referer = r->referer;
    if (r->user_agent)
        c->log.useragent = r->user_agent;
    c->variables["URL"] = r->url ? r->url : "";
}

// Takes the URL commands out of the request. The client has already been redirected when this
// answers.
Stage stage_commands(CONNECTION_T *c) {
    if (!url_command_extract(c)) {
        answer_log(c, 400, "security-restrictions", "invalid url command");
        return Stage::answered;
    }
    url_command_log(c->url_commands);
    return Stage::next;
}

// The header processors (rewrite rules for request headers) work on the header text; a changed
// text must still be exactly one valid request block, which is then parsed again and takes the
// place of the request.
Stage stage_header_processors(CONNECTION_T *c) {
    HEADER *r = c->request;
    HeaderText outcome = processors.RunOnHeader(processor_kind::reqheader, c, &r->raw);
    if (outcome == HeaderText::unchanged)
        return Stage::next;
    HEADER *parsed = outcome == HeaderText::changed ? http_header_parse_request(r->raw) : nullptr;
    if (!parsed) {
        if (c->requests == 0)
            putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request processors returned %s headers", c->client_ip.c_str(),
                   outcome == HeaderText::empty ? "empty" : "invalid");
        c->keepalive_client = 0;
        return refuse(c, BAD_HEADER, "invalid headers");
    }
    http_header_free(c->request);
    c->request = parsed;
    stage_first_look(c);
    if (stage_commands(c) == Stage::answered)
        return Stage::answered;
    interface_mark(c);
    update_profiles(c); // the request they were computed for is gone
    return Stage::next;
}

// Drops the commands of a client that may not give any, and acts on "https".
void stage_command_permission(CONNECTION_T *c) {
    if (c->url_commands.empty())
        return;
    if (!(c->access_flags & ACCESS_COMMANDS)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] URL Command not permitted", c->client_ip.c_str());
        c->url_commands.clear();
        return;
    }
    // "https" makes the request an https:// one, which stage_https then fetches over TLS (port 443
    // when none was given). The scheme itself changes, not only a flag: a kept upstream connection
    // is found by scheme, host and port, and a plain one must never serve a TLS request.
    HEADER *r = c->request;
    if (url_command_find(c->url_commands, "https") && r->type != HEADER_TYPE_CONNECT) {
        xfree(r->protocol);
        r->protocol = xstrdup("https");
        if (r->type == HEADER_TYPE_PROXY)
            header_complete(r);
    }
}

// Commands that the proxy answers itself instead of fetching.
Stage stage_command_pages(CONNECTION_T *c) {
    if (c->url_commands.empty() || c->request->type == HEADER_TYPE_CONNECT)
        return Stage::next;
    if (const url_command_t *command = url_command_find(c->url_commands, "template")) {
        const std::string &name = command->options && !command->options->empty() ? *command->options : "unknown";
        c->log.status = 0;
        answer_page(c, name.c_str(), 200, "No such page.");
        answer_log(c, c->log.status ? 0 : 200, "url-command", "template");
        return Stage::answered;
    }
    if (url_command_find(c->url_commands, "offline"))
        c->flags |= CONN_OFFLINE;
    if (url_command_find(c->url_commands, "filter") && filter_section) {
        filter_section->check_show(c);
        answer_log(c, 200, "url-command", "filter");
        return Stage::answered;
    }
    if (url_command_find(c->url_commands, "cache")) {
        cache_show(c);
        answer_log(c, 200, "url-command", "cache");
        return Stage::answered;
    }
    if (url_command_find(c->url_commands, "profiles")) {
        show_profiles(c);
        answer_log(c, 200, "url-command", "profiles");
        return Stage::answered;
    }
    return Stage::next;
}

// "limits": before the redirect rules, so that the page is about the URL asked for.
Stage stage_limits_page(CONNECTION_T *c) {
    if (c->request->type == HEADER_TYPE_CONNECT || !url_command_find(c->url_commands, "limits"))
        return Stage::next;
    limits_show(c);
    answer_log(c, 200, "url-command", "limits");
    return Stage::answered;
}

// Reads the request body when it is small enough to hold; larger ones are streamed later.
Stage stage_body(CONNECTION_T *c) {
    HEADER *r = c->request;
    c->post_body.reset(new Filebuf);
    bool sized = (r->flags & HEADER_LENGTH_KNOWN) && r->content_length > 0;
    if (!sized && !r->chunked) {
        c->flags |= CONN_BODY_READ;
        return Stage::next;
    }
    if (sized && c->upload_limit < r->content_length && !(c->flags & CONN_INTERFACE)) {
        std::string limit = std::to_string(c->upload_limit);
        putlog(LOG_LIMITS, "blocked: upload: %" PRIu64 " bytes, upload limit :%s bytes", r->content_length,
               limit.c_str());
        c->variables["LIMIT_TYPE"] = "Upload Limit";
        c->variables["UPLOADLIMIT"] = limit;
        return refuse(c, UPLOAD_LIMIT, limit);
    }
    c->post_length = r->content_length;
    std::uint32_t buffer_limit = general_section->maxubuffer_get(c);
    if (r->chunked || r->content_length > buffer_limit) {
        c->flags |= CONN_STREAM_BODY;
        return Stage::next;
    }
    // A client that waits for the go-ahead would stall before sending a body we read here anyway.
    if (header_expects_continue(r) && r->version == HEADER_HTTP11 && !c->client_socket->Pending()) {
        c->client_socket->Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
        c->flags |= CONN_CONTINUE_SENT;
    }
    TransferResult read = body_read(c->client_socket, c->post_body.get(),
                                    static_cast<std::int64_t>(r->content_length), false, c->timeout, 0);
    if (!read.complete) {
        c->keepalive_client = 0;
        c->flags |= CONN_TRANSFER_FAILED;
        return refuse(c, SHORT_BODY, "incomplete body");
    }
    c->flags |= CONN_BODY_READ;
    return Stage::next;
}

// A buffered body the body processors changed is sent with its new length.
void body_length_update(CONNECTION_T *c) {
    HEADER *r = c->request;
    if ((c->flags & CONN_STREAM_BODY) || !c->post_body || c->post_body->len() == 0)
        return;
    r->content_length = c->post_body->len();
    r->flags |= HEADER_LENGTH_KNOWN;
    r->chunked = false;
}

// Refuses what this proxy must not do: CONNECT to forbidden ports, requests that loop into
// the proxy itself.
Stage stage_permissions(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (r->type != HEADER_TYPE_CONNECT) {
        if (interface_request(c)) {
            putlog(LOG_REQUEST, "request for web interface from %s", c->client_ip.c_str());
            // A body the page did not read closes the connection, as after every early answer.
            interface_handle_request(c);
            c->log.WriteBoth();
            return Stage::answered;
        }
        bool origin = r->type == HEADER_TYPE_ORIGIN;
        if (!(c->access_flags & (origin ? ACCESS_TRANSPARENT : ACCESS_PROXY))) {
            std::string reason = std::string(origin ? "Transparent" : "Proxy") + " access not allowed";
            putlog(LOG_SECURITY, "[IP:%s] Blocked: Security Breach: %s", c->client_ip.c_str(), reason.c_str());
            return refuse(c, KIND_NOT_ALLOWED, reason);
        }
    }
    if (r->type == HEADER_TYPE_CONNECT) {
        if (!(c->access_flags & ACCESS_CONNECT)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", c->client_ip.c_str());
            return refuse(c, CONNECT_NOT_ALLOWED, "CONNECT Method");
        }
        if (!general_section->cportrange_check(c, static_cast<int>(r->port))) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", c->client_ip.c_str(),
                   r->port);
            std::string reason = "CONNECT:" + std::to_string(r->port);
            return refuse(c, CONNECT_PORT, reason);
        }
        return Stage::next;
    }
    if (r->type == HEADER_TYPE_ORIGIN) {
        if (!(c->access_flags & ACCESS_HOSTHEADER) || header_take_host(r) != HEADER_OK) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", c->client_ip.c_str());
            return refuse(c, NO_HOST, "malformatted request");
        }
        header_complete(r);
        r->type = HEADER_TYPE_PROXY;
        update_profiles(c); // the host is known now
    }
    // A request for the proxy's own address and port would loop back into it.
    bool own_port = static_cast<int>(r->port) == c->listen_port;
    bool own_host = r->host && (c->interface_ip == r->host || strcmp(r->host, "localhost") == 0 ||
                                (c->flags & CONN_ORIGIN_FORM));
    if (own_port && own_host) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", c->client_ip.c_str(), r->port);
        std::string reason = "request to " + std::to_string(r->port);
        return refuse(c, INTO_THE_PROXY, reason);
    }
    return Stage::next;
}

// The redirect rules: a 302 answer, or the request re-targeted before anything else looks at its
// URL (the https flag, the request filters, the cache key, the upstream choice, the record).
Stage stage_redirect(CONNECTION_T *c) {
    if (!redirect_section)
        return Stage::next;
    bool retargeted = false;
    if (redirect_section->redirect_do(c, 0, &retargeted) == 1)
        return Stage::answered;
    if (retargeted)
        update_profiles(c); // the host and path they were computed for have changed
    return Stage::next;
}

// An https:// URL in proxy form: the proxy itself speaks TLS to the origin.
void stage_https(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (r->type != HEADER_TYPE_PROXY || !r->protocol || strcasecmp(r->protocol, "https") != 0)
        return;
    c->flags |= CONN_HTTPS;
    if (r->flags & HEADER_DEFAULT_PORT) {
        r->port = 443;
        header_complete(r);
    }
}

// Once the URL commands are off the request: its header lines ("CLIENT[user-agent]") and parts
// are there for every page from here on, refusals included.
void stage_variables(CONNECTION_T *c) { c->lazy_variables |= VARIABLES_CLIENT | VARIABLES_REQUEST; }

void stage_final_variables(CONNECTION_T *c) {
    HEADER *r = c->request;
    c->variables["URL"] = r->url ? r->url : "";
    // A tunnel is logged by its destination, the way log analysers expect CONNECT records.
    c->log.url = r->type == HEADER_TYPE_CONNECT && r->host ? std::string(r->host) + ":" + std::to_string(r->port)
                                                          : std::string(r->url ? r->url : "-");
    if (r->host)
        statincr_hosts(c->atom, r->host);
    c->log.set_cachecode(cache_code::TCP_MISS);
    // Without compression towards servers, ask for plain bodies that filters can read. With it, a
    // client that cannot read compressed bodies gets them decoded by the proxy.
    c->client_accept_encoding = r->accept_encoding ? r->accept_encoding : "";
    bool client_accepts = strcasestr(c->client_accept_encoding.c_str(), "gzip") ||
                          strcasestr(c->client_accept_encoding.c_str(), "deflate");
    if (general_section->compressin_get(c) != 1) {
        xfree(r->accept_encoding);
        r->accept_encoding = nullptr;
    } else if (!client_accepts) {
        c->flags |= CONN_ASKED_ENCODED;
        xfree(r->accept_encoding);
        r->accept_encoding = xstrdup("gzip, deflate");
        putlog(LOG_DEBUG | LOG_REQUEST, "asking server for encoded content");
    }
}

// A scheme nobody here speaks is refused before any connection is made for it. An FTP URL may still
// go to an HTTP parent: before peer selection (`chosen` false) it passes, after it only to one.
Stage stage_protocol(CONNECTION_T *c, bool chosen = false) {
    HEADER *r = c->request;
    if (r->type == HEADER_TYPE_CONNECT || !r->protocol || strcasecmp(r->protocol, "http") == 0 ||
        strcasecmp(r->protocol, "https") == 0)
        return Stage::next;
    for (const Protocol &p : protocols.entries())
        if (strcasecmp(p.name.c_str(), r->protocol) == 0)
            return Stage::next;
    if (strcasecmp(r->protocol, "ftp") == 0 &&
        (chosen ? c->forward_type == FORWARD_HTTP_PROXY : forward_section && forward_section->forwarding()))
        return Stage::next;
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", c->client_ip.c_str(), r->protocol);
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->client_ip.c_str(), r->host ? r->host : "", r->file ? r->file : "");
    return refuse(c, BAD_PROTOCOL, "bad protocol");
}

// True when the upstream connection reached this very proxy: a connection to one of our own
// listeners from an address of this host has the same address at both ends. Whatever name or
// address the request used, such a request would loop through the proxy until it ran out of
// workers.
bool loops_into_us(const Socket *server) {
    struct sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getpeername(server->fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) != 0 ||
        !net_listening_on(ntohs(peer.sin_port)))
        return false; // the usual case, decided without asking for the local address
    if (getsockname(server->fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0)
        return false;
    return local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

Stage stage_upstream(CONNECTION_T *c) {
    if (c->request->type == HEADER_TYPE_CONNECT)
        c->pool_owner = static_cast<int>(c->client_id);
    if (c->cache_entry && !(c->flags & CONN_REVALIDATE))
        return Stage::next; // a fresh copy needs no origin
    if (forward_section)
        forward_section->forward_do(c);
    if (stage_protocol(c, true) == Stage::answered)
        return Stage::answered;
    int code = protocol_start(c);
    if (code >= 0 && !(c->flags & CONN_REUSED_SERVER) && loops_into_us(c->server_socket.get())) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: request to the proxy itself:%d", c->client_ip.c_str(),
               c->request->port);
        std::string reason = "request to " + std::to_string(c->request->port);
        return refuse(c, INTO_THE_PROXY, reason);
    }
    if (code >= 0 || cache_stale_on_failure(c))
        return Stage::next;
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", c->client_ip.c_str(),
           c->request->host ? c->request->host : "");
    c->keepalive_server = 0;
    // The page by the failure, with a 5xx unless the page's own entry sets a status: a failed
    // connection is no success. The record shows what went out.
    const char *why = code == CONNECT_NO_ADDRESS     ? "The server's name could not be resolved."
                      : code == CONNECT_CERT_REFUSED ? "The server's certificate was refused."
                                   : "The server could not be reached.";
    // A name that does not resolve is a failure to reach the server (503, as for a refused
    // connection); a refused certificate is a wrong answer from it (502).
    int status = code == CONNECT_CERT_REFUSED ? 502 : 503;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    if (code == CONNECT_CERT_REFUSED) {
        const std::string &refusal = c->variables["TLS_ERROR"];
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] certificate of %s refused: %s", c->client_ip.c_str(),
               c->request->host ? c->request->host : "", refusal.c_str());
        c->variables["REASON"] = refusal;
        c->log.filter_name = "tls";
        c->log.filtering_reason = refusal;
    }
    c->log.status = 0;
    c->log.size = 0;
    answer_page(c, error_to_template(code), status, why);
    c->log.set_cachecode(cache_code::TCP_CONNECTION_FAILED);
    c->log.set_peercode(peer_code::DIRECT);
    c->log.peer = "korvane";
    if (c->log.status == 0)
        c->log.status = status;
    c->log.WriteBoth();
    return Stage::answered;
}

Stage stage_dispatch(CONNECTION_T *c) {
    HEADER *r = c->request;
    if (r->type == HEADER_TYPE_CONNECT) {
        protocol_connect(c);
        return Stage::answered;
    }
    if (url_command_find(c->url_commands, "proxytest")) {
        show_proxytest(c);
        c->keepalive_server = 0; // the parent's answer to the test is never read
        answer_log(c, 200, "url-command", "proxytest");
        return Stage::answered;
    }
    c->flags |= CONN_PROCESSING;
    if (c->cache_entry && !(c->flags & CONN_REVALIDATE)) {
        protocol_http(c);
        return Stage::answered;
    }
    // A parent proxy speaks every scheme it is sent for us.
    if (c->forward_type == FORWARD_HTTP_PROXY) {
        protocol_http(c);
        return Stage::answered;
    }
    if (r->protocol && protocols.Execute(r->protocol, c))
        return Stage::answered;
    if (r->protocol && (strcasecmp(r->protocol, "http") == 0 || strcasecmp(r->protocol, "https") == 0)) {
        protocol_http(c);
        return Stage::answered;
    }
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", c->client_ip.c_str(), r->protocol ? r->protocol : "");
    return refuse(c, BAD_PROTOCOL, "bad protocol");
}

void run_stages(CONNECTION_T *c) {
    stage_bookkeeping(c);
    if (stage_read(c) == Stage::answered)
        return;
    stage_first_look(c);
    if (stage_commands(c) == Stage::answered)
        return;
    interface_mark(c);
    sitemarks_first(c);
    update_profiles(c);
    if (stage_header_processors(c) == Stage::answered)
        return;
    stage_variables(c);
    if (c->thread_slot >= 0)
        slot_update(c);
    if (process_auth(c, c->post_body.get()) == Stage::answered) {
        c->log.WriteBoth();
        return;
    }
    update_profiles(c); // authentication may have named the user
    if (stage_body(c) == Stage::answered)
        return;
    if (processors.Execute(processor_kind::reqmod, c, c->post_body.get()) == Stage::answered)
        return;
    body_length_update(c);
    update_profiles(c); // the body is known now
    bypass_check(c);
    stage_command_permission(c);
    if (stage_permissions(c) == Stage::answered || stage_limits_page(c) == Stage::answered ||
        stage_redirect(c) == Stage::answered)
        return;
    interface_mark(c); // a redirect in place may have named another host
    stage_https(c);
    stage_final_variables(c);
    if (stage_command_pages(c) == Stage::answered)
        return;
    if (processors.Execute(processor_kind::reqcheck, c, nullptr) == Stage::answered) {
        c->log.set_cachecode(cache_code::TCP_DENIED);
        c->log.WriteBoth();
        return;
    }
    if (stage_protocol(c) == Stage::answered || cache_lookup(c) == Stage::answered)
        return;
    // Once, after every check of the request and before it can leave: what the server is sent.
    if (header_section && c->request->type != HEADER_TYPE_CONNECT)
        header_section->filter(c, HEADER_FILTER_REQUEST);
    if (stage_upstream(c) == Stage::answered)
        return;
    stage_dispatch(c);
}

} // namespace

void handle_request(CONNECTION_T *c) {
    run_stages(c);
    // Whoever answered before the request body was taken off the connection (a refusal, a block
    // page, a failed upstream): the body must never be read as the next request.
    if (c->request && header_has_body(c->request) && !(c->flags & CONN_BODY_READ))
        c->keepalive_client = 0;
}
