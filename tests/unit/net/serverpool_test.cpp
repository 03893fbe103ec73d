/*
 * Tests ServerPool, the store of connections kept for reuse, using socket pairs: the pool gets one
 * end and the test watches the peer end to see when the pool closes it. The fixture installs a
 * limits function and a clock that read limits_now and clock_now, so each test sets the pool size
 * and age limit and moves time by hand. Cases cover which key finds which pooled connection,
 * connections private to an owning client and identity, eviction when full, cleaning by age and by
 * size, the idleness check, passwords in key text, and use from several threads.
 */
#include "logging/stats.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Pool size 4, and the 30 seconds after which a shared connection is cleaned.
ServerPoolLimits limits_now{4, 30};
std::time_t clock_now = 1000;

ServerPoolLimits test_limits() { return limits_now; }
std::time_t test_clock() { return clock_now; }

// The peer's view of the pool's end: closed (end of stream or reset) once the pool let it go.
bool closed_at(int peer) {
    // Waits up to two seconds for the peer end to turn readable, then reads one byte without
    // blocking.
    struct pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return false;
    char c;
    ssize_t n = recv(peer, &c, 1, MSG_DONTWAIT);
    // Only end of stream or a reset counts as closed; a byte of data or a timeout does not.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

ServerKey http_key(std::string_view host, int owner = -1, std::string_view identity = "") {
    // owner -1 makes the connection shared; identity only matters for an owned one.
    ServerKey key;
    key.protocol = "http";
    key.host = host;
    key.port = 80;
    key.owner = owner;
    key.identity = identity;
    return key;
}

class ServerPoolTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        if (!global) { // once per process: the record is never freed
            global = new GLOBAL_T;
            globalstats_init();
        }
        limits_now = {4, 30};
        clock_now = 1000;
        // Installed in every SetUp, after limits_now and clock_now are reset.
        pool.set_limits(test_limits);
        pool.set_clock_for_test(test_clock);
    }
    // Pools one end of a new pair under `key`; returns the pair's index.
    std::size_t add(const ServerKey &key) {
        pairs.emplace_back();
        // take() hands the pool's end to the Socket, which owns it from then on.
        pool.Add(SocketPtr(new Socket(pairs.back().take())), key);
        return pairs.size() - 1;
    }
    // The index of the pair whose pooled end `found` is; -1 for null.
    int which(const SocketPtr &found) {
        // -2 is a socket whose descriptor was never recorded; only the track lambdas fill
        // found_fds, add() does not.
        if (!found)
            return -1;
        for (std::size_t i = 0; i < pairs.size(); i++)
            if (found_fds[i] == found->fd)
                return static_cast<int>(i);
        return -2;
    }
    // Incrementing by 0 reads the counter without changing it.
    std::uint64_t counted(const char *name) { return global->globalstats->Increment("connection pool", name, 0); }

    std::vector<SocketPair> pairs;
    std::vector<int> found_fds;
    ServerPool pool;
};

} // namespace

