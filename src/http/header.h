// HTTP header blocks: the parsed record every request and response crosses the proxy as, reading
// a block from a socket, the request, response and header-line parsers, copying and freeing, the
// serialiser for the three kinds of peer, and the values the proxy adds itself (Via, X-Cache,
// conditional dates, authentication challenges).
//
// Records belong to the worker that serves the connection; nothing here takes a lock. Input is
// untrusted: every read and every parse is bounded, and the parsers refuse framing that two HTTP
// implementations could read differently (request smuggling) as well as values that could split
// a message once written out.
#pragma once

#include "session/owners.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Filebuf;
class Socket;
struct CONNECTION_T;

// ---- the record ---------------------------------------------------------------------------------

// One header line. The serialiser writes it from the list only when `verbatim` is set; lines that
// a typed field of HEADER models are kept with `verbatim` false so that they are written once.
struct HTTP_HEADER {
    bool verbatim = false;
    std::string name;
    std::string value;
};

// HEADER::type
enum : int {
    HEADER_TYPE_CONNECT = 0,  // CONNECT request
    HEADER_TYPE_RESPONSE = 1, // response
    HEADER_TYPE_PROXY = 2,    // request with an absolute URL (proxy form)
    HEADER_TYPE_ORIGIN = 3,   // request with a path only (origin form)
};

// HEADER::version
enum : int {
    HEADER_HTTP09 = 0, // HTTP/0.9 response (no status line)
    HEADER_HTTP10 = 1, // HTTP/1.0 and every version other than 1.1
    HEADER_HTTP11 = 2,
};

// HEADER::flags
enum : unsigned {
    HEADER_FILTERED = 0x1,     // filtered_headers replaces headers when writing
    HEADER_LENGTH_KNOWN = 0x2, // content_length is meaningful
    HEADER_DEFAULT_PORT = 0x4, // the request named no port; the scheme's default is used
    HEADER_CREDENTIALS = 0x8,  // credentials, cookies or an authentication challenge are carried
    HEADER_COOKIES = 0x10,     // cookies are carried
    HEADER_NO_REUSE = 0x20,    // response framing was ambiguous: never keep this server connection
};

// A parsed header block. Every char* member is a separately allocated NUL-terminated copy owned by
// the record (xstrdup/xfree), null when the header was absent. Create with header_new, release
// with http_header_free, copy with http_header_dup.
struct HEADER {
    HEADER() = default;
    HEADER(const HEADER &) = delete;
    HEADER &operator=(const HEADER &) = delete;

    char *raw = nullptr;              // block as received (start line through the empty line), or generated
    char *url = nullptr;              // absolute URL rebuilt by header_complete
    int type = 0;                     // HEADER_TYPE_*
    int version = 0;                  // HEADER_HTTP*
    unsigned port = 0;                // target port
    int status = -1;                  // response status; -1 in requests
    std::uint64_t content_length = 0; // meaningful when HEADER_LENGTH_KNOWN is set
    bool chunked = false;             // "Transfer-Encoding: chunked"
    int keep_alive = -1;              // Connection / Keep-Alive: -1 not stated, 0 close, 1 keep-alive
    int proxy_keep_alive = -1;        // Proxy-Connection, same values
    char *user = nullptr;             // credentials given in the URL, URL-decoded
    char *password = nullptr;
    char *method = nullptr;   // as sent, at most HEADER_METHOD_MAX characters
    char *protocol = nullptr; // scheme in lower case; "http" in origin form, "connect" for CONNECT
    char *host = nullptr;     // target host, URL-decoded, lower case
    char *file = nullptr;     // path and query as url_path_fix leaves them
    char *referer = nullptr;
    char *user_agent = nullptr;
    char *location = nullptr;
    char *content_type = nullptr;
    char *content_encoding = nullptr;
    char *accept_encoding = nullptr;
    char *authorization = nullptr;
    char *range = nullptr;
    char *proxy_authenticate = nullptr;
    char *proxy_authorization = nullptr;
    char *host_header = nullptr; // the Host header's value
    char *cache_control = nullptr;
    char *expires = nullptr;
    char *if_modified_since = nullptr;
    char *last_modified = nullptr;
    char *x_forwarded_for = nullptr;
    char *via = nullptr;
    char *encapsulated = nullptr;
    char *www_authenticate = nullptr; // every WWW-Authenticate value, joined by HEADER_WWW_JOIN
    char *mime_type = nullptr;        // Content-Type up to its first ";"
    char *warning = nullptr;          // Warning and Age set by the cache for sending
    char *age = nullptr;
    char *x_cache = nullptr;                   // the first X-Cache value received
    std::vector<HTTP_HEADER> headers;          // every line with a value, in arrival order
    std::vector<HTTP_HEADER> filtered_headers; // the header filter's output (HEADER_FILTERED)
    unsigned flags = 0;                        // HEADER_* bits above
};

