// Answers the proxy gives itself (refusals, errors) when no page is configured for them.
#pragma once

#include <string>

struct CONNECTION_T;

// Sends "HTTP/1.1 <status> <reason>" with a short plain-text body to the client and marks the
// client connection to close after this request: whatever else goes wrong, a refused client is
// never left waiting. Nothing is sent to a detached client. Returns the body size sent.
unsigned answer_send(CONNECTION_T *connection, int status, const char *text);

// Sends the template `name` as the answer, with `status` unless the page brings its own. Without
// such a page (unknown, suppressed, unreadable) a client that can still be answered gets the
// built-in "unknown" page with `status` instead (without templates, a bare answer with `text`),
// and its connection is marked to close: whoever asked for the page has refused the request and
// the client must not be left waiting. Returns 1 when the page `name` went out, else 0.
int answer_page(CONNECTION_T *connection, const char *name, int status, const char *text = nullptr);

// Sends a whole HTML page (a diagnostic page of the proxy's own) with `status` and marks the client
// connection to close after it; no body for HEAD. Nothing is sent to a detached client.
void answer_html(CONNECTION_T *connection, int status, const std::string &html);

// Sends "302 Found" with `location` and no body, and marks the client connection to close.
// Nothing is sent to a detached client.
void answer_redirect(CONNECTION_T *connection, const std::string &location);

// Marks the access-log record as answered by the proxy (TCP_DENIED, DIRECT, peer "korvane") with
// `status` (0: left as it is), `filter_name` and `reason` (null: left as they are), without writing it.
void answer_mark(CONNECTION_T *connection, int status, const char *filter_name, const char *reason);
// answer_mark, size 0, and the record written to both access logs.
void answer_log(CONNECTION_T *connection, int status, const char *filter_name, const char *reason);
