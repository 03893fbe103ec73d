#include "http/header.h"

#include "http/header_internal.h"
#include "http/url.h"
#include "runtime/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/assert.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

static constexpr const char kModule[] = "src/header";

namespace {


// Bytes that would end a line (or the C string) early on the peer's side.
constexpr std::string_view kLineBreakers("\r\n\0", 3);

// A plain loop: find_first_of with a set searches the set once per byte of the text.
bool clean(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

} // namespace

static HEADER_COOKIE_FILTER installed_cookie_filter;
const HEADER_COOKIE_FILTER &header_cookie_filter = installed_cookie_filter;

void header_cookie_filter_set(const HEADER_COOKIE_FILTER &filter) {
    if (filter.open)
        installed_cookie_filter.open = filter.open;
    if (filter.line)
        installed_cookie_filter.line = filter.line;
}

const HEADER_SEND_CONTEXT HEADER_SEND_OWN = [] {
    HEADER_SEND_CONTEXT own;
    own.own_answer = true;
    return own;
}();

const char *code_to_error(int status) {
    // One table for every status line and page of the proxy's own, and for every status relayed
    // (the line is always written anew). The proxy's own pages keep the texts its users' tools and
    // scripts have always seen, wording included; the rest are the registered phrases.
    static constexpr struct {
        int code;
        const char *text;
    } phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Document Moved"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Error"},
        {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"},
        {503, "Connection Failed"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
        {530, "Login incorrect"},
    };
    for (const auto &p : phrases)
        if (p.code == status)
            return p.text;
    return "Unknown";
}

namespace {

// The text being built; lines that could split the message are dropped here, whatever their
// source (parsed input, filters, templates, URL commands).
struct Writer {
    std::string &text;
    int dropped = 0;

