// Owning pointers to the objects the connection record holds (sockets, the buffered request body,
// the HTML parse of a response). This folder may not include net's or http's headers, so the
// deleters are only declared here and defined beside their types in src/net/ and src/http/: a
// record holding these pointers is built, moved and destroyed without the complete types, and
// nothing frees them by hand.
#pragma once

#include <memory>

class Filebuf;
class HTMLStream;
class Socket;

struct SocketDeleter {
    void operator()(Socket *socket) const noexcept;
};
struct FilebufDeleter {
    void operator()(Filebuf *buffer) const noexcept;
};
struct HTMLStreamDeleter {
    void operator()(HTMLStream *stream) const noexcept;
};

using SocketPtr = std::unique_ptr<Socket, SocketDeleter>;
using FilebufPtr = std::unique_ptr<Filebuf, FilebufDeleter>;
using HTMLStreamPtr = std::unique_ptr<HTMLStream, HTMLStreamDeleter>;
