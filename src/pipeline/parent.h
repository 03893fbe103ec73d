// The way to the origin when peer selection chose an upstream: connecting to it by its type (an HTTP
// proxy, a SOCKS4 or SOCKS5 server, or an HTTP proxy asked for a CONNECT tunnel), the tunnel request
// itself, and the Proxy-Authorization the parent gets.
//
// A client's Proxy-Authorization goes to a parent only when the parent's entry passes credentials on
// and no access rule of ours used them; the entry's own user and password, once the parent asked for
// them, replace the client's. Credentials are answered once per request.
#pragma once

#include <string>

struct CONNECTION_T;
struct HEADER;

// Opens the upstream connection for the request by `forward_type` into `server_socket` (the
// handshake of a SOCKS server or the CONNECT tunnel included). Returns its descriptor, the
// connect's ConnectFailure, or CONNECT_FAILED when the upstream's protocol failed; each failure is
// logged naming the upstream.
int upstream_connect(CONNECTION_T *c);

// Asks the HTTP proxy on `server_socket` for a CONNECT tunnel to the request's host and port,
// answering a 407 once with the entry's credentials. 1 when the tunnel is open (the proxy answered
// 200), CONNECT_FAILED otherwise.
int proxy_connect(CONNECTION_T *c);

// The Proxy-Authorization value a request to the parent carries: ours after a 407, else the
// client's when it may go, else "" (none).
const char *parent_credentials(const CONNECTION_T *c);

// The parent answered `response` with 407: whether it is answered with the entry's credentials
// (then `proxy_authorization` holds them and the request is to be sent again). Basic is answered
// once; NTLM twice on one connection (the negotiation, then the answer to the parent's challenge).
// Logs as it decides.
bool proxy_authenticate(CONNECTION_T *c, const HEADER *response);
// Whether a 407 of the parent may still be answered: nothing was sent yet, or an NTLM handshake
// waits for its challenge.
bool parent_may_answer(const CONNECTION_T *c);
// Answers a parent's NTLM challenge `challenge` (its Proxy-Authenticate value) with libntlm: a bare
// "NTLM" with the negotiation from the entry's user and domain, then "NTLM <challenge>" with the
// answer from its user and password. 1 when proxy_authorization holds the next message, 0 when the
// handshake cannot go on (logged).
int send_ntlm_response(CONNECTION_T *c, const char *challenge);
// The NTLM negotiation goes to the parent without the body: a bodiless GET for the same URL, whose
// only purpose is to draw the parent's challenge; the request itself, body and all, goes once more
// with the answer to it. Whether the request must be replaced for that (it is not a bodiless GET).
bool parent_negotiation_substitutes(const HEADER *request);
// The request that carries the negotiation while one is due (CONN_PARENT_NTLM with its message in
// proxy_authorization) and the request must be replaced: a copy with the method GET, no body, no
// Content-Type and no Expect. Null otherwise. Free with http_header_free.
HEADER *parent_negotiation_request(const CONNECTION_T *c);
// Prepares the Basic answer to the parent: "Basic " and the Base64 of "user:password" of the
// entry into `proxy_authorization`. Returns 1.
int send_basic_response(CONNECTION_T *c);

// Whether the client may see the parent's 407 challenge and answer it itself: its own credentials
// would then be passed on.
bool parent_challenge_passes(const CONNECTION_T *c);

// Reads and drops the body of a small answer (a 407) so that the connection can carry the request
// again: at most 64 KiB within the connection's timeout. False when it could not be (the connection
// must then be replaced).
bool parent_answer_drain(CONNECTION_T *c, const HEADER *response);

// What an HTTP parent adds to the requests it forwards: a listener on the local address of the
// upstream connection (a port the system chooses) is asked for "/" through the parent, and the
// request header the parent sends there is read. Every wait is bounded by the connection's
// `timeout`; a parent that answers without connecting back ends the wait at once. The upstream
// connection carried a request it will never see answered: keepalive_server becomes 0. True with
// the header's text in `*received`; false when nothing came.
bool proxy_test(CONNECTION_T *c, std::string *received);
