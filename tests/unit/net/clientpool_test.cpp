#include "runtime/log.h"
#include "logging/performance.h"
#include "net/clientpool.h"
#include "net/descriptors.h"
#include "net/filebuf.h"
#include "net/listeners.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// True when the proxy closed its end: the client reads end of stream.
bool closed_by_proxy(int fd) {
    struct pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// A worker body without the request driver: what a client sends is read and dropped, then the
// connection goes back to the pool, or is closed when the client is gone.
void drain_body(CONNECTION_T *c) {
    thread_set_clientid(c->client_id);
    Socket *socket = c->client_socket;
    char buf[4096];
    long n;
    while ((n = socket->Read(buf, sizeof buf)) > 0) {
    }
    if (!socket->error && n < 0 && errno == EAGAIN) {
        c->requests = 1;
        global->clientpool->Add(c);
    } else {
        net_close(c);
    }
    thread_set_clientid(0);
}

// The real listener, accept path and pool thread on loopback, with drain_body as the worker.
class ClientPoolTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        MAXTHREADS = 256;
        THREAD_TIMEOUT = 5;
        threads_init();
        fd_limit_raise();
        global = new GLOBAL_T;
        global->clientpool = new ClientPool;
        // Before the pool thread starts, which reports to it; never freed, as the thread may outlive
        // the test.
        if (!performance_log)
            performance_log = new PerformanceLog;
        threads_set_worker_body(drain_body);
        net_record_hooks_set({connection_new, connection_free});
        ASSERT_GT(thread_create_internal(clientpool_thread, nullptr), 0);
        net_init();
        port = net_listen_port(net_listen(0, "127.0.0.1"));
        ASSERT_GT(port, 0);
    }
    void TearDown() override { net_listen_closeall(); }

    // Connects `n` clients and puts each through the accept path, as the main loop does.
    std::vector<int> connect_clients(int n, int idle_timeout = 60) {
        std::vector<int> clients;
        for (int i = 0; i < n; i++) {
            int fd = connect_to(port);
            EXPECT_GE(fd, 0);
            CONNECTION_T *c = net_accept(5);
            EXPECT_NE(c, nullptr);
            if (!c)
                break;
            EXPECT_EQ(c->listen_port, port);
            EXPECT_EQ(c->client_ip, "127.0.0.1");
            c->client_id = static_cast<unsigned>(i + 1);
            c->timeout = idle_timeout;
            c->keepalive_timeout = idle_timeout;
            global->clientpool->Add(c);
            clients.push_back(fd);
        }
        return clients;
    }

    int port = 0;
};

} // namespace

TEST_F(ClientPoolTest, ThousandsOfIdleClientsStayAndLeaveOneByOne) {
    std::vector<int> clients = connect_clients(2000);
    wait_until([] { return global->clientpool->size() == 2000; }, "every client to be pooled");

    // Data from a pooled client goes to a worker and the connection comes back.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(write(clients[i], "ping", 4), 4);
    // A half-close and a full close both end the connection on our side.
    for (int i = 20; i < 40; i++)
        shutdown(clients[i], SHUT_WR);
    for (int i = 40; i < 60; i++) {
        close(clients[i]);
        clients[i] = -1;
    }
    wait_until([] { return global->clientpool->size() == 1960; }, "the closed clients to leave");
    for (int i = 20; i < 40; i++)
        EXPECT_TRUE(closed_by_proxy(clients[i])) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(global->clientpool->size(), 1960u) << "the talking clients are pooled again";

    Filebuf page;
    EXPECT_EQ(global->clientpool->show_connections(&page), 1960);
    std::string html(page.data(), page.len());
    EXPECT_NE(html.find("Client pool size: 1960"), std::string::npos);
    EXPECT_NE(html.find("<td>127.0.0.1</td>"), std::string::npos);
    // A page at a time, newest client first, each page going on below the last id shown.
    std::vector<unsigned> ids;
    unsigned before = 0, pages = 0;
    do {
        Filebuf part;
        unsigned next = 0;
        int rows = global->clientpool->show_connections(&part, before, 500, &next);
        EXPECT_LE(rows, 500);
        std::string text(part.data(), part.len());
        for (std::size_t at = 0; (at = text.find("\"><td>", at)) != std::string::npos; at += 6)
            ids.push_back(static_cast<unsigned>(std::stoul(text.substr(at + 6))));
        EXPECT_EQ(next == 0, static_cast<int>(ids.size()) == 1960) << next;
        before = next;
    } while (before != 0 && ++pages < 10);
    EXPECT_EQ(ids.size(), 1960u);
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend())) << "newest first";
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "each once";

    EXPECT_EQ(global->clientpool->Clean(), 1960);
    EXPECT_TRUE(closed_by_proxy(clients[100]));
    for (int fd : clients)
        if (fd >= 0)
            close(fd);
}

TEST_F(ClientPoolTest, SilentClientsExpire) {
    std::vector<int> clients = connect_clients(50, 1);
    for (int fd : clients)
        EXPECT_TRUE(closed_by_proxy(fd)) << "an idle client is closed after its timeout";
    EXPECT_EQ(global->clientpool->size(), 0u);
    for (int fd : clients)
        close(fd);
}

TEST_F(ClientPoolTest, ClosedListenersAcceptNothing) {
    EXPECT_EQ(net_listen_count(), 1);
    EXPECT_LT(net_listen(port, "127.0.0.1"), 0) << "the port is taken";
    EXPECT_LT(net_listen(port + 1, "999.1.1.1"), 0) << "an address that does not parse is refused";
    net_listen_closeall();
    EXPECT_EQ(net_listen_count(), 0);
    EXPECT_EQ(net_accept(0), nullptr);
}

TEST_F(ClientPoolTest, DeadlinesAlreadyDueExpireOnTheNextSweep) {
    // A pool of our own, cycled by hand, so that the add falls in the second just swept.
    ClientPool pool;
    for (std::time_t start = std::time(nullptr); std::time(nullptr) == start;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pool.PollOnce(0);

    std::vector<int> clients;
    std::vector<int> idle_timeouts = {0, 3600};
    for (int idle : idle_timeouts) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        CONNECTION_T *c = net_accept(5);
        ASSERT_NE(c, nullptr);
        c->client_id = static_cast<unsigned>(100 + idle);
        c->keepalive_client = 0; // served before: pooled, not handed straight to a worker
        c->requests = 1;
        c->keepalive_timeout = idle;
        pool.Add(c);
        clients.push_back(fd);
    }
    pool.PollOnce(0);
    ASSERT_EQ(pool.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    pool.PollOnce(0);
    EXPECT_EQ(pool.size(), 1u) << "the connection due at once waits for no turn of the wheel";
    EXPECT_TRUE(closed_by_proxy(clients[0]));

    EXPECT_EQ(performance_log->get_clients_in_pool(), 1u);
    EXPECT_EQ(pool.Clean(), 1);
    EXPECT_EQ(performance_log->get_clients_in_pool(), 0u) << "an emptied pool reports no clients";
    for (int fd : clients)
        close(fd);
}
