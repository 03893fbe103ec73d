// The life of a connection record: creation, release and the reset between two requests.
#pragma once

#include "session/connection.h"

#include <string>

// A new record with every member at its initial value.
CONNECTION_T *connection_new();
// Releases the record and everything it owns except client_socket (see net_close).
void connection_free(CONNECTION_T *connection);
// Frees what the current request owns and resets the per-request block, ready for the next
// request on the same connection. A server connection that may serve again is kept in
// kept_server, any other is destroyed.
void connection_reset_request(CONNECTION_T *connection);
// "scheme://host:port" of a request, the key of a kept server connection; empty without a host.
void connection_server_key(const HEADER *request, std::string *key);
