// ICP packets on real loopback UDP sockets: the bytes a query puts on the wire, what a receive
// accepts of hostile datagrams, and how the responder answers each kind of packet.
#include "http/icp.h"

#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>

namespace {

using namespace std::string_literals;

// A UDP socket on 127.0.0.1, port of the system's choice; closed on destruction.
class Udp {
public:
    Udp() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len), 0);
    }
    ~Udp() { close(fd); }
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;

    void send_to(const Udp &to, const std::string &bytes) const {
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to.address),
                         sizeof to.address),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One datagram, waiting for it (bounded: a missing datagram fails the test, it does not hang).
    std::string receive() const {
        struct timeval wait = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string buf(70000, '\0');
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        EXPECT_GE(n, 0) << "no datagram arrived";
        buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buf;
    }
    // Waits until a datagram is ready, so that a non-blocking receive finds it.
    void wait_readable() const {
        struct pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1) << "no datagram arrived";
    }

    int fd;
    struct sockaddr_in address {};
};

std::string be16(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
std::string be32(std::uint32_t v) {
    return be16(v >> 16) + be16(v & 0xFFFF);
}

// A datagram with the given header fields and payload as raw bytes.
std::string datagram(int opcode, unsigned length, std::uint32_t number, const std::string &payload) {
    return std::string{static_cast<char>(opcode), 2} + be16(length) + be32(number) + std::string(12, '\0') +
           payload;
}

std::string cached_key;
bool in_cache(const std::string &url) {
    return url == cached_key;
}

struct Answer {
    std::size_t size;
    int opcode;
    std::uint32_t number;
    std::string url;
    std::string log;
};

// The responder's answer to `query` as received over loopback, and what it logged.
Answer answer(const std::string &query) {
    LogCapture log;
    Udp peer, responder;
    auto in = std::make_unique<icp_packet>();
    auto out = std::make_unique<icp_packet>();
    peer.send_to(responder, query);
    responder.wait_readable();
    struct sockaddr_in from {};
    long got = icp_packet_receive(responder.fd, &from, in.get());
    EXPECT_EQ(got, static_cast<long>(query.size()));
    EXPECT_EQ(from.sin_port, peer.address.sin_port);
    std::size_t size = icp_answer(in.get(), out.get(), in_cache);
    Answer a{size, -1, 0, "", log.text()};
    if (size == 0)
        return a;
    // The reply travels back: what the peer gets is what it reads.
    EXPECT_EQ(icp_packet_send(responder.fd, &from, out.get()), static_cast<long>(size));
    peer.wait_readable();
    EXPECT_EQ(icp_packet_receive(peer.fd, nullptr, in.get()), static_cast<long>(size));
    a.opcode = in->opcode;
    a.number = in->number;
    a.url = icp_reply_url(in.get());
    return a;
}

} // namespace

TEST(Icp, QueryOnTheWire) {
    Udp from, to;
    auto p = std::make_unique<icp_packet>();
    std::memset(p->payload, 'x', sizeof p->payload); // an earlier, longer packet in the same buffer
    struct in_addr sender {
    }, requester{};
    inet_pton(AF_INET, "192.0.2.1", &sender);
    inet_pton(AF_INET, "198.51.100.7", &requester);
    const std::string url = "http://example.org/a?b=c";
    ASSERT_TRUE(icp_query_build(p.get(), 0x01020304, sender, requester, url.c_str()));
    EXPECT_EQ(p->length, url.size() + 25);
    ASSERT_EQ(icp_packet_send(from.fd, &to.address, p.get()), static_cast<long>(url.size() + 25));
    std::string want = "\x01\x02"s + be16(static_cast<unsigned>(url.size() + 25)) + "\x01\x02\x03\x04"s +
                       std::string(8, '\0') + "\xc0\x00\x02\x01"s + "\xc6\x33\x64\x07"s + url + '\0';
    EXPECT_EQ(to.receive(), want);

    // A URL the 16-bit length field cannot carry is refused.
    std::string huge(70000, 'a');
    EXPECT_FALSE(icp_query_build(p.get(), 1, sender, requester, huge.c_str()));
}