// Separator of the WWW-Authenticate values in HEADER::www_authenticate.
constexpr const char HEADER_WWW_JOIN[] = "\r\nWWW-Authenticate: ";

// ---- bounds -------------------------------------------------------------------------------------

constexpr std::size_t HEADER_AREA = 81920;     // bytes of the area a block is read into
constexpr std::size_t HEADER_TEXT_MAX = 81917; // header text taken before the block is cut
constexpr std::size_t HEADER_LINE_MAX = 16385; // longest header line the list parser keeps
constexpr std::size_t HEADER_METHOD_MAX = 23;
// Longest request target carried, as received and in its canonical spelling (url_path_canonical),
// as browsers and servers bound theirs; a longer one is refused with HEADER_URI_TOO_LONG, never cut.
constexpr std::size_t HEADER_TARGET_MAX = 8192;
constexpr std::size_t HEADER_ADDED_MAX = 1022; // longest Via and X-Cache value the proxy builds

// ---- parse results ------------------------------------------------------------------------------

// Results of the parsers, through their `result` argument (and from http_header_list_parse).
constexpr int HEADER_OK = 0;
// Unreadable start line (too short, no method or target, a target that is neither a path nor
// "scheme://..."; a status line whose status is not three digits from 100 to 599). The request
// driver answers 400 with its "invalid headers" record; the fetch answers with the 502 page.
constexpr int HEADER_MALFORMED = -1;
// Request framing or target that two parsers could read differently: Content-Length together with
// Transfer-Encoding, differing repeated Content-Length values, a Content-Length that is not all
// digits or does not fit 64 bits, white space between a name and its colon, an obsolete line
// folding, a repeated Host header, a host holding other than letters, digits, "-", "." and "_", or
// a target holding a control byte (0x00 to 0x1F, 0x7F; raw or escaped in the host).
// The driver answers 400 and closes the client connection.
constexpr int HEADER_BAD_REQUEST = -2;
// Request Transfer-Encoding other than exactly "chunked": the driver answers 501 and closes.
constexpr int HEADER_NOT_IMPLEMENTED = -3;
// Response whose length cannot be trusted (no Transfer-Encoding, and a Content-Length that is not
// all digits or differs between repeated lines): the fetch discards it, answers 502 and closes the
// server connection.
constexpr int HEADER_BAD_RESPONSE = -4;
// Request target longer than HEADER_TARGET_MAX, as received or once canonical: the driver answers
// 414 and closes.
constexpr int HEADER_URI_TOO_LONG = -5;

// ---- header_get outcomes ------------------------------------------------------------------------

constexpr int HEADER_GET_DONE = 0;    // a whole block, ended by its empty line
constexpr int HEADER_GET_PARTIAL = 1; // the peer went quiet, closed or failed mid-block: text as read
constexpr int HEADER_GET_CUT = 2;     // the block reached HEADER_TEXT_MAX (or began with a flood of
                                      // empty lines): both connections end after this request
constexpr int HEADER_GET_NOTHING = 3; // no header text arrived: null
constexpr int HEADER_GET_LONG_START = 4; // a client's start line too long to read whole (cut by the
                                         // socket's line bound): null; the client gets 414

// ---- serialiser kinds ---------------------------------------------------------------------------

constexpr int HEADER_TO_ORIGIN = 0; // a request to an origin server
constexpr int HEADER_TO_PROXY = 1;  // a request to an upstream proxy
constexpr int HEADER_TO_CLIENT = 2; // a response to the client

// header_send_filebuf result when the start line itself holds CR, LF or NUL: nothing is written.
constexpr int HEADER_SEND_REFUSED = -1;

// Cookie filter hook for Set-Cookie and Cookie lines being written: returns 0 to drop the line,
// 1 to write it as received, 2 to write `*rewritten` instead. `response` tells the direction.
using header_cookie_fn = int (*)(void *arg, CONNECTION_T *c, const HTTP_HEADER &line, bool response,
                                 std::string *rewritten);