TEST_F(ServerPoolTest, WhoGetsWhichConnection) {
    // Record the descriptors as they go in: pairs hand their end over.
    auto track = [&](const ServerKey &key) {
        pairs.emplace_back();
        int fd = pairs.back().take();
        found_fds.push_back(fd);
        pool.Add(SocketPtr(new Socket(fd)), key);
    };
    // An owned connection needs both the owner and the identity to match; each connection is
    // handed out once; the port must match; FTP user and password compare with case, scheme and
    // host without.
    track(http_key("origin.test"));                   // 0: shared
    track(http_key("origin.test", 7, "alice@1.2.3.4")); // 1: private to client 7 as alice
    ServerKey ftp = http_key("files.test");
    ftp.protocol = "ftp";
    ftp.port = 21;
    ftp.user = "anonymous";
    ftp.password = "Secret";
    track(ftp); // 2

    struct Case {
        const char *what;
        ServerKey key;
        int expected; // pair index, -1 none
    };
    ServerKey ftp_no_user = ftp;
    ftp_no_user.user = "";
    ftp_no_user.password = "";
    ServerKey ftp_user_case = ftp;
    ftp_user_case.user = "Anonymous";
    ServerKey ftp_password_case = ftp;
    ftp_password_case.password = "secret";
    ServerKey upper = http_key("ORIGIN.Test");
    upper.protocol = "HTTP";
    ServerKey other_port = http_key("origin.test");
    other_port.port = 8080;
    const Case cases[] = {
        {"another client", http_key("origin.test", 8, "alice@1.2.3.4"), -1},
        {"the owner under another identity", http_key("origin.test", 7, "bob@1.2.3.4"), -1},
        {"the owner as itself", http_key("origin.test", 7, "alice@1.2.3.4"), 1},
        {"the owner again: taken", http_key("origin.test", 7, "alice@1.2.3.4"), -1},
        {"another port", other_port, -1},
        {"a request without the FTP login", ftp_no_user, -1},
        {"the login in another case", ftp_user_case, -1},
        {"the password in another case", ftp_password_case, -1},
        {"the FTP login exactly", ftp, 2},
        {"scheme and host in any case", upper, 0},
        {"shared, once taken", http_key("origin.test"), -1},
    };
    std::uint64_t hits_before = counted("hit"), misses_before = counted("miss");
    for (const Case &c : cases) {
        SocketPtr found = pool.Find(c.key);
        EXPECT_EQ(which(found), c.expected) << c.what;
        if (found)
            found_fds[static_cast<std::size_t>(which(found))] = -1; // the socket closes it
    }
    EXPECT_EQ(pool.size(), 0u);
    // 3 of the 11 lookups found a connection and the other 8 are counted as misses.
    EXPECT_EQ(counted("hit") - hits_before, 3u);
    EXPECT_EQ(counted("miss") - misses_before, 8u);

    // A pooled connection without a login is not one for a request with a login.
    track(http_key("files.test"));
    ServerKey with_user = http_key("files.test");
    with_user.user = "anonymous";
    EXPECT_EQ(pool.Find(with_user), nullptr);
}

TEST_F(ServerPoolTest, FullPoolEvictsTheOldestAndWarnsOncePerCount) {
    // Room for two, so each further add closes the oldest pooled connection.
    limits_now.size = 2;
    LogCapture log;
    ServerKey key = http_key("origin.test");
    key.user = "someone";
    key.password = "hunter2";
    add(key);
    add(key);
    EXPECT_EQ(log.text().find("inadequate"), std::string::npos);
    add(key);
    EXPECT_TRUE(closed_at(pairs[0].peer())) << "the oldest goes";
    add(key);
    EXPECT_TRUE(closed_at(pairs[1].peer()));
    EXPECT_EQ(pool.size(), 2u);
    auto warnings = [&] {
        int n = 0;
        for (const std::string &line : log.lines())
            n += line.find("inadequate") != std::string::npos;
        return n;
    };
    std::string text = log.text();
    // The warning names the scheme, user, host and port but shows the password as *.
    EXPECT_NE(text.find("Connection Pool: size:2 is inadequate, users accessing http://someone:*@origin.test:80"),
              std::string::npos)
        << text;
    EXPECT_EQ(warnings(), 1) << "one warning for one count";
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // A cleaning forgets the warning: the next shortage is reported again.
    pool.Clean(false);
    add(key);
    EXPECT_EQ(warnings(), 2);
}

TEST_F(ServerPoolTest, CleaningClosesSharedOnesAndKeepsPrivateOnes) {
    // Times: the first two at 1000, b.test at 1029; at 1030 the first is 30 seconds old and goes,
    // while b.test, 1 second old, stays.
    std::size_t fresh = add(http_key("a.test"));
    add(http_key("a.test", 7, "alice"));
    clock_now += 29;
    std::size_t later = add(http_key("b.test"));
    clock_now += 1; // the first is now 30 seconds old
    EXPECT_EQ(pool.Clean(false), 1);
    EXPECT_TRUE(closed_at(pairs[fresh].peer()));
    EXPECT_EQ(pool.size(), 2u);

    // At 4630 b.test is old enough too; the owned one stays.
    clock_now += 3600; // private ones never expire
    EXPECT_EQ(pool.Clean(false), 1);
    EXPECT_TRUE(closed_at(pairs[later].peer()));
    ASSERT_EQ(pool.size(), 1u);

    add(http_key("c.test"));
    EXPECT_EQ(pool.Clean(true), 1) << "all shared ones, whatever their age";
    EXPECT_NE(pool.Find(http_key("a.test", 7, "alice")), nullptr);
}

