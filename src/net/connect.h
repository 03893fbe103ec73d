// Outgoing TCP connections.
#pragma once

#include <netinet/in.h>

// Connects to host:port from the local address `local` (INADDR_ANY: the system's choice), waiting
// at most `timeout` seconds (-1: no limit). Returns a connected, non-blocking descriptor, or -1 for
// a null host or a bad port, -2 when the connection fails, -3 when the host does not resolve.
// Every outcome is counted in the performance log and the "network" statistics.
int net_connect(const char *host, int port, struct in_addr local, int timeout);
int net_connect(const char *host, int port, int timeout);
int net_connect(const char *host, int port);

// The longest path a UNIX-domain socket address holds (sun_path less its terminating zero).
constexpr int NET_UNIX_PATH_MAX = 107;

// Connects to the UNIX-domain stream socket at `path` without waiting: a local listener either takes
// the connection at once or refuses it (a full queue refuses too). Returns a connected,
// non-blocking descriptor, -1 for a null, empty or too long path (over NET_UNIX_PATH_MAX bytes),
// -2 when the connection fails (errno tells why).
int net_connect_unix(const char *path);
