// What a worker does with each connection handed to it.
#pragma once

struct CONNECTION_T;

// Serves the connection until it is idle again, then passes it on: to the client pool when it may
// be kept, else closed. Runs on a worker thread that owns the connection.
void worker_serve(CONNECTION_T *connection);
