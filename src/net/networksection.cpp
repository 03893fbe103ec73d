/*
 * Reads the "network" configuration section into typed lists of listening entries and outgoing
 * interfaces, and answers the start-up and per-request questions about them. update() rebuilds
 * both lists from the first two subsections by the field indices laid out in LISTEN and INTERFACE.
 * The getters copy or pick under the read lock, so callers never hold it while they use the
 * result.
 */
#include "net/networksection.h"

#include "config/profilematch.h"
#include "runtime/log.h"
#include "net/listeners.h"
#include "runtime/assert.h"
#include "session/record.h"

#include <arpa/inet.h>

static constexpr const char kModule[] = "src/network";

// The numbers are the field indices that update() and cafile_get read: f[2] of a listening item is
// its port, f[4] of an interface item its address.
const FieldLayout NetworkSection::GLOBALS[] = {{0, "cafile", FIELD_STRING}};
const FieldLayout NetworkSection::LISTEN[] = {
    {0, "enabled", FIELD_BOOL}, {1, "comment", FIELD_STRING}, {2, "port", FIELD_INT}, {3, "address", FIELD_STRING}};
const FieldLayout NetworkSection::INTERFACE[] = {{0, "enabled", FIELD_BOOL},
                                                 {1, "comment", FIELD_STRING},
                                                 {2, "ldapprofiles", FIELD_STRING_LIST},
                                                 {3, "profiles", FIELD_STRING_LIST},
                                                 {4, "address", FIELD_STRING}};

std::span<const FieldLayout> NetworkSection::globals_layout() { return GLOBALS; }
std::span<const FieldLayout> NetworkSection::entry_layout() { return LISTEN; }

NetworkSection *network_section = nullptr;

NetworkSection::NetworkSection() : Section("network", LOCK_RW) {
    layout_require(GLOBALS, LISTEN);
    std::vector<std::string> mismatches;
    // update() reads subsections[0] and subsections[1] without checking, so fewer than two is
    // fatal at construction.
    if (subsections.size() < 2)
        mismatches.push_back("there is no subsection for the outgoing interfaces");
    for (const std::string &m : mismatches)
        putlog(LOG_ERROR, "section.xml, section network: %s", m.c_str());
    if (!mismatches.empty())
        fatal_assertion(kModule, __LINE__, "NetworkSection");
}

void NetworkSection::update() {
    listens_.clear();
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        // Any non-zero enabled value counts as on.
        listens_.push_back({f[0].value != 0, f[1].text, f[2].value, f[3].text});
    }
    interfaces_.clear();
    for (const Item &item : subsections[1].items) {
        const FieldVector &f = item.fields;
        interfaces_.push_back(
            {f[0].value != 0, f[1].text, profile_ldap_list(f[2].strings), f[3].strings, f[4].text});
    }
}

std::vector<Listen> NetworkSection::listens_get() {
    read_lock();
    std::vector<Listen> copy = listens_;
    unlock();
    return copy;
}

int NetworkSection::check() {
    // The entries are copied first so the read lock is not held while net_listen binds; a failed
    // net_listen is recorded there and simply not counted.
    std::vector<Listen> wanted = listens_get();
    int opened = 0;
    for (const Listen &l : wanted)
        if (l.enabled && l.port != -1 && net_listen(l.port, l.address.c_str()) >= 0)
            opened++;
    return opened;
}

struct in_addr NetworkSection::interface_select(const CONNECTION_T *c) {
    struct in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    std::string chosen;
    read_lock();
    for (const Interface &i : interfaces_)
        if (entry_applies(i, c->ldap_profiles, c->profiles)) {
            chosen = i.address;
            break;
        }
    unlock();
    // No match, or an address that does not parse as IPv4, gives INADDR_ANY; the log line is
    // written before the parse, so it also appears for an unparsable address.
    if (chosen.empty())
        return any;
    putlog(LOG_NETWORK, "binding outgoing connection to %s", chosen.c_str());
    struct in_addr address{};
    return inet_pton(AF_INET, chosen.c_str(), &address) == 1 ? address : any;
}

std::string NetworkSection::cafile_get() {
    read_lock();
    std::string copy = globals[0].text;
    unlock();
    return copy;
}
