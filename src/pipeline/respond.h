// Delivering a response to the client, whoever produced it (the origin through the upstream
// stage, the FTP gateway, a stored copy, the filters over a held body): the response filters that
// may answer instead, the codings the client gets, keep-alive decisions and the access-log records.
// Every stage that answers with a response sits above this module.
#pragma once

#include <cstdint>

class Filebuf;
struct CONNECTION_T;

// ---- the response's filters ----------------------------------------------------------------------

// The filters that judge a response header sit above this layer: each section installs its members
// with response_filters_set from its constructor, at start-up, before any worker runs. Null: no
// such filter.
struct ResponseFilters {
    // Filters the response header's lines (the header filter).
    void (*header)(CONNECTION_T *connection) = nullptr;
    // 1: the response may pass. 0: it is blocked, the block page sent and the access-log record
    // marked, not written.
    int (*mime_check)(CONNECTION_T *connection) = nullptr;
    // Answers the "mime" URL command with the MIME filter's verdict page. Returns 1.
    int (*mime_show)(CONNECTION_T *connection) = nullptr;
    // Rewrites the Location of a 301 or 302 response (the redirect rules). Returns 0.
    int (*location)(CONNECTION_T *connection) = nullptr;
    // Answers the "cookies" URL command with the cookies sent and received. Returns 1.
    int (*cookies_show)(CONNECTION_T *connection) = nullptr;
};
// Installs the members of `filters` that are not null; the others stay as they were.
void response_filters_set(const ResponseFilters &filters);
// What is installed, read without a lock (nothing changes once workers run).
extern const ResponseFilters &response_filters;

// Runs the response filters on the connection's response, fetched or stored, before any of it is
// sent: the header filter, the "cookies" URL command's page, then, for a response with a body, the
// "mime" URL command's page or the MIME filter. True when the client got a page instead of the
// response: the access-log record is then written and keepalive_server is 0 (the origin's body is
// never read).
bool response_filters_answered(CONNECTION_T *connection);

// How a body must change for the client: RECODE_DECODE when it cannot read the body's coding (the
// proxy asked for it, or - for a `stored` body fetched for someone else - the client does not
// accept it), RECODE_ENCODE when the general section compresses this type for a client that takes
// it (only bodies of known length that fit the download buffer), else RECODE_NONE.
enum { RECODE_NONE = 0, RECODE_DECODE = 1, RECODE_ENCODE = 2 };
int recode_wanted(CONNECTION_T *connection, bool stored);
// Applies it to the whole body, updating the response's coding and length. False when a body that
// must be decoded could not be.
bool recode_apply(CONNECTION_T *connection, Filebuf *body, int how);

// Writes both access-log records of a request answered with a response (the origin's or a stored
// one): its status, the body bytes given and the response's MIME type.
void log_response(CONNECTION_T *connection, int status, std::uint64_t size);

// Keep-alive decisions. The client's: from the request (HTTP/1.1 unless it says close, HTTP/1.0
// only when it asks for keep-alive; never after a CONNECT, a detached client or a failed transfer).
void keepalive_check_client(CONNECTION_T *connection);
// The server's: from the response and the state of the server socket.
void keepalive_check_server(CONNECTION_T *connection);

// Whether the connection's response has no body for the client: a HEAD's, an interim one (1xx), a
// 204 or a 304.
bool response_without_body(const CONNECTION_T *connection);
