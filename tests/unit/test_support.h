// Small fixtures shared by the unit tests: files, loopback ports, socket pairs.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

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

// ---- loopback ports -----------------------------------------------------------------------------

// A loopback port nothing listens on right now (the system's choice).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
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
