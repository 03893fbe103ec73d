// The Internet Cache Protocol (RFC 2186) on the wire: the packet, its opcodes, one datagram sent or
// received, the query this proxy asks its peers and the answer it gives theirs.
//
// Everything here reads untrusted datagrams: the length field is checked against the bytes that
// arrived, a URL is looked for within them only, and nothing reads past `received`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>

// The header, and the largest datagram a receive takes.
constexpr std::size_t ICP_HEADER_SIZE = 20;
constexpr std::size_t ICP_PACKET_MAX = 65546;

enum : int {
    ICP_OP_INVALID = 0,
    ICP_OP_QUERY = 1,
    ICP_OP_HIT = 2,
    ICP_OP_MISS = 3,
    ICP_OP_ERR = 4,
    ICP_OP_SECHO = 10,
    ICP_OP_DECHO = 11,
    ICP_OP_MISS_NOFETCH = 21,
    ICP_OP_DENIED = 22,
    ICP_OP_HIT_OBJ = 23,
};

// One message. The numeric fields are in host order here; send and receive convert them.
struct icp_packet {
    std::uint8_t opcode = 0;
    std::uint8_t version = 0;
    std::uint16_t length = 0;       // the whole message, header included
    std::uint32_t number = 0;       // request number
    std::uint32_t options = 0;
    std::uint32_t option_data = 0;
    std::uint32_t sender = 0;       // sender host address, network order as on the wire
    std::size_t received = 0;       // bytes that arrived (receive only)
    // A query: the requester address (4 bytes), the URL and a NUL. A reply: the URL and a NUL.
    char payload[ICP_PACKET_MAX - ICP_HEADER_SIZE];
};

// "ICP_OP_QUERY" and the like; "ICP_OP_UNKNOWN" for anything else.
const char *icp_opcode_name(int opcode);

// Fills a query (opcode 1, version 2, options 0) for `url`: the payload is the requester address
// and the URL with its NUL, zero-filled; the length field is the URL's length plus 25. False when
// the URL does not fit a datagram.
bool icp_query_build(icp_packet *p, std::uint32_t number, struct in_addr sender, struct in_addr requester,
                     const char *url);

// Sends `p->length` bytes; the byte count or -1.
long icp_packet_send(int fd, const struct sockaddr_in *to, const icp_packet *p);
// One non-blocking receive of up to ICP_PACKET_MAX bytes. -1 when nothing could be read, when fewer
// than 20 bytes came or the length field says less than 20 ("ICP packet too short", logged), or
// when the length field claims more than arrived. Otherwise the byte count.
long icp_packet_receive(int fd, struct sockaddr_in *from, icp_packet *p);

// The URL a reply carries (bounded by what was received); empty when there is none.
std::string icp_reply_url(const icp_packet *reply);

// How the responder answers one received packet. A query is answered HIT or MISS for the URL it
// names (rebuilt with its port, looked up with `exists`); a query without a NUL-terminated URL after
// the requester address, or with a URL that does not parse, gets a bare ICP_OP_INVALID header
// (logged). Any other opcode is logged and not answered: two peers would bounce INVALID for ever.
// Returns the reply's length to send, or 0 for no answer.
using icp_exists_fn = bool (*)(const std::string &url);
std::size_t icp_answer(const icp_packet *query, icp_packet *reply, icp_exists_fn exists);
