/*
 * Builds the proxy's own HTTP answers and fills the connection's access-log record for them. The
 * send helpers clear keep-alive first, then write a head and an optional body (left out for HEAD
 * requests), Flush, and record the status and body size; answer_mark only rewrites record fields.
 * answer_block chains them: page variables and record first, then a template page or a bare
 * answer, then the record marked again so it reads as a refusal whatever the page path set.
 */
#include "pipeline/answer.h"

#include "http/header.h"
#include "runtime/log.h"
#include "logging/logentry.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/templates.h"

#include <cstdio>
#include <cstring>
#include <string>

unsigned answer_send(CONNECTION_T *c, int status, const char *text) {
    // Cleared before the detached check, so the connection ends even when nothing can be sent.
    c->keepalive_client = 0;
    if (!c->client_socket || (c->flags & CONN_DETACHED))
        return 0;
    char body[512];
    // The body is the status and reason on one line, then the text, with a second newline only
    // when the text is not empty.
    int body_len = std::snprintf(body, sizeof body, "%d %s\n%s%s", status, code_to_error(status),
                                 text ? text : "", text && text[0] ? "\n" : "");
    if (body_len < 0)
        body_len = 0;
    // snprintf returns the length it would have written: a 600-byte text gives more than 512,
    // clamped to the 511 bytes the buffer holds, so Content-Length matches the bytes sent.
    if (body_len >= static_cast<int>(sizeof body))
        body_len = sizeof body - 1;
    char head[256];
    int head_len = std::snprintf(head, sizeof head,
                                 "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: %d\r\nConnection: close\r\n\r\n",
                                 status, code_to_error(status), body_len);
    c->client_socket->Write(head, head_len);
    if (!(c->flags & CONN_HEAD))
        c->client_socket->Write(body, body_len);
    c->client_socket->Flush();
    // Under HEAD the Content-Length still announces body_len, but none of it was sent, so the
    // record keeps 0.
    unsigned sent = c->flags & CONN_HEAD ? 0 : static_cast<unsigned>(body_len);
    c->log.status = status;
    c->log.size = sent;
    return sent;
}

int answer_page(CONNECTION_T *c, const char *name, int status, const char *text) {
    if (template_section && template_section->send(name, c, status) == 1)
        return 1;
    // Checked after the template attempt, which may have ended in a socket error or found the
    // client detached.
    if (!c->client_socket || c->client_socket->error || (c->flags & CONN_DETACHED))
        return 0;
    putlog(LOG_WARNING | LOG_TEMPLATE, "[IP:%s] no page for template %s, sending unknown",
           c->client_ip.c_str(), template_name_valid(name) ? name : "(refused name)");
    c->keepalive_client = 0;
    // The bare answer goes out only when the unknown page could not be sent either (or there are
    // no templates) and the socket has not failed meanwhile; the return stays 0 even then.
    if ((!template_section || template_section->send("unknown", c, status) == 0) && !c->client_socket->error)
        answer_send(c, status, text);
    return 0;
}

void answer_redirect(CONNECTION_T *c, const std::string &location) {
    c->keepalive_client = 0;
    if (!c->client_socket || (c->flags & CONN_DETACHED))
        return;
    std::string head =
        "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c->client_socket->Write(head.data(), static_cast<long>(head.size()));
    c->client_socket->Flush();
    c->log.status = 302;
    c->log.size = 0;
}

void answer_html(CONNECTION_T *c, int status, const std::string &html) {
    c->keepalive_client = 0;
    if (!c->client_socket || (c->flags & CONN_DETACHED))
        return;
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + code_to_error(status) +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
        "\r\nConnection: close\r\n\r\n";
    c->client_socket->Write(head.data(), static_cast<long>(head.size()));
    if (!(c->flags & CONN_HEAD))
        c->client_socket->Write(html.data(), static_cast<long>(html.size()));
    c->client_socket->Flush();
    c->log.status = status;
    c->log.size = c->flags & CONN_HEAD ? 0 : html.size();
}

void answer_mark(CONNECTION_T *c, int status, const char *filter_name, const char *reason) {
    c->log.set_cachecode(cache_code::TCP_DENIED);
    c->log.set_peercode(peer_code::DIRECT);
    c->log.peer = "korvane";
    if (status)
        c->log.status = status;
    if (filter_name)
        c->log.filter_name = filter_name;
    if (reason)
        c->log.filtering_reason = reason;
}

void answer_log(CONNECTION_T *c, int status, const char *filter_name, const char *reason) {
    answer_mark(c, status, filter_name, reason);
    c->log.WriteBoth();
}

void answer_block_note(CONNECTION_T *c, const Block &block) {
    // Erased first so that a null field of this block leaves no earlier stage's value on the page.
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    if (block.filter)
        c->variables["FILTER"] = block.filter;
    if (block.reason)
        c->variables["REASON"] = block.reason;
    answer_mark(c, block.status, block.log_filter, block.log_reason);
}

void answer_block(CONNECTION_T *c, const Block &block) {
    answer_block_note(c, block);
    // Whatever the request recorded before (an origin's answer being filtered) is not what went out.
    c->log.status = 0;
    c->log.size = 0;
    if (block.page)
        answer_page(c, block.page, block.status, block.text);
    else
        answer_send(c, block.status, block.text);
    // Still needed after the send paths: a template page that went out through answer_page does
    // not clear keep-alive here.
    if (block.close)
        c->keepalive_client = 0;
    // A page sent marks the record as a miss from the proxy: it is a refusal all the same.
    answer_mark(c, c->log.status ? 0 : block.status, nullptr, nullptr);
}
