// Answers the proxy gives itself (refusals, errors) when no page is configured for them.
#pragma once

#include <string>

struct CONNECTION_T;

// Sends "HTTP/1.1 <status> <reason>" with a short plain-text body to the client and marks the
// client connection to close after this request: whatever else goes wrong, a refused client is
// never left waiting. Nothing is sent to a detached client. Returns the body size sent, which the
// access-log record keeps with the status.
unsigned answer_send(CONNECTION_T *connection, int status, const char *text);

// Sends the template `name` as the answer, with `status` unless the page brings its own. Without
// such a page (unknown, suppressed, unreadable) a client that can still be answered gets the
// built-in "unknown" page with `status` instead (without templates, a bare answer with `text`),
// and its connection is marked to close: whoever asked for the page has refused the request and
// the client must not be left waiting. Returns 1 when the page `name` went out, else 0.
int answer_page(CONNECTION_T *connection, const char *name, int status, const char *text = nullptr);

// Sends a whole HTML page (a diagnostic page of the proxy's own) with `status` and marks the client
// connection to close after it; no body for HEAD. Nothing is sent to a detached client. The
// access-log record keeps the status and the body size sent.
void answer_html(CONNECTION_T *connection, int status, const std::string &html);

// Sends "302 Found" with `location` and no body, and marks the client connection to close.
// Nothing is sent to a detached client. The access-log record keeps 302 and size 0.
void answer_redirect(CONNECTION_T *connection, const std::string &location);

// Marks the access-log record as answered by the proxy (TCP_DENIED, DIRECT, peer "korvane") with
// `status` (0: left as it is), `filter_name` and `reason` (null: left as they are), without writing it.
void answer_mark(CONNECTION_T *connection, int status, const char *filter_name, const char *reason);
// answer_mark, and the record written to both access logs. Its size stays what the answer sent
// recorded (0 when nothing was sent).
void answer_log(CONNECTION_T *connection, int status, const char *filter_name, const char *reason);

// A refusal: what the client is shown and what the access-log record keeps. Every block of a
// filter, of the access rules and of the request driver goes through one of the two functions
// below, so that the page variables, the status and the record are set the same way everywhere.
struct Block {
    const char *page;       // template sent; null: a bare status answer with `text`
    const char *text;       // the bare answer's text, when there are no templates or no page
    const char *filter;     // "FILTER" on the page; null: not shown
    const char *reason;     // "REASON" on the page; null: not shown
    const char *log_filter; // the record's filter_name; null: left as it is
    const char *log_reason; // the record's filtering_reason; null: left as it is
    // Sent and recorded, unless the page's own template entry sets another. Never 200: a refusal
    // sent as 200 would pass for the file asked for with every client that trusts the status
    // (curl -f, package managers, scripts).
    int status = 403;
    bool close = false; // the client connection ends after the answer
};

// Sets what a refusal shows and records, without sending anything: "FILTER" and "REASON" as
// `block` says (whatever an earlier stage or filter left there is erased first), and the record
// marked answered by the proxy (answer_mark) with `block.status` and its filter name and reason.
// For refusals whose answer goes out later (the access processor's prepared pages and challenges).
void answer_block_note(CONNECTION_T *connection, const Block &block);

// Refuses the request: answer_block_note, then the page (answer_page) or, without a page, the bare
// answer (answer_send). The record keeps the status and size that went out (`block.status` and 0
// when nothing could be sent); it is not written.
void answer_block(CONNECTION_T *connection, const Block &block);
