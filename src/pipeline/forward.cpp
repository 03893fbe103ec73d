/*
 * Decides per request whether it goes through an upstream proxy, and answers ICP queries from
 * peers. update() turns the section's fields into an immutable ForwardRules snapshot and publishes
 * it through a shared pointer, so each selection works on one consistent copy while a newer one
 * may replace it. forward_do() filters the snapshot's entries into candidates, and proxy_select()
 * ranks them by a CARP hash of the URL or by ICP replies, breaking ties at random. Threads share
 * only the snapshot's atomic failure times, which record a peer that did not answer ICP and hold
 * it back for 30 seconds. icp_thread() runs apart from this and answers cache queries, but only
 * from addresses of enabled ICP entries.
 */
#include "pipeline/forward.h"

#include "cache/cache.h"
#include "config/profilematch.h"
#include "http/header.h"
#include "http/icp.h"
#include "http/url.h"
#include "net/descriptors.h"
#include "net/dns.h"
#include "pipeline/carp.h"
#include "pipeline/general.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/settings.h"
#include "session/record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <strings.h>

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout ForwardSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "carp", FIELD_BOOL},
    {2, "carp_modulus", FIELD_UINT},
};

// update() reads these fields by position (f[0] to f[13]), so this order and those indexes must
// change together.
const FieldLayout ForwardSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "comment", FIELD_STRING},
    {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST},
    {4, "host", FIELD_STRING},
    {5, "user", FIELD_STRING},
    {6, "password", FIELD_STRING},
    {7, "domain", FIELD_STRING},
    {8, "port", FIELD_INT},
    {9, "icp_mode", FIELD_STRING_SELECT_ONE},
    {10, "icp_port", FIELD_INT},
    {11, "type", FIELD_STRING_SELECT_ONE},
    {12, "protocols", FIELD_STRING_SELECT_MANY},
    {13, "pass_credentials", FIELD_BOOL},
};

std::span<const FieldLayout> ForwardSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> ForwardSection::entry_layout() {
    return ENTRY;
}

ForwardSection *forward_section = nullptr;

// Starting with an empty snapshot means rules_get() returns a usable object even before the first
// update().
ForwardSection::ForwardSection() : Section("forward", LOCK_RW), rules_(std::make_shared<const ForwardRules>()) {
    layout_require(GLOBALS, ENTRY);
}

// Builds a whole new snapshot and swaps it in. A selection that already holds the old pointer
// finishes on the old entries. The index follows item order and is the slot of the entry in
// failed_at.
void ForwardSection::update() {
    auto rules = std::make_shared<ForwardRules>();
    rules->enabled = globals[0].value != 0;
    rules->carp = globals[1].value != 0;
    rules->carp_modulus = static_cast<unsigned>(globals[2].uvalue);
    int index = 0;
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        Forward e;
        e.index = index++;
        entry_head_read(e, f);
        e.host = f[4].text;
        e.user = f[5].text;
        e.password = f[6].text;
        e.domain = f[7].text;
        e.port = f[8].value;
        e.icp_mode = f[9].value;
        e.icp_port = f[10].value;
        e.type = f[11].value;
        e.protocols = f[12].value;
        e.pass_credentials = f[13].value != 0;
        rules->entries.push_back(std::move(e));
    }
    // A rebuilt entry starts without a failure.
    rules->failed_at.reset(new std::atomic<std::time_t>[rules->entries.size()]());
    // enabled_ is kept apart so that forward_do() can skip the section without taking the lock to
    // read the snapshot.
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const ForwardRules> ForwardSection::rules_get() {
    return atomic_read(&rules_);
}

std::string forward_own_host() {
    if (proxyhost[0])
        return proxyhost;
    return general_section ? general_section->hostname_get() : std::string();
}

// ---- choosing ------------------------------------------------------------------------------------

