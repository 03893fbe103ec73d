// Upstream proxies ("forward"): whether a request goes straight to its origin or through a parent,
// an HTTP proxy reached through a CONNECT tunnel, or a SOCKS4 or SOCKS5 server. Several parents may
// qualify; they are ranked by the CARP hash of the URL or by ICP queries, ties broken at random.
// This module also answers the ICP queries of our own peers.
#pragma once

#include "config/section.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct CONNECTION_T;

// icp_mode values.
enum : int {
    FORWARD_ICP_NONE = 0,
    FORWARD_ICP_PARENT = 1,
    FORWARD_ICP_SIBLING = 2,
};

// protocols bits: which requests an entry serves.
enum : int {
    FORWARD_SERVES_HTTP = 1,
    FORWARD_SERVES_FTP = 2,
    FORWARD_SERVES_CONNECT = 4,
};

// One upstream, typed once by update().
struct Forward {
    int index = 0;
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string host; // empty: a matching entry sends the request direct
    std::string user;
    std::string password;
    std::string domain;
    int port = -1; // -1: 3128, or 443 for a CONNECT tunnel
    int icp_mode = FORWARD_ICP_NONE;
    int icp_port = 0;
    int type = 0; // FORWARD_HTTP_PROXY .. FORWARD_PROXY_TUNNEL
    int protocols = 0;
    bool pass_credentials = false; // the client's Proxy-Authorization may go to this parent
};

// The entries one update() publishes. The failure times are the only part that changes afterwards:
// selections on many threads record and clear them.
struct ForwardRules {
    bool enabled = false;
    bool carp = false;
    unsigned carp_modulus = 0;
    std::vector<Forward> entries;
    // When each entry's peer last failed to answer an ICP query; 0 for none. Indexed like entries.
    std::unique_ptr<std::atomic<std::time_t>[]> failed_at;
};

// A qualifying entry during one selection.
struct proxy_candidate {
    const Forward *entry = nullptr;
    unsigned score = 0;
    int reply = 255;          // ICP reply opcode; 255 none received
    std::uint32_t number = 0; // request number of the query sent to it
    struct {
        std::uint32_t address = 0; // where the query went (network order), and its port: only a
        std::uint16_t port = 0;    // reply from there counts
    } sent;
};

class ForwardSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    ForwardSection();
    void update() override;

    // The current entries; takes the read lock once. Never null.
    std::shared_ptr<const ForwardRules> rules_get();

    // Chooses the request's upstream: fills forward_type, forward_host, forward_port and the entry's
    // credentials, or leaves the request direct. Returns 0.
    int forward_do(CONNECTION_T *connection);
    // Ranks the candidates and picks one (null: go direct); sets the access log's peer code.
    // `own` is this proxy's own name (forward_own_host), its member name under CARP.
    const Forward *proxy_select(CONNECTION_T *connection, const ForwardRules &rules,
                                std::vector<proxy_candidate> &candidates, const std::string &own);
    void peer_select_carp(CONNECTION_T *connection, const ForwardRules &rules,
                          std::vector<proxy_candidate> &candidates);
    void peer_select_icp(CONNECTION_T *connection, const ForwardRules &rules,
                         std::vector<proxy_candidate> &candidates);

    // Whether the section is on: a parent may then carry schemes this proxy does not speak itself.
    bool forwarding() const { return enabled_.load(std::memory_order_relaxed); }

    // Whether `address` (network order) is one of the enabled ICP peers': only they are answered.
    bool icp_peer(std::uint32_t address);

private:
    std::shared_ptr<const ForwardRules> rules_; // replaced by update(), copied under the read lock
    std::atomic<bool> enabled_{false};
};

// This proxy's own name: the -H option when given, else the general section's host name. The entry
// for it is never chosen, and with CARP it is this proxy's member name.
std::string forward_own_host();

// The ICP service: answers the queries of the forward section's ICP peers on the cache section's
// ICP port. Ends at once when that port is 0.
void *icp_thread(void *);

// The one instance, created at start-up in the fixed order of the sections; null before.
extern ForwardSection *forward_section;
