// The DNS blacklist ("dnsbl"): a request whose domain is listed in a DNS-based block list is
// answered with a block page. The domain (the host's last two labels) is looked up as a name under
// the list's zone; an answer address the administrator declared to mean "listed" blocks it.
//
// Answers come through the process's DNS cache, so a listed domain costs one resolver query per
// 360 seconds. Whatever goes wrong with the list (no answer, a dead server) lets the request through.
#pragma once

#include "config/section.h"
#include "config/values.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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
    // rules_->active(), readable without the lock: a list that is off (as shipped) costs a request
    // one load.
    std::atomic<bool> active_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern DnsblSection *dnsbl_section;

// The request check processor (processor_kind::reqcheck); interface requests are exempt. Returns 1
// when it blocked the request, else 0.
int dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *body);