// The process-wide cookie filter, for every header whose context names no filter of its own. The
// filter sits above this layer: its section installs both members with header_cookie_filter_set
// from its constructor, at start-up, before any worker runs (they are read without a lock); null until then. `open` is asked
// once per header that has a cookie line, before the first; what it returns is kept until the
// header is built and given to `line` as `arg` for each cookie line, so the rules are read once per
// header, not per line. A null result means the filter is off for this header: every line is
// written as received. `line` returns 0 to drop the line and 1 to write it as received.
struct HEADER_COOKIE_FILTER {
    std::shared_ptr<const void> (*open)(CONNECTION_T *c) = nullptr;
    int (*line)(const void *arg, CONNECTION_T *c, const HTTP_HEADER &line, bool response) = nullptr;
};
// Installs the members of `filter` that are not null; the others stay as they were.
void header_cookie_filter_set(const HEADER_COOKIE_FILTER &filter);
extern const HEADER_COOKIE_FILTER &header_cookie_filter;

// What the serialiser needs that CONNECTION_T does not carry yet. Every member may be null.
struct HEADER_SEND_CONTEXT {
    const char *proxy_authorization = nullptr; // credentials for the upstream proxy (kind 1);
                                               // null: the client's own Proxy-Authorization;
                                               // "": none
    const HEADER *request = nullptr;           // the request a response answers (kind 2)
    header_cookie_fn cookie_filter = nullptr;  // null: header_cookie_filter judges the cookie lines
    void *cookie_arg = nullptr;
    // The proxy's own answer (interface pages, block pages, challenges): its cookie lines are its
    // own and are written as they are, so that no cookie filter can drop the interface's login.
    bool own_answer = false;
};

// The context of every answer the proxy makes itself.
extern const HEADER_SEND_CONTEXT HEADER_SEND_OWN;

// ---- functions ----------------------------------------------------------------------------------

// The reason phrase of a status code, for every status line the proxy writes and for its own
// pages ("Forbidden"); "Unknown" for codes without one. Static text.
const char *code_to_error(int status);
// Whether a header's value is a secret that logs never show: Authorization, Proxy-Authorization,
// Cookie and Set-Cookie (the name without regard to case).
bool header_value_secret(std::string_view name);

// A record with status -1, keep_alive and proxy_keep_alive -1, every pointer null, numbers and
// flags 0, both lists empty. Owned by the caller (http_header_free).
HEADER *header_new();
// Frees every text field, both lists and the record; null is allowed.
void http_header_free(HEADER *h);
// Deep copy of every field and both lists; null gives null. Owned by the caller.
HEADER *http_header_dup(const HEADER *h);
// Rebuilds h->url as "protocol://host:port/file" (null members read as empty), whole.
void header_complete(HEADER *h);
// Length of the block at the start of text through the line feed that ends its empty line; when
// there is none, the bytes scanned. Stops at a NUL or after n bytes.
std::size_t header_length(const char *text, std::size_t n);
// True when host is non-empty and made only of letters, digits, "-", "." and "_", after any URL
// command labels in front of it ("xx--" name ["[" options "]"] ".", which may also hold "+").
bool header_host_valid(const char *host);

// Reads one header block from the client (from_server 0) or the server (1), watching the other
// socket meanwhile. `server_socket` points at the server connection (null, or *null: none); when
// it fails while the client is read, it is destroyed and cleared. `server_host` names the server
// in messages (null: "server"). `timeout` is in seconds, counted from the start and restarted by
// every line: 0 takes only what is already there, negative waits without limit. Empty lines before
// the start line are dropped. Returns the owned text (xfree), null when nothing arrived; *outcome
// (when not null) receives a HEADER_GET_* code. A cut block also sets CONN_TRANSFER_FAILED and
// both keep-alive decisions to 0. Closing or failing peers set their socket's `error`; a client
// that hangs up sets keepalive_client 0. Both sockets are left non-blocking; bytes after the
// block stay in the source socket's input buffer.
char *header_get(CONNECTION_T *c, SocketPtr *server_socket, const char *server_host, int from_server,
                 int timeout, int *outcome = nullptr);

