// Owning pointers to the net objects the connection record holds (sockets, the buffered request
// body). This folder may not include net's headers, so the deleters are only declared here and
// defined beside their types in src/net/: a record holding these pointers is built, moved and
// destroyed without the complete types, and nothing frees them by hand.
#pragma once

#include <memory>

class Filebuf;
class Socket;

struct SocketDeleter {
    void operator()(Socket *socket) const noexcept;
};
struct FilebufDeleter {
    void operator()(Filebuf *buffer) const noexcept;
};

using SocketPtr = std::unique_ptr<Socket, SocketDeleter>;
using FilebufPtr = std::unique_ptr<Filebuf, FilebufDeleter>;