TEST(Icp, ReceiveChecksTheLengthAgainstWhatArrived) {
    struct Case {
        const char *name;
        std::string bytes;
        long want;
        const char *log;
    };
    const std::string url = "http://example.org/\0"s;
    const Case cases[] = {
        {"whole", datagram(ICP_OP_MISS, 20 + url.size(), 7, url), static_cast<long>(20 + url.size()),
         nullptr},
        {"shorter than a header", "\x03\x02\x00\x0a\x00\x00"s, -1, "ICP packet too short"},
        {"length field below a header", datagram(ICP_OP_MISS, 12, 7, url), -1, "ICP packet too short"},
        {"length field beyond the datagram", datagram(ICP_OP_MISS, 200, 7, url), -1, "exceeds"},
        {"largest datagram, length field lying", datagram(ICP_OP_QUERY, 0xFFFF, 7, std::string(65000, 'a')),
         -1, "exceeds"},
        {"largest datagram", datagram(ICP_OP_QUERY, 65507, 7, std::string(65507 - 20, 'a')), 65507, nullptr},
    };
    for (const Case &k : cases) {
        LogCapture log;
        Udp from, to;
        auto p = std::make_unique<icp_packet>();
        from.send_to(to, k.bytes);
        to.wait_readable();
        EXPECT_EQ(icp_packet_receive(to.fd, nullptr, p.get()), k.want) << k.name;
        if (k.log) {
            EXPECT_NE(log.text().find(k.log), std::string::npos) << k.name << ": " << log.text();
        }
        if (k.want > 0) {
            EXPECT_EQ(p->number, 7u) << k.name;
        }
    }
    // Nothing waiting: the receive does not block.
    Udp idle;
    auto p = std::make_unique<icp_packet>();
    EXPECT_EQ(icp_packet_receive(idle.fd, nullptr, p.get()), -1);
}

TEST(Icp, ResponderAnswers) {
    cached_key = "http://cached.example:80/page";
    const std::string requester = "\x7f\x00\x00\x01"s;
    struct Case {
        const char *name;
        std::string query;
        int opcode; // -1: no answer
        std::string url;
        const char *log;
    };
    auto query = [&](const std::string &url) {
        std::string payload = requester + url + '\0';
        return datagram(ICP_OP_QUERY, static_cast<unsigned>(20 + payload.size()), 4242, payload);
    };
    const Case cases[] = {
        // The cache knows the URL with its port; the peer gets its own text back.
        {"hit", query("http://cached.example/page"), ICP_OP_HIT, "http://cached.example/page",
         "hit: http://cached.example:80/page"},
        {"miss", query("http://other.example:8080/"), ICP_OP_MISS, "http://other.example:8080/",
         "miss: http://other.example:8080/"},
        {"URL that does not parse", query("not a url"), ICP_OP_INVALID, "", "received invalid URL in query"},
        {"requester address only", datagram(ICP_OP_QUERY, 24, 4242, requester), ICP_OP_INVALID, "",
         "received ICP QUERY with no payload"},
        {"header only", datagram(ICP_OP_QUERY, 20, 4242, ""), ICP_OP_INVALID, "",
         "received ICP QUERY with no payload"},
        // The NUL lies past the length field: the URL does not end within the message.
        {"no NUL within the length",
         datagram(ICP_OP_QUERY, 20 + 4 + 10, 4242, requester + "http://a.example/\0"s), ICP_OP_INVALID, "",
         "received ICP QUERY with no payload"},
        {"no NUL within the datagram",
         datagram(ICP_OP_QUERY, 20 + 4 + 17, 4242, requester + "http://a.example/"), ICP_OP_INVALID, "",
         "received ICP QUERY with no payload"},
        // Answering these would let two responders bounce packets for ever.
        {"a reply", datagram(ICP_OP_HIT, 20 + 18, 4242, "http://a.example/\0"s), -1, "",
         "unhandled ICP opcode: ICP_OP_HIT"},
        {"an invalid packet", datagram(ICP_OP_INVALID, 20, 4242, ""), -1, "",
         "unhandled ICP opcode: ICP_OP_INVALID"},
        {"an unknown opcode", datagram(99, 20, 4242, ""), -1, "", "unhandled ICP opcode: ICP_OP_UNKNOWN"},
    };
    for (const Case &k : cases) {
        Answer a = answer(k.query);
        EXPECT_NE(a.log.find(k.log), std::string::npos) << k.name << ": " << a.log;
        if (k.opcode < 0) {
            EXPECT_EQ(a.size, 0u) << k.name;
            continue;
        }
        EXPECT_EQ(a.opcode, k.opcode) << k.name;
        EXPECT_EQ(a.number, 4242u) << k.name;
        EXPECT_EQ(a.url, k.url) << k.name;
        EXPECT_EQ(a.size, k.url.empty() ? 20u : 20 + k.url.size() + 1) << k.name;
    }
}
