// Outgoing TCP connections.
#pragma once

#include <netinet/in.h>

// Why no connection was made: what net_connect, the SOCKS handshakes, upstream_connect and
// protocol_start return instead of a descriptor, and what picks the page the client gets.
enum ConnectFailure : int {
    CONNECT_BAD_REQUEST = -1,    // nothing to connect to: a null host, a bad port, an unusable answer
    CONNECT_FAILED = -2,         // refused, unreachable, timed out, or the upstream's protocol failed
    CONNECT_NO_ADDRESS = -3,     // the host does not resolve
    CONNECT_IDENT_REFUSED = -4,  // the SOCKS server's identd check failed
    CONNECT_CERT_REFUSED = -5,   // the origin's TLS certificate was refused
};

// Connects to host:port from the local address `local` (INADDR_ANY: the system's choice), waiting
// at most `timeout` seconds (-1: no limit). Returns a connected, non-blocking descriptor, or
// CONNECT_BAD_REQUEST, CONNECT_FAILED or CONNECT_NO_ADDRESS.
// Every outcome is counted in the performance log and the "network" statistics.
int net_connect(const char *host, int port, struct in_addr local, int timeout);
int net_connect(const char *host, int port, int timeout);
int net_connect(const char *host, int port);

// The longest path a UNIX-domain socket address holds (sun_path less its terminating zero).
constexpr int NET_UNIX_PATH_MAX = 107;

// Connects to the UNIX-domain stream socket at `path` without waiting: a local listener either takes
// the connection at once or refuses it (a full queue refuses too). Returns a connected,
// non-blocking descriptor, CONNECT_BAD_REQUEST for a null, empty or too long path (over
// NET_UNIX_PATH_MAX bytes), CONNECT_FAILED when the connection fails (errno tells why).
int net_connect_unix(const char *path);
