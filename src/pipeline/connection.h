// The life of a connection record: creation, release and the reset between two requests.
#pragma once

#include "net/serverpool.h"
#include "session/record.h"

#include <string>

// A new record with every member at its initial value.
CONNECTION_T *connection_new();
// Releases the record and everything it owns except client_socket (see net_close); the upstream
// connections pooled as private to this client are closed.
void connection_free(CONNECTION_T *connection);
// Frees what the current request owns and resets the per-request block, ready for the next
// request on the same connection. A server connection that finished its exchange cleanly (not a
// tunnel, not an internal fetch) goes to the server pool under the request's key; any other is
// destroyed.
void connection_reset_request(CONNECTION_T *connection);
// The server pool's key for the request's upstream connection: its scheme, where the connection
// leads (the upstream HTTP proxy when one is used, else the request's host and port), the
// request's user and password, pool_owner and, for a private one, the identity that uses it
// (username and the upstream proxy's user), whose text is built in `identity`. An FTP control
// connection (not through an HTTP parent) is always shared: it carries nothing of its client but
// the login, which is in the key, so any request with the same login may take it. The key views
// the record and `identity`: it lives while they stay unchanged. No host: an empty key.
ServerKey connection_pool_key(const CONNECTION_T *connection, std::string *identity);
