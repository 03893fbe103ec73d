#include "pipeline/buffering.h"

#include "cache/cache.h"
#include "http/header.h"
#include "http/htmlstream.h"
#include "logging/logentry.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/general.h"
#include "pipeline/registry.h"
#include "pipeline/respond.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

bool has_body(const CONNECTION_T *c) {
    int status = c->response->status;
    return !(c->flags & CONN_HEAD) && status >= 200 && status != 204 && status != 304;
}

// Whether the client reads the codings the body came in.
bool client_reads(const CONNECTION_T *c, const char *coding) {
    return !(c->flags & CONN_ASKED_ENCODED) && coding &&
           net_codings_accepted(c->client_accept_encoding.c_str(), coding);
}

// Whether a Content-Encoding value names a coding at all ("identity" is none): a value no client
// needs to accept.
bool coded(const char *coding) {
    return coding && !net_codings_accepted("", coding);
}

// Sends the response header and the held body as the client gets them, with their exact length.
std::uint64_t send_whole(CONNECTION_T *c, Filebuf *body) {
    HEADER *h = c->response;
    h->chunked = false;
    h->content_length = body->len();
    h->flags |= HEADER_LENGTH_KNOWN;
    Socket *client = (c->flags & CONN_DETACHED) ? nullptr : c->client_socket;
    if (!client)
        return 0;
    std::uint64_t dropped_before = client->bytes_dropped;
    client->Hold(); // the header leaves with the body's start
    if (header_send(h, c, nullptr, 0, HEADER_TO_CLIENT) != 0)
        return 0;
    if (!(c->flags & CONN_HEAD))
        client->WriteFilebuf(body);
    client->Flush();
    if (client->error) {
        c->keepalive_client = 0;
        c->keepalive_server = 0;
    }
    std::uint64_t dropped = client->bytes_dropped - dropped_before;
    std::uint64_t given = (c->flags & CONN_HEAD) ? 0 : body->len();
    return given > dropped ? given - dropped : 0;
}

// The diagnostic commands that show a held body instead of sending it.
bool body_page_wanted(const CONNECTION_T *c) {
    return (command_pages.raw && url_command_find(c->url_commands, "raw")) ||
           (command_pages.htmltree && url_command_find(c->url_commands, "htmltree"));
}

// The "htmltree" command's parse of the body, fed block by block as it would arrive.
void html_stream_feed(CONNECTION_T *c, const Filebuf *body) {
    c->html_stream.reset(new HTMLStream);
    constexpr std::size_t block = 16384;
    for (std::size_t at = 0; at < body->len(); at += block)
        c->html_stream->Add(body->data() + at, static_cast<unsigned>(std::min(block, body->len() - at)));
    c->html_stream->Add(nullptr, 0);
}

// Answers "raw" or "htmltree" with its page; false when neither was asked for.
bool body_page_answered(CONNECTION_T *c, const Filebuf *body) {
    if (command_pages.raw && url_command_find(c->url_commands, "raw")) {
        command_pages.raw(c, body);
        answer_log(c, 200, "url-command", "raw");
        return true;
    }
    if (c->html_stream && command_pages.htmltree) {
        command_pages.htmltree(c);
        answer_log(c, 200, "url-command", "htmltree");
        return true;
    }
    return false;
}

// A held body the filters cannot read: the client gets the "undecodable" page, unless the general
// section lets such bodies pass and the client reads the body's coding: it then gets the body as it
// came, unfiltered. One that cannot read it never gets it.
void undecodable_send(CONNECTION_T *c, Filebuf *body) {
    HEADER *h = c->response;
    if (general_section->passundecodable_get(c) == 1 && client_reads(c, h->content_encoding)) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] the body could not be decoded: sent unfiltered",
               c->client_ip.c_str());
        log_response(c, h->status, send_whole(c, body));
        return;
    }
    putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] the body could not be decoded: refused", c->client_ip.c_str());
    answer_page(c, "undecodable", 502, "The server's answer could not be decoded.");
    answer_log(c, 502, "undecodable", h->content_encoding);
}

} // namespace

