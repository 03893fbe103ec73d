// ICP datagrams from peers: the receive's checks, the responder's answer and a reply's URL.
#include "http/icp.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace {

bool exists(const std::string &url) {
    return url.size() % 2 == 0;
}

// Both ends of a datagram socket pair, made once: each input travels through it as one datagram.
int *pair() {
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
        __builtin_trap();
    return fds;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > ICP_PACKET_MAX)
        return 0;
    int *fds = pair();
    static auto packet = std::make_unique<icp_packet>();
    static auto reply = std::make_unique<icp_packet>();
    if (send(fds[1], data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    if (icp_packet_receive(fds[0], nullptr, packet.get()) > 0) {
        icp_reply_url(packet.get());
        if (icp_answer(packet.get(), reply.get(), exists) > 0)
            icp_reply_url(reply.get());
    }
    // The same bytes as the URL of a query of ours, answered by our own responder.
    std::string url(reinterpret_cast<const char *>(data), size);
    struct in_addr any {};
    if (icp_query_build(packet.get(), 1, any, any, url.c_str())) {
        packet->received = packet->length;
        icp_answer(packet.get(), reply.get(), exists);
    }
    return 0;
}
