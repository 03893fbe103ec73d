// Two-way relay of a CONNECT tunnel between the client and the server socket of a connection.
#pragma once

#include <cstdint>

struct CONNECTION_T;

// Relays bytes both ways until both sides have closed, either side fails, `limit` bytes have
// moved in all (-1: no limit), or neither side sends anything for the connection's `timeout`
// seconds. A side that closes its sending half has the close passed on (shutdown of the other
// side's sending half) while the other direction goes on. A destination that does not take its
// bytes stops its source from being read, so memory stays bounded. Returns the bytes moved in
// both directions.
std::int64_t net_proxy(CONNECTION_T *connection, std::int64_t limit);