TEST_F(ServerPoolTest, AShrunkenSizeClosesTheOldestSharedOnes) {
    for (const char *host : {"a.test", "b.test", "c.test", "d.test"})
        add(http_key(host));
    limits_now.size = 1;
    // With size 1 the three oldest shared connections close and only d.test, the newest, remains.
    EXPECT_EQ(pool.Clean(false), 3);
    EXPECT_NE(pool.Find(http_key("d.test")), nullptr);
}

TEST_F(ServerPoolTest, CloseMyTunnelClosesOnlyThatClientsConnections) {
    std::size_t a = add(http_key("a.test", 7, "alice"));
    std::size_t b = add(http_key("b.test", 7, "alice"));
    add(http_key("a.test", 8, "alice"));
    add(http_key("a.test"));
    // -1 is the owner of shared connections, yet this closes none; then only client 7's two go,
    // not client 8's or the shared one.
    EXPECT_EQ(pool.CloseMyTunnel(-1), 0);
    EXPECT_EQ(pool.CloseMyTunnel(7), 2);
    EXPECT_TRUE(closed_at(pairs[a].peer()));
    EXPECT_TRUE(closed_at(pairs[b].peer()));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.CloseMyTunnel(7), 0);
    EXPECT_NE(pool.Find(http_key("a.test", 8, "alice")), nullptr);
}

TEST_F(ServerPoolTest, NothingIsPooledWithoutASize) {
    // A size of zero or below closes each added connection at once.
    for (int size : {0, -1}) {
        limits_now.size = size;
        std::size_t i = add(http_key("a.test"));
        EXPECT_TRUE(closed_at(pairs[i].peer())) << size;
        EXPECT_EQ(pool.Find(http_key("a.test")), nullptr);
        EXPECT_EQ(pool.size(), 0u);
    }
}

TEST_F(ServerPoolTest, OnlyAQuietOpenConnectionIsIdle) {
    enum Peer { quiet, closed, stray_bytes, half_closed };
    struct Case {
        const char *what;
        Peer peer;
        bool idle;
    };
    const Case cases[] = {
        {"quiet", quiet, true},
        {"closed by the server", closed, false},
        {"stray bytes (a late 408)", stray_bytes, false},
        {"the server shut its sending side", half_closed, false},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        Socket socket(pair.take());
        if (c.peer == closed)
            pair.close_peer();
        else if (c.peer == stray_bytes)
            pair.send("HTTP/1.1 408 Request Timeout\r\n\r\n");
        else if (c.peer == half_closed)
            shutdown(pair.peer(), SHUT_WR);
        // Idle only when nothing is readable: end of stream, a reset, waiting data or a half-close
        // all disqualify it.
        EXPECT_EQ(serverpool_idle(&socket), c.idle) << c.what;
    }
}

TEST_F(ServerPoolTest, ASocketWithBufferedBytesIsNotPooled) {
    SocketPair pair;
    SocketPtr socket(new Socket(pair.take()));
    pair.send("HTTP/1.1 200 OK\r\n\r\nextra");
    char line[64];
    // GetLine reads more than the status line, so "\r\n" and "extra" wait in the Socket's own
    // buffer, which makes it unfit to pool.
    ASSERT_GT(socket->GetLine(line, sizeof line, 5), 0); // the rest waits in the input buffer
    pool.Add(std::move(socket), http_key("a.test"));
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(closed_at(pair.peer()));
}