std::uint64_t download_buffer(CONNECTION_T *c) {
    std::uint64_t limit = general_section->maxdbuffer_get(c);
    // The ceiling keeps a client from making the proxy hold a body of any size.
    if (url_command_find(c->url_commands, "process"))
        limit = std::max<std::uint64_t>(limit, general_section->maxpbuffer_get(c));
    return limit;
}

bool buffer_check(CONNECTION_T *c) {
    HEADER *h = c->response;
    if (!h || !(c->flags & CONN_PROCESSING) || (c->flags & (CONN_INTERNAL | CONN_DETACHED)) || !has_body(c))
        return false;
    std::uint64_t limit = download_buffer(c);
    bool sized = (h->flags & HEADER_LENGTH_KNOWN) && !h->chunked;
    if (limit == 0 || (sized && h->content_length == 0))
        return false;
    if (sized && h->content_length > limit) {
        // Said louder when a filter wanted the body (an antivirus scan is then skipped): such a body
        // goes out unchecked.
        bool wanted = processors.Execute(processor_kind::buffcheck, c, nullptr) == Stage::answered;
        putlog((wanted ? LOG_WARNING : LOG_DEBUG) | LOG_REQUEST,
               "warn: [IP:%s] response exceeds maximum download buffer size%s", c->client_ip.c_str(),
               wanted ? ": sent unfiltered" : "");
        return false;
    }
    if (body_page_wanted(c))
        return true;
    return processors.Execute(processor_kind::buffcheck, c, nullptr) == Stage::answered;
}

bool process_response(CONNECTION_T *c, Filebuf *body) {
    if (processors.Execute(processor_kind::respcheck, c, body) == Stage::answered) {
        // The check that blocked has recorded the status and size of the page it sent.
        c->log.set_cachecode(cache_code::TCP_DENIED);
        if (c->log.status == 0)
            c->log.status = 403;
        return false;
    }
    // A partial answer's Content-Range counts the origin's bytes: it is never changed.
    if (c->response->status != 206)
        processors.Execute(processor_kind::respmod, c, body);
    // Only clamd's word makes a copy clean: one stored after a failed scan, a bypass or without
    // an antivirus entry for this request is scanned when it is served.
    if (c->cache_entry && (c->flags & CONN_VIRUS_CHECKED))
        cache_section->flag_set(c->cache_entry, CACHE_CLEAN);
    return true;
}

void held_response_send(CONNECTION_T *c, Filebuf *body) {
    HEADER *h = c->response;
    bool partial = h->status == 206;
    if (h->content_encoding) {
        // Too large once decoded, corrupt, a coding we do not know or too many of them: the filters
        // cannot read it. Nor can they read a part of a coded body, which does not decode alone.
        std::uint64_t limit = download_buffer(c);
        bool readable = partial
                            ? !coded(h->content_encoding)
                            : body->Decode(h->content_encoding, limit ? limit : Filebuf::DECODE_CEILING) == 1;
        if (!readable)
            return undecodable_send(c, body);
        if (!partial) {
            xfree(h->content_encoding);
            h->content_encoding = nullptr;
        }
    }
    if (command_pages.htmltree && url_command_find(c->url_commands, "htmltree"))
        html_stream_feed(c, body);
    // A hook that answers has written its record too; a check that blocks has marked it.
    if (hooks.Execute(hook_kind::prerespmod, c, body) == Stage::answered)
        return;
    if (!process_response(c, body))
        return log_response(c, c->log.status, c->log.size);
    if (hooks.Execute(hook_kind::postrespmod, c, body) == Stage::answered)
        return;
    // The page shows the body as the filters left it; the stored copy is the origin's.
    if (body_page_answered(c, body))
        return;
    // Compressed for the client when the general section compresses this type and it takes it.
    if (!partial && recode_wanted(c, false) == RECODE_ENCODE)
        recode_apply(c, body, RECODE_ENCODE);
    log_response(c, h->status, send_whole(c, body));
}
