// The request driver: one request of a client connection, from its header to its answer.
#pragma once

struct CONNECTION_T;

// Serves exactly one request. Whether the connection stays open afterwards is left in
// keepalive_client and the client socket's `error`; the per-request members are reset by the
// worker.
void handle_request(CONNECTION_T *connection);