TEST_F(ServerPoolTest, APooledConnectionsTrafficIsCountedOnTheWayIn) {
    auto sent = [] { return global->globalstats->Increment("network", "bytes out", 0); };
    std::uint64_t before = sent();
    SocketPair pair;
    SocketPtr socket(new Socket(pair.take()));
    ASSERT_EQ(socket->Write("GET / HTTP/1.1\r\n\r\n", 18), 18);
    pool.Add(std::move(socket), http_key("a.test"));
    ASSERT_EQ(pool.size(), 1u);
    // By the time it is pooled the 18 written bytes are in the bytes-out counter, and a later
    // close adds nothing.
    EXPECT_EQ(sent() - before, 18u);
    pool.Clean(true); // closing it counts nothing twice
    EXPECT_EQ(sent() - before, 18u);
}

TEST_F(ServerPoolTest, ALoginsPasswordIsKeptOnlyAsADigestAndMatchedExactly) {
    ServerKey key = http_key("files.test");
    key.protocol = "ftp";
    key.port = 21;
    key.user = "alice";
    std::string text;
    key.password = "hunter2-Secret";
    // The key text for a login with a password is checked to hold no part of the password in
    // clear.
    serverpool_key_text(key, &text);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << "the pool holds no password in clear";

    // One login under two passwords: each connection goes only to its own password.
    auto track = [&](std::string_view password) {
        ServerKey k = key;
        k.password = password;
        pairs.emplace_back();
        int fd = pairs.back().take();
        found_fds.push_back(fd);
        pool.Add(SocketPtr(new Socket(fd)), k);
    };
    track("first");  // 0
    track("Second"); // 1
    track("");       // 2: the same user without a password
    struct Case {
        std::string_view password;
        int expected;
    } cases[] = {{"second", -1}, {"Second", 1}, {"firs", -1}, {"first ", -1},
                 {"first", 0},   {"", 2},       {"first", -1}};
    for (const Case &c : cases) {
        ServerKey k = key;
        k.password = c.password;
        SocketPtr found = pool.Find(k);
        EXPECT_EQ(which(found), c.expected) << "password \"" << c.password << "\"";
        if (found)
            found_fds[static_cast<std::size_t>(which(found))] = -1;
    }
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(ServerPoolTest, KeysOfDifferentFieldsNeverShareText) {
    std::string a, b;
    ServerKey one = http_key("a.test");
    one.user = "ab";
    ServerKey two = http_key("a.test");
    two.user = "a";
    two.password = "b";
    // User "ab" with no password and user "a" with password "b" must give different texts.
    serverpool_key_text(one, &a);
    serverpool_key_text(two, &b);
    EXPECT_NE(a, b);
    // A shared key ignores the identity: anybody may take a shared connection.
    serverpool_key_text(http_key("a.test", -1, "alice"), &a);
    serverpool_key_text(http_key("a.test"), &b);
    EXPECT_EQ(a, b);
}

// Workers add and take while the cleaning and a client's release run beside them; every socket
// ends up either taken or still pooled, and the count agrees.
TEST_F(ServerPoolTest, ThreadsShareThePool) {
    // Room for 16, four adders of 300 rounds each, plus a cleaner.
    limits_now.size = 16;
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::thread> threads;
    std::atomic<int> taken{0}, added{0};
    std::uint64_t hits_before = counted("hit");
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                int sv[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
                // Every third round is owned by the thread; each round adds to one host and looks
                // for the other, so threads take each other's shared connections.
                int owner = (i % 3 == 0) ? t : -1;
                pool.Add(SocketPtr(new Socket(sv[0])), http_key(i % 2 ? "a.test" : "b.test", owner, "x"));
                added++;
                close(sv[1]);
                if (pool.Find(http_key(i % 2 ? "b.test" : "a.test")))
                    taken++;
                if (i % 50 == 0)
                    pool.CloseMyTunnel(t);
            }
        });
    threads.emplace_back([&] {
        // Every tenth pass is a full clean of all shared connections.
        for (int i = 0; i < 100; i++)
            pool.Clean(i % 10 == 0);
    });
    for (std::thread &thread : threads)
        thread.join();
    // The size never exceeds the limit, and each successful Find is counted as exactly one hit.
    EXPECT_LE(pool.size(), 16u);
    EXPECT_GT(added.load(), 0);
    EXPECT_EQ(counted("hit") - hits_before, static_cast<std::uint64_t>(taken.load()));
}
