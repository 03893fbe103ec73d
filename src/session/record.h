// CONNECTION_T: the record of one accepted client connection, carried through every stage.
//
// Exactly one owner holds a record at a time (the main thread between accept and the client pool,
// one worker while it serves, or the client pool while the connection is idle), so its members need
// no lock. Members are grouped by lifetime; the per-request reset (connection_reset_request)
// touches only the per-request block.
#pragma once

#include "config/values.h"
#include "logging/logentry.h"
#include "session/cacheview.h"
#include "session/owners.h"
#include "session/urlcommands.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Filebuf;
class Socket;
class Stats;
struct CACHEMAP;
struct General;
struct HEADER;

// flags bits of the current request.
enum : int {
    CONN_BUFFERING = 0x1,          // the response is held for checks before it is sent
    CONN_REVALIDATE = 0x2,         // the cached copy must be revalidated with the origin
    CONN_VALIDATED = 0x4,          // the cached copy was revalidated: served without a warning
    CONN_STORING = 0x8,            // the response is being stored in the cache
    CONN_PROCESSING = 0x40,        // response processing may need the whole body
    CONN_PROXY_AUTH_SENT = 0x10,   // credentials already went to the upstream proxy
    CONN_OFFLINE = 0x20,           // serve from the cache only (URL command "offline")
    CONN_PREFETCH = 0x200,         // a prefetch request: nothing starts one yet
    CONN_REUSED_SERVER = 0x80,     // the upstream connection was kept from an earlier request
    CONN_ASKED_ENCODED = 0x400,    // compressed content asked for on behalf of the client
    CONN_TRANSFER_FAILED = 0x800,  // neither side is kept alive
    CONN_HTTPS = 0x1000 | 0x2000,  // fetch the URL over TLS
    CONN_DETACHED = 0x4000,        // the client socket is gone; the request goes on without it
    CONN_INTERNAL = 0x8000,        // an internal fetch: no client
    CONN_HEAD = 0x10000,           // the method is HEAD
    CONN_STREAM_BODY = 0x40000,    // the request body is too large to buffer and is streamed
    CONN_ORIGIN_FORM = 0x80000,    // the request arrived in origin form
    CONN_CARP_PEER = 0x20000,      // the URL belongs to another member's cache: not stored here
    CONN_BODY_READ = 0x100000,     // the request body (if any) has been taken off the client
                                   // connection; without it an answer ends the connection, or
                                   // the unread body would be read as the next request
    CONN_CONTINUE_SENT = 0x200000, // the client has been told "100 Continue"
    CONN_VIRUS_CHECKED = 0x400000, // clamd found the held body clean: a copy stored of it is too
    CONN_CATEGORIES_ASKED = 0x800000, // the host's categories were looked up: once per request
    CONN_PARENT_NTLM = 0x1000000,  // an NTLM negotiation went to the upstream proxy: its challenge
                                   // is answered once more, on the same connection
    CONN_INTERFACE = 0x2000000,    // the request addresses the web interface (interface_mark)
};

// How far the authentication service's exchange on a connection went (auth_state).
enum AuthState : int {
    AUTH_STATE_FAILED = -1, // the service refused or failed: the next request starts again
    AUTH_STATE_NONE = 0,    // no exchange, or one still going on
    AUTH_STATE_DONE = 2,    // the connection is authenticated as auth_user
};

// A site's score in each category slot (31 categories and a spare); 0 not in the category.
constexpr int CATEGORY_SLOTS = 32;
using CategoryScores = std::array<int, CATEGORY_SLOTS>;
// The request's scores before a look-up, or when the site was not found: -1 in every slot.
constexpr CategoryScores CATEGORIES_UNKNOWN = [] {
    CategoryScores scores{};
    scores.fill(-1);
    return scores;
}();

// access_flags: what the matched access rule allows.
enum : int {
    ACCESS_INTERFACE = 1,
    ACCESS_PROXY = 2,
    ACCESS_TRANSPARENT = 4,
    ACCESS_HOSTHEADER = 8,
    ACCESS_CONNECT = 16,
    ACCESS_BYPASS = 32,
    ACCESS_COMMANDS = 64,
};

// auth_flags bits.
enum : int {
    AUTH_REQUIRED = 4, // credentials are outstanding: the request may not go on
    AUTH_CONSUMED = 8, // an access rule checked the client's Proxy-Authorization: it is ours, no parent's
};

// auth_scheme: the scheme of the last Authorization or Proxy-Authorization value.
enum : int {
    AUTH_SCHEME_BASIC = 0,
    AUTH_SCHEME_NTLM = 1,
    AUTH_SCHEME_NEGOTIATE = 2,
};

// forward_type: how the upstream connection is made.
enum : int {
    FORWARD_HTTP_PROXY = 0,
    FORWARD_SOCKS4 = 1,
    FORWARD_SOCKS5 = 2,
    FORWARD_PROXY_TUNNEL = 3,
    FORWARD_DIRECT = 4,
};

struct CONNECTION_T;

// The client pool's bookkeeping, kept in the record so that pooling allocates nothing.
struct ClientPoolEntry {
    std::time_t since = 0;              // when the connection entered the pool
    std::time_t deadline = 0;           // when it expires if it stays silent
    CONNECTION_T *prev = nullptr;       // neighbours in the pool's expiry slot
    CONNECTION_T *next = nullptr;
    int slot = -1;                      // expiry slot, -1 when not pooled
    bool registered = false;            // the descriptor is known to the pool's epoll set
};

