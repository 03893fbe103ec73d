// The "network" section: where the proxy listens, which local address outgoing connections use,
// and the CA file that TLS towards origins trusts besides the system store.
#pragma once

#include "config/section.h"

#include <netinet/in.h>
#include <span>
#include <string>
#include <vector>

struct CONNECTION_T;

struct Listen {
    bool enabled;
    std::string comment;
    int port;            // -1: none
    std::string address; // dotted IPv4, empty for all addresses
};

struct Interface {
    bool enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string address; // local IPv4 address for outgoing connections
};

class NetworkSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout LISTEN[];
    static const FieldLayout INTERFACE[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    NetworkSection();
    void update() override;

    // Opens a listener for every enabled listening entry with a port (start-up only). Returns the
    // number of listeners opened.
    int check();
    // Local address for this request's outgoing connections: the first enabled interface whose
    // profiles match; INADDR_ANY when none does.
    struct in_addr interface_select(const CONNECTION_T *connection);
    // The listening entries (copied under the read lock).
    std::vector<Listen> listens_get();
    // The CA file for TLS towards origins (copied under the read lock); empty for none.
    std::string cafile_get();

private:
    std::vector<Listen> listens_;       // rebuilt by update(), read under the read lock
    std::vector<Interface> interfaces_;
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern NetworkSection *network_section;
