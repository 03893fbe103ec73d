// Small fixtures shared by the unit tests: files, loopback ports and servers, socket pairs, waiting.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

// ---- files --------------------------------------------------------------------------------------

// A private directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/korvane-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a directory, sorted (rotated logs sort by their time stamps).
inline std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The text of a gzip file, "(unreadable)" when it cannot be opened.
inline std::string gunzip(const std::string &path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz)
        return "(unreadable)";
    std::string text;
    char block[4096];
    int n;
    while ((n = gzread(gz, block, sizeof block)) > 0)
        text.append(block, static_cast<std::size_t>(n));
    gzclose(gz);
    return text;
}

// ---- waiting ------------------------------------------------------------------------------------

// Polls `condition` until it holds. After `limit` it gives up with a test failure naming `what` and
// returns false. A bound on waiting for a peer, never a measurement.
template <class Fn>
bool wait_until(Fn condition, const std::string &what,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- loopback ports -----------------------------------------------------------------------------

// A TCP socket bound to 127.0.0.1 on a port of the system's choice, stored in *port; -1 on failure.
inline int loopback_socket(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

// A loopback port nothing listens on right now (the system's choice).
inline int free_port() {
    int port = 0;
    int fd = loopback_socket(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A blocking connection to 127.0.0.1:port, or -1.
inline int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// True when something accepts connections on 127.0.0.1:port.
inline bool listening(int port) {
    int fd = connect_to(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// A listening socket on 127.0.0.1, on a port of the system's choice; closed on destruction.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = loopback_socket(&port_);
        EXPECT_GE(fd_, 0) << "no loopback port";
        EXPECT_EQ(listen(fd_, 8), 0);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }
    // From now on connections to the port are refused.
    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A real server program (openssl s_server, nginx) run in a child process while the object lives;
// its standard streams go to /dev/null. The destructor stops it with SIGTERM and waits for it.
class ChildServer {
public:
    ChildServer() = default;
    ~ChildServer() { stop(); }
    ChildServer(const ChildServer &) = delete;
    ChildServer &operator=(const ChildServer &) = delete;

    // Runs argv (the program looked up in PATH) and waits until 127.0.0.1:port accepts
    // connections. False, with a test failure, when the program exits or never listens.
    bool start(const std::vector<std::string> &argv, int port) {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (!wait_until([&] { return listening(port) || exited(); },
                        argv[0] + " to listen on port " + std::to_string(port)))
            return false;
        if (exited()) {
            ADD_FAILURE() << argv[0] << " exited before it listened on port " << port;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    bool exited() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }

    pid_t pid_ = -1;
};

// ---- socket pairs -------------------------------------------------------------------------------

// Writes all of `text` to fd; false when the peer stops taking it.
inline bool send_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads fd until the other end closes.
inline std::string receive_until_closed(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// What has arrived on fd, without waiting for more.
inline std::string receive_available(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// Both ends of a connected local stream socket. The code under test gets one end (`take()`, mostly
// into a Socket, which then closes it); the test talks through the other, `peer()`. The ends the
// pair still holds are closed on destruction.
class SocketPair {
public:
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    ~SocketPair() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    SocketPair(SocketPair &&other) noexcept { std::swap(fds_, other.fds_); }
    SocketPair &operator=(SocketPair &&other) noexcept {
        std::swap(fds_, other.fds_);
        return *this;
    }

    // Hands the code's end over; the pair no longer closes it.
    int take() { return std::exchange(fds_[0], -1); }
    // The code's end while the pair still holds it (for socket options).
    int end() const { return fds_[0]; }
    int peer() const { return fds_[1]; }
    // Hands the test's end over (to a thread that closes it itself).
    int take_peer() { return std::exchange(fds_[1], -1); }
    // The code's end then reads the end of the stream (or fails to write).
    void close_peer() {
        if (fds_[1] >= 0)
            close(take_peer());
    }

    // Writes from the test's end; it waits in the socket for the code to read.
    void send(const std::string &text) { EXPECT_TRUE(send_all(fds_[1], text)) << "the pair took only part"; }
    std::string receive_available() const { return ::receive_available(fds_[1]); }
    std::string receive_until_closed() const { return ::receive_until_closed(fds_[1]); }

private:
    int fds_[2] = {-1, -1};
};
