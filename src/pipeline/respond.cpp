#include "pipeline/respond.h"

#include "cache/cache.h"
#include "http/header.h"
#include "logging/logentry.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/general.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <string>
#include <string_view>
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
    // After a 101 the connection speaks another protocol: it never carries a request again.
    if (!c->server_socket || c->server_socket->error || !c->response || !header_reusable(c->response) ||
        c->response->status == 101)
        c->keepalive_server = 0;
    if (c->flags & CONN_TRANSFER_FAILED) {
        c->keepalive_server = 0;
        c->keepalive_client = 0;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d connection->keepalive_server = %d", "keepalive_check_server", __LINE__,
           c->keepalive_server);
}

// ---- codings for the client ----------------------------------------------------------------------

int recode_wanted(CONNECTION_T *c, bool stored) {
    const HEADER *h = c->response;
    if (h->content_encoding) {
        // A stored body was fetched for another client: decode it for one that does not take every
        // coding of it (codings the proxy cannot decode go as they are, as they do from the origin).
        bool refused = stored && Filebuf::decodable(h->content_encoding) &&
                       !net_codings_accepted(c->client_accept_encoding.c_str(), h->content_encoding);
        return (c->flags & CONN_ASKED_ENCODED) || refused ? RECODE_DECODE : RECODE_NONE;
    }
    bool encode = h->mime_type && general_section->compressout_get(c) == 1 && !c->client_accept_encoding.empty() &&
                  general_section->encodemime_check(c, h->mime_type);
    std::uint64_t limit = general_section->maxdbuffer_get(c);
    bool sized = h->flags & HEADER_LENGTH_KNOWN;
    return encode && sized && h->content_length <= limit ? RECODE_ENCODE : RECODE_NONE;
}

bool recode_apply(CONNECTION_T *c, Filebuf *body, int how) {
    HEADER *h = c->response;
    std::uint64_t limit = general_section->maxdbuffer_get(c);
    if (how == RECODE_DECODE) {
        // The decoded body obeys the same limit as a buffered one: a small bomb cannot grow past it.
        if (!body->Decode(h->content_encoding, limit ? limit : Filebuf::DECODE_CEILING))
            return false;
        xfree(h->content_encoding);
        h->content_encoding = nullptr;
    } else if (how == RECODE_ENCODE) {
        std::string chosen;
        if (body->Encode(c->client_accept_encoding.c_str(), true, false, &chosen) == 1) {
            xfree(h->content_encoding);
            h->content_encoding = xstrdup(chosen.c_str());
        }
    }
    h->chunked = false;
    h->content_length = body->len();
    h->flags |= HEADER_LENGTH_KNOWN;
    return true;
}

// ---- the record of a response ---------------------------------------------------------------------

void log_response(CONNECTION_T *c, int status, std::uint64_t size) {
    c->log.status = status;
    c->log.size = size;
    if (c->response && c->response->mime_type) {
        c->log.mime = c->response->mime_type;
        statincr_mimes(c->atom, c->response->mime_type);
    }
    c->log.WriteBoth();
}

// ---- the response's filters ----------------------------------------------------------------------

bool response_without_body(const CONNECTION_T *c) {
    int status = c->response->status;
    return (c->flags & CONN_HEAD) || (status >= 100 && status < 200) || status == 204 || status == 304;
}

static ResponseFilters installed_filters;
const ResponseFilters &response_filters = installed_filters;

void response_filters_set(const ResponseFilters &filters) {
    ResponseFilters &to = installed_filters;
    if (filters.header)
        to.header = filters.header;
    if (filters.mime_check)
        to.mime_check = filters.mime_check;
    if (filters.mime_show)
        to.mime_show = filters.mime_show;
    if (filters.location)
        to.location = filters.location;
    if (filters.cookies_show)
        to.cookies_show = filters.cookies_show;
}

namespace {

// The Content-Type of the copy stored for the request's URL (the type a 304 tells the client to go
// on using); empty when there is none or it names no type.
std::string cache_stored_type(const CONNECTION_T *c) {
    const HEADER *r = c->request;
    CacheSection::ObjectInfo info;
    if (!cache_section || !r || !r->url || !cache_section->object_info(r->url, &info))
        return {};
    std::string_view text = info.header_text;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        constexpr std::string_view name = "Content-Type:";
        if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            return std::string(line);
        }
    }
    return {};
}

// A command's page instead of the response, whose body is never read.
bool command_page_answered(CONNECTION_T *c, const char *command, void (*page)(CONNECTION_T *)) {
    if (!page || !url_command_find(c->url_commands, command))
        return false;
    page(c);
    c->keepalive_server = 0;
    answer_log(c, 200, "url-command", command);
    return true;
}

// Whether the MIME filter judges this answer. One with a body always; a bodiless one (a HEAD's, a
// 204, a 304) by the type it names, or for a 304 by the type of the copy the client is told to
// reuse, so that a HEAD or a revalidation never passes where the GET would be blocked. A bodiless
// answer that names no type carries nothing to judge, and an interim one (1xx) is not the answer.
bool mime_judged(const CONNECTION_T *c, std::string *stored) {
    const HEADER *h = c->response;
    if (!response_without_body(c))
        return true;
    if (h->status < 200)
        return false;
    if (h->content_type && *h->content_type)
        return true;
    if (h->status != 304)
        return false;
    *stored = cache_stored_type(c);
    return !stored->empty();
}

// The MIME filter's verdict: 1 when the answer may pass.
int mime_verdict(CONNECTION_T *c) {
    std::string stored;
    if (!response_filters.mime_check || !mime_judged(c, &stored))
        return 1;
    HEADER *h = c->response;
    if (stored.empty())
        return response_filters.mime_check(c);
    // Named for the check only: the 304 goes out as the origin sent it.
    h->content_type = xstrdup(stored.c_str());
    int verdict = response_filters.mime_check(c);
    xfree(h->content_type);
    h->content_type = nullptr;
    return verdict;
}

} // namespace

bool response_filters_answered(CONNECTION_T *c) {
    if (response_filters.header)
        response_filters.header(c);
    if (response_filters.cookies_show && url_command_find(c->url_commands, "cookies")) {
        response_filters.cookies_show(c);
        c->keepalive_server = 0;
        answer_log(c, 200, "url-command", "cookies");
        return true;
    }
    if (command_page_answered(c, "mimeprofiles", command_pages.profiles) ||
        command_page_answered(c, "variables", command_pages.variables))
        return true;
    if (!response_without_body(c)) {
        if (response_filters.mime_show && url_command_find(c->url_commands, "mime")) {
            response_filters.mime_show(c);
            c->keepalive_server = 0;
            answer_log(c, 200, "url-command", "mime");
            return true;
        }
        if (command_page_answered(c, "headers", command_pages.headers))
            return true;
    }
    if (mime_verdict(c))
        return false;
    c->keepalive_server = 0;
    c->log.WriteBoth();
    return true;
}
