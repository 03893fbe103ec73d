#include "pipeline/worker.h"

#include "logging/performance.h"
#include "net/clientpool.h"
#include "net/listeners.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

#include <cerrno>
#include <memory>

// The request driver is not part of this build yet: until it is, whatever a client sends is read
// and dropped, and nothing is answered. The connection still goes through the same life as a
// served one (worker, pool, expiry, close), so that part can be exercised on its own.
static bool drain_input(Socket *socket) {
    static thread_local std::unique_ptr<char[]> block;
    static thread_local std::size_t block_size = 0;
    if (block_size < static_cast<std::size_t>(BLOCKSIZE)) {
        block_size = static_cast<std::size_t>(BLOCKSIZE);
        block.reset(new char[block_size]);
    }
    for (;;) {
        long n = socket->Read(block.get(), static_cast<long>(block_size));
        if (n > 0)
            continue;
        return n < 0 && errno == EAGAIN; // 0: the client closed; other errors end the connection
    }
}

void worker_serve(CONNECTION_T *c) {
    thread_set_clientid(c->client_id);
    c->thread_slot = thread_find();
    Socket *socket = c->client_socket;
    if (c->requests == 0 && performance_log)
        performance_log->set_connections_handled(c->client_id);
    if (!socket->error && drain_input(socket) && !socket->error) {
        global->clientpool->Add(c);
    } else {
        net_close(c);
    }
    thread_set_clientid(0);
}
