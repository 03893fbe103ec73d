#include "filters/dnsbl.h"

#include <gtest/gtest.h>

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
