/*
 * Tests dnsbl_domain, which reduces a host to its last two labels, and DnsblUnlisted, a
 * size-bounded cache of names found unlisted, each kept for DNS_CACHE_AGE seconds.
 */
#include "filters/dnsbl.h"
#include "net/dns.h"

#include <gtest/gtest.h>

// Trailing dots are dropped first; a single label, a lone ".com" and the empty string come back
// unchanged.
TEST(Dnsbl, DomainIsTheLastTwoLabels) {
    const struct {
        const char *host;
        const char *domain;
    } cases[] = {
        {"www.example.com", "example.com"},   {"a.b.c.example.com", "example.com"},
        {"example.com", "example.com"},       {"localhost", "localhost"},
        {"www.example.com.", "example.com"},  {"example.com..", "example.com"},
        {".com", ".com"},                     {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dnsbl_domain(c.host), c.domain) << c.host;
}

TEST(Dnsbl, UnlistedNamesAreRememberedForAWhileAndBounded) {
    DnsblUnlisted unlisted;
    const std::time_t t = 100000;
    unlisted.add("clean.test.bl.test", t);
    // An entry stored at t answers until t plus DNS_CACHE_AGE minus one.
    EXPECT_TRUE(unlisted.has("clean.test.bl.test", t + DNS_CACHE_AGE - 1));
    EXPECT_FALSE(unlisted.has("other.test.bl.test", t));
    EXPECT_FALSE(unlisted.has("clean.test.bl.test", t + DNS_CACHE_AGE)) << "asked again once the answer is old";
    unlisted.add("clean.test.bl.test", t);
    EXPECT_FALSE(unlisted.has("clean.test.bl.test", t - 10)) << "a clock that went back asks again";

    // Full: the expired names make room first, and when none has expired everything goes.
    for (std::size_t i = 0; i < DNSBL_UNLISTED_MAX; i++)
        unlisted.add("n" + std::to_string(i), i < 10 ? t : t + DNS_CACHE_AGE);
    EXPECT_LE(unlisted.size(), DNSBL_UNLISTED_MAX);
    // The cache is full. At this time the ten entries stored at t have expired and the others are
    // one second old, so only those ten make room.
    unlisted.add("one.more", t + DNS_CACHE_AGE + 1);
    EXPECT_TRUE(unlisted.has("one.more", t + DNS_CACHE_AGE + 1));
    EXPECT_GT(unlisted.size(), DNSBL_UNLISTED_MAX - 20) << "only the expired ones went";
    for (std::size_t i = 0; unlisted.size() < DNSBL_UNLISTED_MAX; i++)
        unlisted.add("m" + std::to_string(i), t + DNS_CACHE_AGE + 1);
    // No entry has expired at this time, so the whole cache is emptied and only "last" remains.
    unlisted.add("last", t + DNS_CACHE_AGE + 2);
    EXPECT_EQ(unlisted.size(), 1u);
}