// Parses a request block. Returns an owned record, or null with *result (when not null) set to
// HEADER_MALFORMED, HEADER_BAD_REQUEST, HEADER_NOT_IMPLEMENTED or HEADER_URI_TOO_LONG (logged);
// HEADER_OK on success. The target is carried whole, its path in the canonical spelling of
// url_path_canonical.
HEADER *http_header_parse_request(const char *text, int *result = nullptr);
// The status of the response whose block starts `text`, read from its status line alone (the
// fetch skips interim answers without parsing them whole); 0 for no or an invalid status line.
int header_response_status(const char *text);
// Parses a response block; an unrecognised status line is taken as HTTP/0.9 with status 200.
// Returns an owned record, or null with *result set to HEADER_MALFORMED or HEADER_BAD_RESPONSE
// (logged "malformatted server response: " with the fault and the escaped start of the text).
HEADER *http_header_parse_response(const char *text, int *result = nullptr);
// Parses the header lines after the first line of text into h, up to the first empty line or the
// end; h->type tells a response from a request. Returns HEADER_OK or a failure code above (h then
// holds what was parsed so far and the caller drops it).
int http_header_list_parse(HEADER *h, const char *text);
// Origin form: takes host and port from h->host_header (the text before ":" is the host, the
// number after it the port; without one, port 80 and HEADER_DEFAULT_PORT). HEADER_OK, or
// HEADER_BAD_REQUEST when there is no Host header or it holds an invalid host or port.
int header_take_host(HEADER *h);
// True when the server connection that delivered response h may carry another request: not
// HEADER_NO_REUSE, not HTTP/0.9, not "close", HTTP/1.0 only with keep-alive, and a body length
// known (Content-Length or chunked) or no body at all (1xx, 204, 304).
bool header_reusable(const HEADER *h);
// True when text is exactly one header block as a filter may leave it: a start line, then lines of
// a token name, a colon and a value, each ended by CRLF or LF, no folded line, no CR but before a
// LF, no NUL, and the empty line that ends the block as the last thing in the text.
bool header_block_valid(std::string_view text);
// True when name is a non-empty HTTP token (the characters a header name may hold).
bool header_token(std::string_view name);
// True when the request carries "Expect: 100-continue".
bool header_expects_continue(const HEADER *r);
// True when the request has a body on the wire (a positive Content-Length, or chunked coding).
bool header_has_body(const HEADER *r);
// True for the methods a client may repeat without changing what the first attempt did (GET, HEAD,
// OPTIONS, TRACE, PUT, DELETE): only those are sent again after a failed attempt.
bool header_method_idempotent(const char *method);

// Appends h serialised for the peer `kind` (HEADER_TO_*) to out, using the connection's
// keep-alive decisions, flags, keep-alive timeout, client id and request count. A line whose name
// or value holds CR, LF or NUL is dropped and logged, never written. Returns the number of lines
// dropped, or HEADER_SEND_REFUSED (nothing appended) when the start line holds such a byte.
int header_send_filebuf(Filebuf *out, const HEADER *h, CONNECTION_T *c, int kind,
                        const HEADER_SEND_CONTEXT *context = nullptr);
// Serialises h and sends it to the client (to_server 0) or to `server_socket` (1). Nothing is sent
// to a detached client. A response whose body follows and is already at hand (in `server_socket`'s
// input, or the client socket is holding) is gathered (Socket::Hold) to leave with the body's start.
// On failure (short send, socket error, refused start line) logs,
// sets the socket's `error` and CONN_TRANSFER_FAILED and, towards the server, purges h->host from
// the DNS cache. Returns 0 when sent (or skipped for a detached client), -1 on failure. A null h is
// a fatal assertion.
int header_send(HEADER *h, CONNECTION_T *c, Socket *server_socket, int to_server, int kind,
                const HEADER_SEND_CONTEXT *context = nullptr);

// Adds this proxy to request->via: "previous, interface:port (Korvane version)", at most
// HEADER_ADDED_MAX characters.
void via_header_update(HEADER *request, const CONNECTION_T *c);
// Adds "MISS" (miss non-zero) or "HIT" "from Korvane version" to response->x_cache, at most
// HEADER_ADDED_MAX characters.
void xcache_header_update(HEADER *response, int miss);
// Sets h->if_modified_since to `stored` (seconds since the epoch, UTC) as an HTTP date.
void conditional_header(HEADER *h, std::time_t stored);
// A 401 (www) or 407 challenge response with a known length of 0: a "Negotiate" line when
// `negotiate`, an "NTLM" line when `ntlm`, then "Basic realm=\"realm\"". Owned by the caller.
HEADER *auth_header(bool www, bool negotiate, bool ntlm, const char *realm);
// Whether an Authorization, Proxy-Authorization or Proxy-Authenticate value is of `scheme`: its
// first word is the scheme without regard to letter case (schemes are case-insensitive tokens) and
// ends the value or is followed by a blank or a comma. "basic xyz" is Basic; "Basically" is not.
bool auth_scheme_is(std::string_view value, std::string_view scheme);
// An empty HTTP/1.1 challenge without its authenticate lines: 401 for an origin-form request
// (`www`), else 407, Content-Length 0.
HEADER *auth_challenge_header(bool www);
