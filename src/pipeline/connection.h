// CONNECTION_T: the record of one accepted client connection, carried through every stage.
//
// Exactly one owner holds a record at a time (the main thread between accept and the client pool,
// one worker while it serves, or the client pool while the connection is idle), so its members need
// no lock. Members are grouped by lifetime; the per-request reset touches only its block. Members
// arrive with the subsystems that use them.
#pragma once

#include "config/values.h"

#include <ctime>
#include <string>

class Socket;

// flags bits of the current request.
enum : int {
    CONN_TRANSFER_FAILED = 0x800, // neither side is kept alive
    CONN_DETACHED = 0x4000,       // the client socket is gone; the request goes on without it
};

// The client pool's bookkeeping, kept in the record so that pooling allocates nothing.
struct CONNECTION_T;

struct ClientPoolEntry {
    std::time_t since = 0;              // when the connection entered the pool
    std::time_t deadline = 0;           // when it expires if it stays silent
    CONNECTION_T *prev = nullptr;       // neighbours in the pool's expiry slot
    CONNECTION_T *next = nullptr;
    int slot = -1;                      // expiry slot, -1 when not pooled
    bool registered = false;            // the descriptor is known to the pool's epoll set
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
    int connect_timeout = 60;           // seconds, from the general section
    int timeout = 60;
    int keepalive_timeout = 60;

    // ---- per request: reset after each request ----
    Socket *server_socket = nullptr;    // upstream of the current request; pooled or destroyed after it
    int flags = 0;
    int keepalive_client = -1;          // -1 never served, 1 keep after this request, 0 close
    int keepalive_server = -1;
    StringList profiles;                // profile names the request has earned
    StringList ldap_profiles;           // profile names from the user's directory groups
};

// A new record with every member at its initial value.
CONNECTION_T *connection_new();
// Releases the record and everything it owns except client_socket (see net_close).
void connection_free(CONNECTION_T *connection);
