#include "http/icp.h"

#include "http/url.h"
#include "runtime/log.h"
#include "runtime/mem.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// RFC 2186's version. Squid, the peer most caches speak to, answers a version 3 query and then dies
// of it (5.7): peers get the version they all read.
constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kRequesterSize = 4; // the requester address in front of a query's URL

struct OpcodeName {
    int opcode;
    const char *name;
};
constexpr OpcodeName kOpcodeNames[] = {
    {ICP_OP_INVALID, "ICP_OP_INVALID"}, {ICP_OP_QUERY, "ICP_OP_QUERY"},
    {ICP_OP_HIT, "ICP_OP_HIT"},         {ICP_OP_MISS, "ICP_OP_MISS"},
    {ICP_OP_ERR, "ICP_OP_ERR"},         {ICP_OP_SECHO, "ICP_OP_SECHO"},
    {ICP_OP_DECHO, "ICP_OP_DECHO"},     {ICP_OP_MISS_NOFETCH, "ICP_OP_MISS_NOFETCH"},
    {ICP_OP_DENIED, "ICP_OP_DENIED"},   {ICP_OP_HIT_OBJ, "ICP_OP_HIT_OBJ"},
};

void put16(unsigned char *at, std::uint16_t v) {
    v = htons(v);
    std::memcpy(at, &v, 2);
}
void put32(unsigned char *at, std::uint32_t v) {
    v = htonl(v);
    std::memcpy(at, &v, 4);
}
std::uint16_t get16(const unsigned char *at) {
    std::uint16_t v;
    std::memcpy(&v, at, 2);
    return ntohs(v);
}
std::uint32_t get32(const unsigned char *at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return ntohl(v);
}

// The payload bytes that both arrived and lie within the length field. A packet built here (not
// received) has `received` 0 and counts by its length field alone.
std::size_t payload_size(const icp_packet *p) {
    std::size_t total = p->length;
    if (p->received > 0)
        total = std::min(total, p->received);
    if (total <= ICP_HEADER_SIZE)
        return 0;
    return std::min(total - ICP_HEADER_SIZE, sizeof p->payload);
}

// A reply that carries nothing but its opcode: the answer to a query that cannot be read.
std::size_t answer_invalid(const icp_packet *query, icp_packet *reply) {
    reply->opcode = ICP_OP_INVALID;
    reply->version = kVersion;
    reply->length = ICP_HEADER_SIZE;
    reply->number = query->number;
    reply->options = 0;
    reply->option_data = 0;
    reply->sender = 0;
    reply->received = 0;
    return ICP_HEADER_SIZE;
}

} // namespace

const char *icp_opcode_name(int opcode) {
    for (const OpcodeName &row : kOpcodeNames)
        if (row.opcode == opcode)
            return row.name;
    return "ICP_OP_UNKNOWN";
}

bool icp_query_build(icp_packet *p, std::uint32_t number, struct in_addr sender, struct in_addr requester,
                     const char *url) {
    std::size_t url_len = std::strlen(url);
    // The length field is 16 bits: header, requester address, URL and its NUL must fit it.
    if (url_len > 0xFFFF - ICP_HEADER_SIZE - kRequesterSize - 1)
        return false;
    std::size_t payload_len = kRequesterSize + url_len + 1;
    p->opcode = ICP_OP_QUERY;
    p->version = kVersion;
    p->length = static_cast<std::uint16_t>(ICP_HEADER_SIZE + payload_len);
    p->number = number;
    p->options = 0;
    p->option_data = 0;
    p->sender = sender.s_addr;
    p->received = 0;
    std::memcpy(p->payload, &requester.s_addr, kRequesterSize);
    std::memcpy(p->payload + kRequesterSize, url, url_len + 1);
    // Nothing of an earlier packet in this buffer may travel with the query.
    std::memset(p->payload + payload_len, 0, sizeof p->payload - payload_len);
    return true;
}

