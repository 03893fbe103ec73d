/*
 * Implements the DNS blacklist check. update() types the globals into a fresh DnsblRules and
 * publishes it, together with the active_ flag. check_and_block, reached through dnsbl_reqcheck,
 * turns the request's host into a name under the zone and skips names remembered as unlisted. It
 * resolves the rest and blocks when the answer address falls in the listed ranges. Names that
 * resolve to nothing go into unlisted_, which every thread shares behind its own mutex.
 */
#include "filters/dnsbl.h"

#include "http/header.h"
#include "net/dns.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/profiles.h"
#include "pipeline/registry.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>

const FieldLayout DnsblSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "template", FIELD_STRING},
    {2, "zone", FIELD_STRING},
    {3, "addresses", FIELD_IP_RANGE_LIST},
};

std::span<const FieldLayout> DnsblSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> DnsblSection::entry_layout() {
    return {};
}

DnsblSection *dnsbl_section = nullptr;

bool DnsblUnlisted::has(const std::string &name, std::time_t now) {
    std::lock_guard guard(lock_);
    auto found = failed_.find(name);
    if (found == failed_.end())
        return false;
    // An entry counts only while it is younger than DNS_CACHE_AGE and not stamped in the future (a
    // clock set back); otherwise it is erased here and the name is asked anew.
    if (now - found->second < static_cast<std::time_t>(DNS_CACHE_AGE) && now >= found->second)
        return true;
    failed_.erase(found);
    return false;
}

void DnsblUnlisted::add(const std::string &name, std::time_t now) {
    std::lock_guard guard(lock_);
    // On a full map, expired and future-stamped entries go first; if every entry is still fresh
    // the whole map is cleared, so the size never passes DNSBL_UNLISTED_MAX.
    if (failed_.size() >= DNSBL_UNLISTED_MAX) {
        std::erase_if(failed_, [now](const auto &entry) {
            return now - entry.second >= static_cast<std::time_t>(DNS_CACHE_AGE) || now < entry.second;
        });
        if (failed_.size() >= DNSBL_UNLISTED_MAX)
            failed_.clear();
    }
    failed_[name] = now;
}

std::size_t DnsblUnlisted::size() {
    std::lock_guard guard(lock_);
    return failed_.size();
}

std::string_view dnsbl_domain(std::string_view host) {
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    std::size_t last = host.rfind('.');
    if (last == std::string_view::npos || last == 0)
        return host;
    std::size_t second = host.rfind('.', last - 1);
    return second == std::string_view::npos ? host : host.substr(second + 1);
}

// Starting from an empty DnsblRules keeps rules_get from returning null before the first update().
DnsblSection::DnsblSection() : Section("dnsbl", LOCK_RW), rules_(std::make_shared<const DnsblRules>()) {
    layout_require(GLOBALS, {});
    processors.Add(dnsbl_reqcheck, processor_kind::reqcheck);
}

void DnsblSection::update() {
    auto rules = std::make_shared<DnsblRules>();
    rules->enabled = globals[0].value != 0;
    rules->templ = globals[1].text;
    rules->zone = globals[2].text;
    // Leading dots go so that joining domain, "." and zone never yields "..".
    while (!rules->zone.empty() && rules->zone.front() == '.')
        rules->zone.erase(0, 1);
    rules->listed = globals[3].ips;
    // The flag is only a shortcut read without the lock; it may lag this assignment, so
    // check_and_block tests active() again on the copy it gets.
    active_.store(rules->active(), std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const DnsblRules> DnsblSection::rules_get() {
    return atomic_read(&rules_);
}

bool DnsblSection::check_and_block(CONNECTION_T *c) {
    const HEADER *r = c->request;
    if (!active_.load(std::memory_order_relaxed) || (c->bypass & BYPASS_DNSBL) || !r || !r->host || !r->host[0])
        return false;
    std::shared_ptr<const DnsblRules> rules = rules_get();
    if (!rules->active())
        return false;
    std::string_view domain = dnsbl_domain(r->host);
    if (domain.empty())
        return false;
    std::string name;
    name.reserve(domain.size() + 1 + rules->zone.size());
    name.append(domain).append(1, '.').append(rules->zone);
    // Lower case, as the DNS cache keys its names: "Example.com" is the same entry.
    for (char &ch : name)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::time_t now = std::time(nullptr);
    if (unlisted_.has(name, now))
        return false;
    // The rules are a held copy, so this blocking lookup runs without any section lock.
    HOSTENT *answer = net_dns(name.c_str());
    if (!answer) {
        unlisted_.add(name, now);
        return false;
    }
    char address[INET_ADDRSTRLEN];
    // The address is formatted as dotted IPv4 text, the form the listed ranges are matched
    // against; the answer is freed at once because only the text is used after this.
    const char *text = inet_ntop(AF_INET, answer->addr, address, sizeof address);
    hostent_free(answer);
    if (!text)
        return false;
    bool listed = false;
    // A ConfigError from the range match counts as not listed, so a problem with the list lets the
    // request through.
    try {
        listed = rules->listed.has(std::string_view(address));
    } catch (const ConfigError &) {
        listed = false;
    }
    if (!listed)
        return false;

    c->variables["DNSBL_IP"] = address;
    // An empty template falls back to the "blocked" page; the answer address is passed along with
    // it.
    answer_block(c, {rules->templ.empty() ? "blocked" : rules->templ.c_str(), "The domain is blacklisted.",
                     "DNS BlackList", nullptr, "DNSBL", address});
    putlog(LOG_DNSBL, "domain %s is blacklisted", r->host);
    return true;
}

int dnsbl_reqcheck(CONNECTION_T *c, Filebuf *) {
    // Interface requests, and calls before the section exists, always pass with 0.
    if (!dnsbl_section || (c->flags & CONN_INTERFACE))
        return 0;
    return dnsbl_section->check_and_block(c) ? 1 : 0;
}
