// The listening sockets and the accept path: a new TCP connection becomes a connection record.
#pragma once

#include <string>
#include <vector>

struct CONNECTION_T;

constexpr int MAX_LISTENERS = 20;

// Records are made and released by the request pipeline, which sits above this layer: config()
// installs both functions before the first accept, and a missing one is a fatal assertion.
// record_new gives a record with every member at its initial value; record_free releases a record
// and everything it owns except client_socket.
using net_record_new_fn = CONNECTION_T *(*)();
using net_record_free_fn = void (*)(CONNECTION_T *);
struct NetRecordHooks {
    net_record_new_fn record_new = nullptr;
    net_record_free_fn record_free = nullptr;
};
// Installs the members of `hooks` that are not null; the others stay as they were.
void net_record_hooks_set(const NetRecordHooks &hooks);

// Empties the listener table.
void net_init();
// Opens, tunes, binds and listens one TCP listener (non-blocking). Returns its slot, or -1 (logged
// "failed to bind to %s:%d: <reason>" at the error level and kept for net_listen_failures). An address that does not parse is refused, never widened to all
// interfaces; a null or empty address means all interfaces.
int net_listen(int port, const char *address);
// A listener that could not be opened: its address ("0.0.0.0" for all), port and why.
struct ListenFailure {
    std::string address;
    int port;
    std::string reason;
};
// Every net_listen that failed since net_init, in order.
std::vector<ListenFailure> net_listen_failures();
// The open listeners, address ("0.0.0.0" for all) and port.
struct ListenerShown {
    std::string address;
    int port;
};
std::vector<ListenerShown> net_listeners();
// Closes every listener and frees the slots; callable from any thread (signals).
void net_listen_closeall();
// Port of the listener in `slot` (the system's choice when it was opened with port 0), or -1.
int net_listen_port(int slot);
// True when a listener of ours is open on `port`.
bool net_listening_on(int port);
// Number of open listeners.
int net_listen_count();
// Waits up to `timeout` seconds (-1: no limit) for a client on any listener and accepts one.
// Returns the new record (client_socket, listen_port, client_ip, interface_ip set) or null.
// When the process is out of descriptors it returns null after 100 ms without polling.
// Main thread only.
CONNECTION_T *net_accept(int timeout);
// Ends a client connection: logs it, destroys the client socket and releases the record.
void net_close(CONNECTION_T *connection);