namespace {

// Request numbers and random picks: one generator per thread, seeded once.
std::mt19937 &random_source() {
    // Being thread-local, the generator needs no lock. Each thread seeds it once from
    // random_device on first use.
    static thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

// Only CONNECT, http and ftp are checked against the entry's protocol bits. Any other scheme, or a
// request without a protocol, is served by every entry.
bool serves(const Forward &e, const HEADER *r) {
    if (r->type == HEADER_TYPE_CONNECT)
        return e.protocols & FORWARD_SERVES_CONNECT;
    if (r->protocol && strcasecmp(r->protocol, "http") == 0)
        return e.protocols & FORWARD_SERVES_HTTP;
    if (r->protocol && strcasecmp(r->protocol, "ftp") == 0)
        return e.protocols & FORWARD_SERVES_FTP;
    return true;
}

} // namespace

// Walks the entries in configured order. Disabled entries, the entry naming this proxy, entries
// that do not serve the scheme and entries whose profiles do not match are all passed over. It
// always returns 0. Only the forward_* fields of the connection tell whether an upstream was
// chosen.
int ForwardSection::forward_do(CONNECTION_T *c) {
    if ((c->bypass & BYPASS_UPSTREAM) || !enabled_.load(std::memory_order_relaxed))
        return 0;
    std::shared_ptr<const ForwardRules> rules = rules_get();
    const HEADER *r = c->request;
    std::string own = forward_own_host();
    static thread_local std::vector<proxy_candidate> candidates;
    candidates.clear();
    for (const Forward &e : rules->entries) {
        if (!e.enabled || (!own.empty() && strcasecmp(e.host.c_str(), own.c_str()) == 0) || !serves(e, r) ||
            !entry_applies(e, c->ldap_profiles, c->profiles))
            continue;
        // The break ends the walk, but candidates collected before this entry still compete below.
        if (e.host.empty())
            break; // the entries after it are not for this request: direct
        // A plain HTTP proxy entry is passed over for HTTPS requests. It is also passed over for
        // revalidations when it takes part in ICP.
        if (e.type == FORWARD_HTTP_PROXY &&
            (((c->flags & CONN_REVALIDATE) && e.icp_mode != FORWARD_ICP_NONE) || (c->flags & CONN_HTTPS)))
            continue;
        proxy_candidate candidate;
        candidate.entry = &e;
        candidates.push_back(candidate);
    }
    // proxy_select() relies on this: it is only called with at least one candidate, so its tie
    // list is never empty.
    if (candidates.empty())
        return 0;
    const Forward *chosen = proxy_select(c, *rules, candidates, own);
    if (!chosen)
        return 0;
    c->forward_type = chosen->type;
    c->forward_host = chosen->host;
    c->forward_user = chosen->user;
    c->forward_password = chosen->password;
    c->forward_domain = chosen->domain;
    c->forward_pass_credentials = chosen->pass_credentials;
    // Example: port -1 on a FORWARD_PROXY_TUNNEL entry gives 443, and on any other type 3128. An
    // explicit port is used as given.
    c->forward_port = chosen->port != -1 ? chosen->port : chosen->type == FORWARD_PROXY_TUNNEL ? 443 : 3128;
    putlog(LOG_FORWARD, "[IP:%s] forwarding to %s:%d", c->client_ip.c_str(), c->forward_host.c_str(),
           c->forward_port);
    return 0;
}

const Forward *ForwardSection::proxy_select(CONNECTION_T *c, const ForwardRules &rules,
                                            std::vector<proxy_candidate> &candidates, const std::string &own) {
    // CONNECT requests are neither hashed nor queried. Their scores come only from the default
    // step below.
    if (c->request->type != HEADER_TYPE_CONNECT) {
        if (rules.carp)
            peer_select_carp(c, rules, candidates);
        else
            peer_select_icp(c, rules, candidates);
    }
    // Without CARP, entries that take no part in ICP score 1. An ICP parent's HIT (100) or MISS
    // (10) and a sibling's HIT (1000) outrank them, while a peer that gave no useful answer scores
    // 0 and loses to them.
    if (!rules.carp)
        for (proxy_candidate &candidate : candidates)
            if (candidate.entry->icp_mode == FORWARD_ICP_NONE)
                candidate.score = 1;
    unsigned best = 0;
    for (const proxy_candidate &candidate : candidates)
        best = std::max(best, candidate.score);
    // Under CARP, this proxy counts as a member too. If its own hash is at least as high as the
    // best peer's, the request stays here (ties go to this proxy), and a request sent on is
    // flagged as a CARP peer request.
    if (rules.carp) {
        const char *url = c->request->url ? c->request->url : "";
        if (carp_hash(url, own.c_str(), rules.carp_modulus) >= best)
            return nullptr; // this proxy is the URL's member
        c->flags |= CONN_CARP_PEER;
    } else if (best == 0) {
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_FORWARD, "[IP:%s] forwarding: highest peer priority: %u", c->client_ip.c_str(), best);
    static thread_local std::vector<const proxy_candidate *> top;
    top.clear();
    for (const proxy_candidate &candidate : candidates)
        if (candidate.score == best)
            top.push_back(&candidate);
    // Picks evenly among the candidates that share the top score. Example: scores 100, 100 and 10
    // give two tied entries, each taken about half the time.
    const proxy_candidate *pick = top[random_source()() % top.size()];
    const Forward *e = pick->entry;
    // The peer code goes to the access log. Under CARP it is always CARP. A parent records a hit
    // or a first-parent miss according to its reply. A sibling is only ever chosen on a hit, so it
    // records a sibling hit.
    int code = peer_code::DEFAULT_PARENT;
    if (rules.carp)
        code = peer_code::CARP;
    else if (e->icp_mode == FORWARD_ICP_PARENT)
        code = pick->reply == ICP_OP_HIT ? peer_code::PARENT_HIT : peer_code::FIRST_PARENT_MISS;
    else if (e->icp_mode == FORWARD_ICP_SIBLING)
        code = peer_code::SIBLING_HIT;
    c->log.set_peercode(code);
    return e;
}

// Each candidate's score is the hash of the URL with its host as member name. The highest hash
// wins, which is the same test proxy_select() applies to this proxy's own name.
void ForwardSection::peer_select_carp(CONNECTION_T *c, const ForwardRules &rules,
                                      std::vector<proxy_candidate> &candidates) {
    const char *url = c->request->url ? c->request->url : "";
    for (proxy_candidate &candidate : candidates)
        candidate.score = carp_hash(url, candidate.entry->host.c_str(), rules.carp_modulus);
}

namespace {

// The URL an ICP query names: without the port when it is the scheme's default.
std::string icp_query_url(const HEADER *r) {
    if (static_cast<int>(r->port) == protocol_port(r->protocol))
        return std::string(r->protocol ? r->protocol : "") + "://" + (r->host ? r->host : "") + (r->file ? r->file : "");
    return r->url ? r->url : "";
}

// Takes the first IPv4 address of the lookup, 4 bytes in network order, and frees the lookup
// result before returning.
bool peer_address(const std::string &host, std::uint32_t *address) {
    HOSTENT *entry = net_dns(host.c_str());
    if (!entry)
        return false;
    std::memcpy(address, entry->addr, 4);
    hostent_free(entry);
    return true;
}

int elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

} // namespace

// Sends one UDP query to each ICP candidate over a single socket. Replies are then collected until
// all have come or the cache section's ICP timeout (in milliseconds) runs out. A reply counts only
// if its request number, source address and source port all match what was sent. Peers left
// unanswered are stamped in failed_at.
void ForwardSection::peer_select_icp(CONNECTION_T *c, const ForwardRules &rules,
                                     std::vector<proxy_candidate> &candidates) {
    const char *ip = c->client_ip.c_str();
    std::time_t now = std::time(nullptr);
    // One packet for every peer, only the request number changing: it is large, kept per thread.
    static thread_local std::unique_ptr<icp_packet> query(new icp_packet);
    struct in_addr sender{}, requester{};
    inet_pton(AF_INET, c->interface_ip.c_str(), &sender);
    inet_pton(AF_INET, c->client_ip.c_str(), &requester);
    if (!icp_query_build(query.get(), 0, sender, requester, icp_query_url(c->request).c_str()))
        return;
    int fd = -1;
    int outstanding = 0;
    for (proxy_candidate &candidate : candidates) {
        const Forward *e = candidate.entry;
        if (e->icp_mode == FORWARD_ICP_NONE)
            continue;
        std::atomic<std::time_t> &failed = rules.failed_at[e->index];
        std::time_t when = failed.load(std::memory_order_relaxed);
        // A 30-second hold. Example: a failure stamped at t=100 is skipped at t=120. At t=130 the
        // stamp is cleared and the peer is asked again.
        if (when && now - when < 30)
            continue; // silent a moment ago: scores 0 until its time is up
        if (when)
            failed.store(0, std::memory_order_relaxed);
        candidate.reply = 255;
        // The socket is opened only once some peer is actually to be asked. If opening fails, the
        // remaining peers are not queried and keep score 0.
        if (fd < 0 && (fd = s_socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) < 0)
            break;
        std::uint32_t address = 0;
        // A peer without an address or with an out-of-range ICP port is never sent a query. Its
        // sent.port stays 0, so the final pass neither scores it nor stamps it as failed.
        if (!peer_address(e->host, &address) || e->icp_port < 1 || e->icp_port > 65535) {
            putlog(LOG_ERROR | LOG_ICP, "[IP:%s] no ICP peer address for %s", ip, e->host.c_str());
            continue;
        }
        struct sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        to.sin_port = htons(static_cast<std::uint16_t>(e->icp_port));
        // A fresh random number per query lets a reply be matched to its query. Because sent.port
        // is set before sending, a failed send is stamped as no answer in the final pass.
        candidate.number = static_cast<std::uint32_t>(random_source()());
        candidate.sent.address = address;
        candidate.sent.port = to.sin_port;
        query->number = candidate.number;
        if (icp_packet_send(fd, &to, query.get()) < 0)
            continue;
        outstanding++;
    }
    if (fd >= 0) {
        static thread_local std::unique_ptr<icp_packet> reply(new icp_packet);
        // With no cache section the budget is 0, so no reply is waited for and every asked peer
        // counts as silent.
        int budget = cache_section ? cache_section->icptimeout_get() : 0;
        auto start = std::chrono::steady_clock::now();
        while (outstanding > 0) {
            // The remaining time is recomputed on each pass, so interruptions and unmatched
            // packets never stretch the total wait past the budget.
            int left = budget - elapsed_ms(start);
            if (left <= 0)
                break;
            struct pollfd p{fd, POLLIN, 0};
            int n = poll(&p, 1, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            struct sockaddr_in from{};
            if (icp_packet_receive(fd, &from, reply.get()) < 0) {
                putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", ip);
                continue;
            }
            char from_text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
            putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", ip, from_text, ntohs(from.sin_port),
                   icp_opcode_name(reply->opcode));
            proxy_candidate *asked = nullptr;
            // Requiring reply == 255 means a duplicate reply cannot lower the outstanding count a
            // second time.
            for (proxy_candidate &candidate : candidates)
                if (candidate.entry->icp_mode != FORWARD_ICP_NONE && candidate.reply == 255 &&
                    candidate.number == reply->number && candidate.sent.address == from.sin_addr.s_addr &&
                    candidate.sent.port == from.sin_port)
                    asked = &candidate;
            if (!asked) {
                putlog(LOG_ERROR | LOG_ICP, "[IP:%s] received unknown ICP response number", ip);
                continue;
            }
            asked->reply = reply->opcode;
            outstanding--;
        }
        ::close(fd);
    }
    for (proxy_candidate &candidate : candidates) {
        const Forward *e = candidate.entry;
        // Skips entries that were never asked (on hold, or without an address), leaving their
        // score at 0.
        if (e->icp_mode == FORWARD_ICP_NONE || candidate.sent.port == 0)
            continue;
        if (candidate.reply == 255) {
            putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] no ICP response received from %s", ip, e->host.c_str());
            rules.failed_at[e->index].store(std::time(nullptr), std::memory_order_relaxed);
            continue;
        }
        // A parent scores 100 for HIT and 10 for MISS. A sibling scores only on HIT, at 1000. Any
        // other opcode scores 0.
        if (e->icp_mode == FORWARD_ICP_PARENT)
            candidate.score = candidate.reply == ICP_OP_HIT ? 100 : candidate.reply == ICP_OP_MISS ? 10 : 0;
        else
            candidate.score = candidate.reply == ICP_OP_HIT ? 1000 : 0;
    }
}

