#include "proxy/worker.h"

#include "runtime/log.h"
#include "logging/performance.h"
#include "net/clientpool.h"
#include "net/listeners.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "proxy/driver.h"
#include "pipeline/general.h"
#include "runtime/global.h"
#include "runtime/threads.h"

#include <poll.h>


// How long a worker waits for the next request of its connection before parking it in the pool.
static constexpr int QUICK_WAIT_MS = 2;

static bool next_request_soon(Socket *socket) {
    struct pollfd p{socket->fd, POLLIN, 0};
    return poll(&p, 1, QUICK_WAIT_MS) == 1 && (p.revents & POLLIN);
}

void worker_serve(CONNECTION_T *c) {
    for (;;) {
        thread_set_clientid(c->client_id);
        c->thread_slot = thread_find();
        Socket *socket = c->client_socket;
        if (socket->error) {
            net_close(c);
            break;
        }
        if (c->requests == 0) {
            if (performance_log)
                performance_log->set_connections_handled(c->client_id);
            // The configured timeouts apply from the first request on, not only after it.
            general_section->timeout_get(c);
            general_section->keeptimeout_get(c);
        }
        socket->Set_start();
        handle_request(c);

        // The timeouts of the next request come from the settings as they stand now.
        general_section->reread(c);
        general_section->ctimeout_get(c);
        general_section->timeout_get(c);
        general_section->keeptimeout_get(c);
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d  request: %d read: %llu  written: %llu in %ld msecs", "process_entry",
               __LINE__, c->requests, static_cast<unsigned long long>(socket->bytes_in),
               static_cast<unsigned long long>(socket->bytes_out), socket->Get_delay());
        if (performance_log)
            performance_log->set_requests_completed(1);
        if (c->flags & CONN_TRANSFER_FAILED) {
            putlog(LOG_WARNING, "[IP:%s] process: transfer failed", c->client_ip.c_str());
            c->keepalive_client = 0;
            c->keepalive_server = 0;
        }
        connection_reset_request(c);
        c->requests++;

        // A reset or broken pipe shows as a failed write, which marks the socket: asking the
        // kernel for the pending error on every request would only repeat that.
        socket->Flush();
        if (c->keepalive_client != 1 || socket->error || c->keepalive_timeout <= 0) {
            net_close(c);
            break;
        }
        c->keepalive_client = 0; // the next request decides again
        if (socket->Pending()) {
            putlog(LOG_NETWORK, "[IP:%s] pipelining demanded", c->client_ip.c_str());
            continue;
        }
        // A client that answers at once (the next request of a page) is served by this worker
        // directly: a round trip through the pool costs two thread switches.
        if (next_request_soon(socket)) {
            putlog(LOG_NETWORK, "[IP:%s] quick response demanded", c->client_ip.c_str());
            continue;
        }
        putlog(LOG_DEBUG | LOG_NETWORK, "[IP:%s] connection added to client pool", c->client_ip.c_str());
        global->clientpool->Add(c);
        break;
    }
    thread_set_clientid(0);
}
