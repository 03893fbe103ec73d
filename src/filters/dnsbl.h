// The DNS blacklist ("dnsbl"): a request whose domain is listed in a DNS-based block list is
// answered with a block page. The domain (the host's last two labels) is looked up as a name under
// the list's zone; an answer address the administrator declared to mean "listed" blocks it.
//
// Answers come through the process's DNS cache, so a listed domain costs one resolver query per
// 360 seconds. That cache keeps no failures, and nearly every domain is not listed (the list's
// server says so with "no such name"): those are remembered here for as long, so that a request
// does not wait for a query each time, nor for the resolver's timeout while the list's server is
// down. Whatever goes wrong with the list (no answer, a dead server) lets the request through.
#pragma once

#include "config/section.h"
#include "config/values.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

class Filebuf;
struct CONNECTION_T;

// What one update() publishes; never changed once published.
struct DnsblRules {
    bool enabled = false;
    std::string templ;   // empty: "blocked"
    std::string zone;    // empty: nothing is checked
    IpRangeList listed;  // answers that mean "listed"; empty: nothing is checked
    // enabled, with a zone and addresses: requests are checked.
    bool active() const { return enabled && !zone.empty() && !listed.empty(); }
};

// Names that gave no address, each for DNS_CACHE_AGE seconds from when it failed; at most
// DNSBL_UNLISTED_MAX of them (when full, the expired ones go, and if none has, all of them: a burst of
// new names costs queries again, never memory). Any thread; one short lock per call.
constexpr std::size_t DNSBL_UNLISTED_MAX = 65536;
class DnsblUnlisted {
public:
    bool has(const std::string &name, std::time_t now);
    void add(const std::string &name, std::time_t now);
    std::size_t size();

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::time_t> failed_; // name -> when it failed
};

// The domain a host is looked up under: its last two labels, trailing dots dropped; a host of at
// most two labels as it is.
std::string_view dnsbl_domain(std::string_view host);

class DnsblSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration and registers dnsbl_reqcheck.
    DnsblSection();
    // Types the global fields (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const DnsblRules> rules_get();

    // For a request with a host whose domain the list names: sends the block page (status 200),
    // marks the record (TCP_DENIED, 403, filter "DNSBL") without writing it and returns true. No
    // lock is held while the name is resolved.
    bool check_and_block(CONNECTION_T *connection);

private:
    std::shared_ptr<const DnsblRules> rules_; // replaced by update(), copied under the read lock
    DnsblUnlisted unlisted_;                  // names under the zone (a new zone asks anew)
    // rules_->active(), readable without the lock: a list that is off (as shipped) costs a request
    // one load.
    std::atomic<bool> active_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern DnsblSection *dnsbl_section;

// The request check processor (processor_kind::reqcheck); interface requests are exempt. Returns 1
// when it blocked the request, else 0.
int dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *body);