// The general section's entry a request uses: matched once and kept for the rest of the request,
// so that a configuration edit mid-request changes nothing it sees.
struct GeneralChoice {
    // The section's entries as the request first read them; null until then.
    std::shared_ptr<const std::vector<General>> entries;
    const General *entry = nullptr;     // within `entries`; null when no entry applies
    // The request's lists `entry` was matched for. Held as copies (sharing storage with the
    // request's own) so that a replaced list is told apart from a kept one in one compare.
    StringList profiles;
    StringList ldap_profiles;
};

struct CONNECTION_T {
    // ---- connection: set once, for the life of the connection ----
    unsigned client_id = 0;
    Socket *client_socket = nullptr;    // null once the client has been detached
    std::string client_ip;              // dotted IPv4, the "[IP:%s]" of log lines
    int listen_port = 0;
    std::string interface_ip;           // local address the client connected to
    ClientPoolEntry pool;

    // ---- persistent: carried across the keep-alive requests of the connection ----
    int thread_slot = -1;               // worker serving the connection
    int requests = 0;                   // requests served before the current one
    // -1: upstream connections may be shared; else client_id: from the first request or response
    // with credentials, cookies or a challenge, or a CONNECT, on, they are private to this client.
    int pool_owner = -1;
    int connect_timeout = 60;           // seconds, from the general section
    int timeout = 60;
    int keepalive_timeout = 60;
    // Authentication that outlives one request: the authentication service (NTLM, Negotiate)
    // authenticates a connection once (AUTH_STATE_DONE, the user in auth_user).
    int auth_state = AUTH_STATE_NONE;
    int auth_scheme = AUTH_SCHEME_BASIC;
    std::string auth_user;
    // A handshake with the authentication service in progress: the challenge the client was last
    // sent, and the service connection the handshake runs on (NTLM binds it to that connection).
    // Both end with the client connection; nothing of a handshake outlives it or moves to another.
    std::string auth_challenge;
    SocketPtr auth_socket;
    std::string ldap_dn;
    // Statistics set of the access rule that admitted the latest request; holds one reference
    // (Atom), replaced whenever a rule is applied and released with the connection.
    Stats *atom = nullptr;

    // ---- per request: reset after each request ----
    HEADER *request = nullptr;          // the parsed request header
    HEADER *response = nullptr;         // the parsed response header
    FilebufPtr post_body;               // the buffered request body
    SocketPtr server_socket;            // upstream of the current request; pooled or destroyed after it
    CACHEMAP *cache_entry = nullptr;    // the cached object served or filled; one reference held
    // What the lookup saw of cache_entry, until the hit is served or the request released: a fresh
    // hit then needs the cache's mutex only to open and close.
    CacheHitView cache_view;
    // The client's own validators: the proxy replaces them when it revalidates its copy.
    std::string client_if_none_match;
    std::string client_if_modified_since;
    int flags = 0;
    int keepalive_client = -1;          // -1 never served, 1 keep after this request, 0 close
    int keepalive_server = -1;
    int access_flags = 0;
    int auth_flags = 0;                 // AUTH_* bits
    std::string username;               // identity admitted: "user@address" or "anonymous@address"
    std::string interface_user;         // web interface login of the matched access rule
    std::string interface_password;
    std::string interface_session;      // the interface login session of the request; "": none
    int bypass = 0;                     // BYPASS_* bits: filters this request skips
    UrlCommands url_commands;           // taken out of the request URL
    // The upstream peer selection chose (forward_type other than FORWARD_DIRECT), and the
    // credentials of its entry. Per request: one parent's credentials must never reach another.
    int forward_type = FORWARD_DIRECT;
    std::string forward_host;
    int forward_port = 0;
    std::string forward_user;
    std::string forward_password;
    std::string forward_domain;
    bool forward_pass_credentials = false; // the client's Proxy-Authorization may go to the parent
    // The Proxy-Authorization the upstream proxy is sent with the request, when not the client's.
    std::string proxy_authorization;
    std::uint64_t post_length = 0;
    std::uint64_t bytes_received = 0;   // response body bytes received
    std::uint64_t download_limit = ~std::uint64_t{0};
    std::uint64_t upload_limit = ~std::uint64_t{0};
    StringList profiles;                // profile names the request has earned
    StringList ldap_profiles;           // profile names from the user's directory groups
    CategoryScores categories = CATEGORIES_UNKNOWN; // the host's category scores
    GeneralChoice general;              // kept by the general section's getters
    std::map<std::string, std::string> variables; // template variables
    // Variables a page may show that are taken from the request and response only when a page is
    // made (VARIABLES_* bits): most requests show no page, and copying every header line into the
    // map cost several allocations per line.
    unsigned lazy_variables = 0;
    std::time_t request_time = 0;       // "TIME": when the request's handling began
    std::string client_accept_encoding; // what the client accepts, before it is changed upstream
    // The parse tree of a held response body, made only for the "htmltree" command's page.
    HTMLStreamPtr html_stream;
    LogEntry log;                       // the access-log record of the current request
};
