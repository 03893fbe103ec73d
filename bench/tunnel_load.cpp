// Load for the short-tunnel scenarios: each thread opens connection after connection, asks the
// proxy for a CONNECT tunnel to the origin (or, with proxy port 0, goes to the origin directly),
// sends one GET of 1 KiB through it and reads the answer to the close. With `tls`, TARGET_PORT is
// the origin's HTTPS port and each tunnel carries a full TLS handshake before the GET: a fresh
// session every time (no tickets, no session cache), as for a client meeting a site first.
//
// Usage: tunnel_load PROXY_PORT TARGET_PORT CONNECTIONS SECONDS [tls]
// Prints one line: "<done> <failed> <seconds> <p50 ms> <p99 ms>".
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct timeval limit = {10, 0}; // a stuck server fails the tunnel instead of the run
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The tunnel's socket: connected to the proxy with its "200" read (or straight to the origin when
// proxy_port is 0); -1 on any failure.
int open_tunnel(int proxy_port, int target_port) {
    int fd = connect_to(proxy_port ? proxy_port : target_port);
    if (fd < 0 || !proxy_port)
        return fd;
    char buf[8192];
    std::string target = "127.0.0.1:" + std::to_string(target_port);
    bool ok = send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head;
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ok = n > 0;
        if (ok)
            head.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.x 200 ..." and nothing after the header: the origin speaks first only when asked.
    ok = ok && head.compare(0, 7, "HTTP/1.") == 0 && head.compare(8, 5, " 200 ") == 0 &&
         head.size() == head.find("\r\n\r\n") + 4;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

const char kRequest[] = "GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A whole 200 answer with the 1 KiB body.
bool answer_ok(const std::string &answer) {
    return answer.compare(0, 12, "HTTP/1.1 200") == 0 && answer.size() > 1024;
}

bool plain_get(int fd) {
    bool ok = send_all(fd, kRequest);
    std::string answer;
    char buf[8192];
    while (ok) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            break;
        ok = n > 0;
        if (ok)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    return ok && answer_ok(answer);
}

// The handshake and the GET over TLS, read to the server's close. The answer is judged by its
// content: a close without close_notify after a whole answer still counts (the context ignores an
// unexpected end of file).
bool tls_get(SSL_CTX *ctx, int fd) {
    SSL *ssl = SSL_new(ctx);
    if (!ssl)
        return false;
    bool ok = SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
    const int length = static_cast<int>(sizeof kRequest - 1);
    ok = ok && SSL_write(ssl, kRequest, length) == length;
    std::string answer;
    char buf[16384];
    while (ok) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        ok = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
    }
    SSL_free(ssl);
    ERR_clear_error(); // the error queue is per thread: a failed tunnel must not taint the next
    return ok && answer_ok(answer);
}

// One tunnel and its GET; true when a whole 200 answer came back.
bool one_tunnel(int proxy_port, int target_port, SSL_CTX *tls) {
    int fd = open_tunnel(proxy_port, target_port);
    if (fd < 0)
        return false;
    bool ok = tls ? tls_get(tls, fd) : plain_get(fd);
    close(fd);
    return ok;
}

// A client context that never resumes: every tunnel pays for a full handshake. Verification is
// off: a load generator, talking to our own origin on loopback.
SSL_CTX *tls_context() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

} // namespace

int main(int argc, char **argv) {
    bool use_tls = argc == 6 && std::strcmp(argv[5], "tls") == 0;
    if (argc != 5 && !use_tls) {
        std::fprintf(stderr, "usage: %s PROXY_PORT TARGET_PORT CONNECTIONS SECONDS [tls]\n", argv[0]);
        return 2;
    }
    // OpenSSL writes with write(2): a peer that closed first must fail the tunnel, not the run.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX *tls = use_tls ? tls_context() : nullptr;
    if (use_tls && !tls) {
        std::fprintf(stderr, "%s: no TLS client context\n", argv[0]);
        return 1;
    }
    int proxy_port = std::atoi(argv[1]), target_port = std::atoi(argv[2]);
    int connections = std::max(1, std::atoi(argv[3]));
    auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    std::atomic<long> done{0}, failed{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < connections; i++)
        threads.emplace_back([&, i] {
            while (Clock::now() < deadline) {
                auto begun = Clock::now();
                bool ok = one_tunnel(proxy_port, target_port, tls);
                (ok ? done : failed)++;
                if (ok)
                    latencies[static_cast<std::size_t>(i)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
            }
        });
    for (std::thread &t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto &v : latencies)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    double p50 = all.empty() ? 0 : all[all.size() / 2], p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
    std::printf("%ld %ld %.3f %.3f %.3f\n", done.load(), failed.load(), seconds, p50, p99);
    SSL_CTX_free(tls);
    return 0;
}