    void line(std::string_view name, std::string_view value) {
        if (name.empty() || !clean(name) || !clean(value)) {
            std::string_view shown = name.substr(0, name.find_first_of(kLineBreakers));
            putlog(LOG_ERROR | LOG_SECURITY, "header line \"%.*s\" not sent: CR, LF or NUL in it",
                   static_cast<int>(shown.size()), shown.data());
            dropped++;
            return;
        }
        text.append(name).append(": ").append(value).append("\r\n");
    }
    void line_if(const char *name, const char *value) {
        if (value)
            line(name, value);
    }
};

std::string text_of(const char *s) {
    return s ? s : "";
}

std::string encoded(const char *s) {
    char *e = url_encode(s, static_cast<unsigned>(-1));
    std::string out = e;
    xfree(e);
    return out;
}

// The request or status line; false when a part of it holds CR, LF, NUL or (in a request) a blank.
bool start_line(Writer &w, const HEADER *h, int kind) {
    if (h->type == HEADER_TYPE_RESPONSE) {
        w.text.append("HTTP/1.1 ").append(std::to_string(h->status)).append(" ").append(code_to_error(h->status));
        w.text.append("\r\n");
        return true;
    }
    std::string_view method = h->method ? h->method : "";
    std::string_view target;
    std::string built; // only the rarer forms are put together
    if (kind == HEADER_TO_ORIGIN) {
        target = h->file ? h->file : "";
    } else if (h->type == HEADER_TYPE_CONNECT) {
        method = "CONNECT";
        built = text_of(h->host) + ":" + std::to_string(h->port);
        target = built;
    } else if (h->user && h->password) {
        built = text_of(h->protocol) + "://" + encoded(h->user) + ":" + encoded(h->password) + "@" +
                text_of(h->host) + ":" + std::to_string(h->port) + text_of(h->file);
        target = built;
    } else {
        target = h->url ? h->url : "";
    }
    auto bad = [](std::string_view part) {
        return part.empty() || part.find_first_of(" \t\r\n") != std::string_view::npos;
    };
    if (bad(method) || bad(target)) {
        putlog(LOG_ERROR | LOG_SECURITY, "request line for %s not sent: blank, CR or LF in it",
               h->host ? h->host : "");
        return false;
    }
    w.text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    return true;
}

bool is_cookie_line(const HTTP_HEADER &line) {
    auto prefix = [&](std::string_view p) {
        return line.name.size() >= p.size() &&
               header_name_is(std::string_view(line.name).substr(0, p.size()), p);
    };
    return prefix("Set-Cookie") || prefix("Cookie");
}

// The verbatim lines of the list, cookie lines through the context's cookie filter, else the
// process-wide one (not for the proxy's own answers).
void list_lines(Writer &w, const HEADER *h, CONNECTION_T *c, bool response, const HEADER_SEND_CONTEXT *ctx) {
    const auto &list = (h->flags & HEADER_FILTERED) ? h->filtered_headers : h->headers;
    const HEADER *request = response ? (ctx && ctx->request ? ctx->request : c->request) : h;
    const char *host = request ? request->host : nullptr;
    bool own = ctx && ctx->own_answer;
    bool global = !own && !(ctx && ctx->cookie_filter) && header_cookie_filter.open && header_cookie_filter.line;
    std::shared_ptr<const void> rules; // the global filter's, taken at the first cookie line
    bool opened = false;
    for (const HTTP_HEADER &line : list) {
        if (!line.verbatim)
            continue;
        if (!own && (global || (ctx && ctx->cookie_filter)) && is_cookie_line(line)) {
            std::string rewritten;
            int verdict = 1;
            if (!global) {
                verdict = ctx->cookie_filter(ctx->cookie_arg, c, line, response, &rewritten);
            } else {
                if (!opened) {
                    rules = header_cookie_filter.open(c);
                    opened = true;
                }
                if (rules)
                    verdict = header_cookie_filter.line(rules.get(), c, line, response) ? 1 : 0;
            }
            if (verdict == 0) {
                putlog(LOG_COOKIE, response ? "blocked: incoming from %s" : "blocked: outgoing to %s",
                       host ? host : "");
                continue;
            }
            if (verdict == 2) {
                w.line(line.name, rewritten);
                continue;
            }
        }
        w.line(line.name, line.value);
    }
}

void body_lines(Writer &w, const HEADER *h) {
    if (h->content_type && *h->content_type)
        w.line("Content-Type", h->content_type);
    // A length beside chunked coding is how a message gets two readings: chunked wins.
    if ((h->flags & HEADER_LENGTH_KNOWN) && !h->chunked) {
        char length[24];
        std::snprintf(length, sizeof length, "%" PRIu64, h->content_length);
        w.line("Content-Length", length);
    }
    if (h->chunked)
        w.line("Transfer-Encoding", "chunked");
}

void request_lines(Writer &w, const HEADER *h, const CONNECTION_T *c, int kind,
                   const HEADER_SEND_CONTEXT *ctx) {
    if (kind == HEADER_TO_PROXY) {
        w.line("Proxy-Connection", "keep-alive");
        const char *credentials = ctx && ctx->proxy_authorization ? ctx->proxy_authorization : h->proxy_authorization;
        if (credentials && *credentials)
            w.line("Proxy-Authorization", credentials);
        w.line_if("Cache-Control", h->cache_control);
    }
    w.line_if("Authorization", h->authorization);
    w.line_if("If-Modified-Since", h->if_modified_since);
    w.line_if("Referer", h->referer);
    w.line_if("User-Agent", h->user_agent);
    w.line_if("Range", h->range);
    w.line_if("Accept-Encoding", h->accept_encoding);
    if (h->host) {
        bool default_port =
            h->type != HEADER_TYPE_CONNECT && static_cast<int>(h->port) == protocol_port(h->protocol);
        w.line("Host",
               default_port ? std::string(h->host) : std::string(h->host) + ":" + std::to_string(h->port));
    }
    // The upstream connection goes to the server pool, whatever becomes of the client's: only the
    // proxy's own decision about it counts.
    if (c->keepalive_server == 0)
        w.line("Connection", "close");
    else if (c->keepalive_server == 1)
        w.line("Connection", "keep-alive");
    w.line_if("X-Forwarded-For", h->x_forwarded_for);
    w.line_if("Via", h->via);
    w.line_if("Encapsulated", h->encapsulated);
}

// Each joined WWW-Authenticate value becomes its own line (and is checked on its own).
void www_authenticate_lines(Writer &w, const char *joined) {
    std::string_view rest = joined;
    constexpr std::string_view join = HEADER_WWW_JOIN;
    for (;;) {
        std::size_t at = rest.find(join);
        w.line("WWW-Authenticate", rest.substr(0, at));
        if (at == std::string_view::npos)
            break;
        rest.remove_prefix(at + join.size());
    }
}

// Whether a response to the client says the connection goes on. header_send makes the
// connection's decision follow what the header said.
bool response_keeps_alive(const HEADER *h, const CONNECTION_T *c) {
    return c->keepalive_server && c->keepalive_client && h->keep_alive && (h->flags & HEADER_LENGTH_KNOWN);
}

void response_lines(Writer &w, const HEADER *h, const CONNECTION_T *c, const HEADER_SEND_CONTEXT *ctx) {
    w.line_if("Cache-Control", h->cache_control);
    w.line_if("Expires", h->expires);
    w.line_if("Last-Modified", h->last_modified);
    w.line_if("Location", h->location);
    if (h->www_authenticate)
        www_authenticate_lines(w, h->www_authenticate);
    w.line_if("Proxy-Authenticate", h->proxy_authenticate);
    w.line_if("Content-Encoding", h->content_encoding);
    const char *name = (c->flags & CONN_ORIGIN_FORM) ? "Connection" : "Proxy-Connection";
    if (!response_keeps_alive(h, c)) {
        w.line(name, "close");
    } else if (c->keepalive_client == 1) {
        w.line(name, "keep-alive");
        w.line("Keep-Alive", "timeout=" + std::to_string(c->keepalive_timeout));
    }
    w.line_if("X-Cache", h->x_cache);
    w.line_if("Age", h->age);
    w.line_if("Warning", h->warning);
    w.line("X-ClientID", std::to_string(c->client_id));
    w.line("X-RequestID", std::to_string(c->requests));
    if (h->www_authenticate || (ctx && ctx->request && ctx->request->authorization))
        w.line("Proxy-support", "Session-Based-Authentication");
}

} // namespace

namespace {

// The header block into `text` (which is cleared first); header_send_filebuf's result.
int header_build(std::string &text, const HEADER *h, CONNECTION_T *c, int kind, const HEADER_SEND_CONTEXT *context) {
    text.clear();
    text.reserve(1024); // one allocation for a usual header, not one per doubling
    Writer w{text};
    if (!start_line(w, h, kind))
        return HEADER_SEND_REFUSED;
    bool response = kind == HEADER_TO_CLIENT;
    list_lines(w, h, c, response, context);
    body_lines(w, h);
    if (response)
        response_lines(w, h, c, context);
    else
        request_lines(w, h, c, kind, context);
    w.text += "\r\n";
    return w.dropped;
}

} // namespace

int header_send_filebuf(Filebuf *out, const HEADER *h, CONNECTION_T *c, int kind,
                        const HEADER_SEND_CONTEXT *context) {
    std::string text;
    int result = header_build(text, h, c, kind, context);
    if (result != HEADER_SEND_REFUSED)
        out->Add(text.data(), text.size());
    return result;
}

namespace {

// True when a body follows the response `h` on the wire.
bool body_follows(const HEADER *h, const CONNECTION_T *c) {
    if ((c->flags & CONN_HEAD) || h->type != HEADER_TYPE_RESPONSE || h->status < 200 || h->status == 204 ||
        h->status == 304)
        return false;
    return h->chunked || !(h->flags & HEADER_LENGTH_KNOWN) || h->content_length > 0;
}

} // namespace

namespace {

// A header block as the debug log shows it: the values of secret lines replaced by "*" (an
// authorization's scheme stays, for diagnosis).
std::string credentials_hidden(const std::string &text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at, end - at);
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || !header_value_secret(name)) {
            shown.append(line);
        } else {
            std::size_t kept = colon + 1;
            if (name.size() > 6 && strncasecmp(name.data() + name.size() - 6, "zation", 6) == 0) {
                std::size_t scheme = line.find_first_not_of(' ', kept);
                std::size_t blank = scheme == std::string_view::npos ? scheme : line.find(' ', scheme);
                if (blank != std::string_view::npos)
                    kept = blank;
            }
            shown.append(line.substr(0, kept)).append(" *\r\n");
        }
        at = end;
    }
    return shown;
}

} // namespace