long icp_packet_send(int fd, const struct sockaddr_in *to, const icp_packet *p) {
    if (p->length < ICP_HEADER_SIZE)
        return -1;
    unsigned char head[ICP_HEADER_SIZE];
    head[0] = p->opcode;
    head[1] = p->version;
    put16(head + 2, p->length);
    put32(head + 4, p->number);
    put32(head + 8, p->options);
    put32(head + 12, p->option_data);
    std::memcpy(head + 16, &p->sender, 4);
    struct iovec parts[2] = {
        {head, ICP_HEADER_SIZE},
        {const_cast<char *>(p->payload), static_cast<std::size_t>(p->length) - ICP_HEADER_SIZE},
    };
    struct msghdr msg {};
    msg.msg_name = const_cast<struct sockaddr_in *>(to);
    msg.msg_namelen = sizeof *to;
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

long icp_packet_receive(int fd, struct sockaddr_in *from, icp_packet *p) {
    unsigned char head[ICP_HEADER_SIZE];
    struct iovec parts[2] = {{head, ICP_HEADER_SIZE}, {p->payload, sizeof p->payload}};
    struct sockaddr_in ignored {};
    struct msghdr msg {};
    msg.msg_name = from ? from : &ignored;
    msg.msg_namelen = sizeof(struct sockaddr_in);
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    long n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
        return -1;
    p->received = static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < ICP_HEADER_SIZE) {
        putlog(LOG_ICP | LOG_ERROR, "ICP packet too short");
        return -1;
    }
    p->opcode = head[0];
    p->version = head[1];
    p->length = get16(head + 2);
    p->number = get32(head + 4);
    p->options = get32(head + 8);
    p->option_data = get32(head + 12);
    std::memcpy(&p->sender, head + 16, 4);
    if (p->length < ICP_HEADER_SIZE) {
        putlog(LOG_ICP | LOG_ERROR, "ICP packet too short");
        return -1;
    }
    if (p->length > p->received) {
        putlog(LOG_ICP | LOG_ERROR, "ICP packet length %u exceeds the %zu bytes received", p->length,
               p->received);
        return -1;
    }
    return n;
}

std::string icp_reply_url(const icp_packet *reply) {
    std::size_t size = payload_size(reply);
    const void *nul = std::memchr(reply->payload, '\0', size);
    return std::string(reply->payload, nul ? static_cast<const char *>(nul) - reply->payload : size);
}

std::size_t icp_answer(const icp_packet *query, icp_packet *reply, icp_exists_fn exists) {
    if (query->opcode != ICP_OP_QUERY) {
        putlog(LOG_ICP | LOG_ERROR, "unhandled ICP opcode: %s", icp_opcode_name(query->opcode));
        return 0;
    }
    std::size_t size = payload_size(query);
    const char *text = query->payload + kRequesterSize;
    const void *nul = size > kRequesterSize ? std::memchr(text, '\0', size - kRequesterSize) : nullptr;
    if (!nul) {
        putlog(LOG_ICP | LOG_ERROR, "received ICP QUERY with no payload");
        return answer_invalid(query, reply);
    }
    URL *url = url_parse(text);
    if (!url) {
        putlog(LOG_ICP | LOG_ERROR, "received invalid URL in query");
        return answer_invalid(query, reply);
    }
    // The cache's keys carry the port: "http://host/" is stored as "http://host:80/".
    char *key = url_create(url);
    url_free(url);
    bool hit = exists(key);
    putlog(LOG_ICP, hit ? "hit: %s" : "miss: %s", key);
    xfree(key);

    // The URL goes back as the peer sent it: it matches its reply by that text.
    std::size_t url_len = static_cast<const char *>(nul) - text;
    reply->opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
    reply->version = kVersion;
    reply->length = static_cast<std::uint16_t>(ICP_HEADER_SIZE + url_len + 1);
    reply->number = query->number;
    reply->options = 0;
    reply->option_data = 0;
    reply->sender = 0;
    reply->received = 0;
    std::memmove(reply->payload, text, url_len + 1);
    return reply->length;
}
