// The client end of a connection record for tests that check what a stage answered.
#pragma once

#include "net/socket.h"
#include "pipeline/connection.h"
#include "test_support.h"

#include <string>

// Gives `c` a client socket whose other end the test holds.
class Client {
public:
    explicit Client(CONNECTION_T *c) : c_(c) { c_->client_socket = new Socket(pair_.take()); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    // Writes what the client sends (it waits in the socket for the connection's end to read).
    void send(const std::string &text) { pair_.send(text); }
    // Closes the connection's end and returns everything it sent.
    std::string received() {
        delete c_->client_socket;
        c_->client_socket = nullptr;
        return pair_.receive_until_closed();
    }

private:
    CONNECTION_T *c_;
    SocketPair pair_;
};
