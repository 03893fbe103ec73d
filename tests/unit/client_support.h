// The client end of a connection record for tests that check what a stage answered.
#pragma once

#include "net/socket.h"
#include "pipeline/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Gives `c` a client socket whose other end the test reads.
class Client {
public:
    explicit Client(CONNECTION_T *c) : c_(c) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        c_->client_socket = new Socket(fds_[0]);
    }
    ~Client() { close(fds_[1]); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    // Writes what the client sends (it waits in the socket for the connection's end to read).
    void send(const std::string &text) {
        EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closes the connection's end and returns everything it sent.
    std::string received() {
        delete c_->client_socket;
        c_->client_socket = nullptr;
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fds_[1], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

private:
    CONNECTION_T *c_;
    int fds_[2];
};
