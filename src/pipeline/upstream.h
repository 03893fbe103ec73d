// From a parsed request to a response for the client: the upstream connection, the HTTP exchange
// and CONNECT tunnels.
#pragma once

#include "net/filebuf.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct CONNECTION_T;
struct HEADER;
struct URL;

// What http_fetch brings back: the parsed response header (never null there) and the whole body,
// both owned by the record.
struct HTTPRESPONSE {
    HEADER *header = nullptr;
    Filebuf body;

    HTTPRESPONSE() = default;
    HTTPRESPONSE(const HTTPRESPONSE &) = delete;
    HTTPRESPONSE &operator=(const HTTPRESPONSE &) = delete;
    ~HTTPRESPONSE();
};

// Opens the upstream connection of the request (server_socket): an idle one from the server pool
// under the request's key (connection_pool_key) when the request may take one (CONN_REUSED_SERVER
// is then set), else a new one, over TLS when the request asks for it. A client whose connections
// are private has its other pooled ones closed. Returns the descriptor, or a ConnectFailure
// (net/connect.h); for CONNECT_CERT_REFUSED the variable "TLS_ERROR" says why.
int protocol_start(CONNECTION_T *connection);
// Drops the request's upstream connection and opens a new one, never a pooled one; protocol_start's
// results.
int protocol_reconnect(CONNECTION_T *connection);
// Sends the request (and its body), reads the response and relays it to the client, writing the
// access-log records. Returns 1 when the request was answered, -1 when it could not be.
int protocol_http(CONNECTION_T *connection);
// Answers an established CONNECT and relays bytes both ways until either side closes or goes
// quiet. Writes the access-log records. Returns 0.
int protocol_connect(CONNECTION_T *connection);

// GETs an http:// or https:// URL directly (no client involved), with the URL's credentials as
// Basic authentication. The body is limited to `limit` bytes. Returns the response (whatever its
// status) with its body, or null when nothing usable came back.
std::unique_ptr<HTTPRESPONSE> http_fetch(const URL *url, std::size_t limit = 64 << 20);
