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

// Refuses the request with the page `name` (answer_page, `text` without templates) sent as 403, or
// with the status the page's own template entry gives: a refusal sent as 200 would pass for the
// file asked for with every client that trusts the status (curl -f, package managers, scripts).
// The record is marked answered by the proxy (answer_mark) with `filter_name`, `reason` and the
// status and size that went out (403 and 0 when nothing could be sent); it is not written.
void answer_block(CONNECTION_T *connection, const char *name, const char *text, const char *filter_name,
                  const char *reason);