// Looks up each enabled ICP entry's host on every call, so a peer whose DNS name now resolves
// elsewhere stops matching.
bool ForwardSection::icp_peer(std::uint32_t address) {
    std::shared_ptr<const ForwardRules> rules = rules_get();
    for (const Forward &e : rules->entries) {
        std::uint32_t peer = 0;
        if (e.enabled && e.icp_mode != FORWARD_ICP_NONE && !e.host.empty() && peer_address(e.host, &peer) &&
            peer == address)
            return true;
    }
    return false;
}

// ---- the ICP service -----------------------------------------------------------------------------

namespace {

bool icp_cached(const std::string &url) {
    return cache_section && cache_section->exists(url);
}

} // namespace

// Runs for the life of the process on a blocking socket. It ends at once only when the ICP port is
// out of range or the socket cannot be bound.
void *icp_thread(void *) {
    int port = cache_section ? cache_section->icpport_get() : 0;
    if (port <= 0 || port > 65535)
        return nullptr;
    int fd = s_socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);
    std::unique_ptr<icp_packet> query(new icp_packet), reply(new icp_packet);
    for (;;) {
        struct pollfd p{fd, POLLIN, 0};
        // A failed or interrupted poll simply waits again. The loop never leaves.
        if (poll(&p, 1, -1) <= 0)
            continue;
        struct sockaddr_in from{};
        if (icp_packet_receive(fd, &from, query.get()) < 0)
            continue;
        if (!forward_section || !forward_section->icp_peer(from.sin_addr.s_addr)) {
            char from_text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
            putlog(LOG_WARNING | LOG_ICP, "ICP query from %s:%d, not a peer: dropped", from_text, ntohs(from.sin_port));
            continue;
        }
        // icp_answer() builds the reply and consults icp_cached() for the queried URL. A reply
        // goes out only when it reports something to send.
        if (icp_answer(query.get(), reply.get(), icp_cached) > 0)
            icp_packet_send(fd, &from, reply.get());
    }
    return nullptr;
}