int header_send(HEADER *h, CONNECTION_T *c, Socket *server_socket, int to_server, int kind,
                const HEADER_SEND_CONTEXT *context) {
    if (!h)
        fatal_assertion(kModule, __LINE__, "header_send");
    if (!to_server && (c->flags & CONN_DETACHED))
        return 0;
    Socket *peer = to_server ? server_socket : c->client_socket;
    const char *name = to_server ? (h->host ? h->host : "server") : c->client_ip.c_str();
    // Each worker builds its headers in one area of its own, kept from request to request.
    static thread_local std::string text;
    bool failed = !peer || header_build(text, h, c, kind, context) == HEADER_SEND_REFUSED;
    // The client was told "close": so it is.
    if (!failed && kind == HEADER_TO_CLIENT && !response_keeps_alive(h, c))
        c->keepalive_client = 0;
    std::uint64_t sent = 0;
    bool gather = !failed && !to_server && body_follows(h, c) &&
                  (peer->holding() || (server_socket && server_socket->Pending()));
    if (gather) {
        // The start of the body is already here: the header waits for it, and both leave together.
        peer->Hold();
        failed = peer->Write(text.data(), static_cast<long>(text.size())) == -1 && errno != EAGAIN;
        if (putlog_enabled(LOG_DEBUG | LOG_HEADER)) {
            std::string shown = credentials_hidden(text);
            putlog(LOG_DEBUG | LOG_HEADER, "held[%zu] for %s:\n%s", text.size(), name, shown.c_str());
        }
    } else if (!failed) {
        std::uint64_t before = peer->bytes_out;
        peer->nodelay_on();
        peer->Write(text.data(), static_cast<long>(text.size()));
        peer->Flush();
        sent = peer->bytes_out - before;
        if (putlog_enabled(LOG_DEBUG | LOG_HEADER)) {
            std::string shown = credentials_hidden(text);
            putlog(LOG_DEBUG | LOG_HEADER, "sent[%" PRIu64 "(%zu/%zu)] to %s:\n%s", sent, text.size(),
                   text.capacity(), name, shown.c_str());
        }
        // A complete send has already reported the socket's errors; asking the kernel again costs a
        // system call per message.
        failed = sent < text.size() || peer->error;
    }
    if (text.capacity() > 16384)
        std::string().swap(text); // a rare huge header does not stay with the thread
    if (!failed)
        return 0;
    putlog(LOG_ERROR | LOG_HEADER, "failed to send the headers to %s", name);
    if (peer)
        peer->error = true;
    c->flags |= CONN_TRANSFER_FAILED;
    return -1;
}
