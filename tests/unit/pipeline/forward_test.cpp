/*
 * Tests how ForwardSection picks where a request goes. Each test writes upstream entries into a
 * temporary config file and loads it as the forward section. It then builds a connection record
 * from a request line and a profile list, runs forward_do on it, and reads back the chosen host,
 * port, type, credentials, flags and log peer code. The fixture keeps every parsed request header
 * and frees them all in TearDown, because choose detaches each header from its record before
 * returning it. The global proxyhost names this proxy in the tests that set it, and the CARP test
 * checks the section's choice against carp_hash computed directly.
 */
#include "pipeline/forward.h"
#include "http/header.h"
#include "pipeline/carp.h"
#include "pipeline/connection.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// Field names in the order an upstream entry is written; config_entry gets this list together with
// the values.
const std::vector<std::string> ENTRY_FIELDS = {"enabled", "comment",  "ldapprofiles", "profiles", "host",
                                               "user",    "password", "domain",       "port",     "icp_mode",
                                               "icp_port", "type",    "protocols",    "pass_credentials"};

// An upstream entry: the given fields, the rest as a plain HTTP parent without ICP has them.
std::string upstream(const Fields &given) {
    // Later assignment in the loop below replaces a default, so a test names only the fields it
    // cares about, e.g. {{"host", "two.test"}} keeps port -1 and type http.
    Fields values = {{"enabled", "true"}, {"port", "-1"},          {"icp_mode", "none"}, {"icp_port", "0"},
                     {"type", "http"},    {"protocols", "http,connect"}, {"pass_credentials", "false"}};
    for (const auto &[name, value] : given)
        values[name] = value;
    return config_entry("upstream", ENTRY_FIELDS, values);
}

class ForwardTest : public testing::Test {
protected:
    void SetUp() override {
        // Settings are reset and the shipped schema loaded before every test, so a config loaded
        // by one test does not carry into the next.
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<ForwardSection>();
        // The global forward_section points at the fixture's section until TearDown clears it,
        // before the unique_ptr destroys the section.
        forward_section = section.get();
    }
    void TearDown() override {
        forward_section = nullptr;
        // Headers are freed here and not with each record, since choose sets c->request back to
        // null before returning.
        for (HEADER *h : requests)
            http_header_free(h);
    }
    void load(const std::string &entries, bool carp = false) {
        // carp_modulus is fixed at 0, the same last argument the CARP test passes to carp_hash, so
        // its hashes match the section's.
        std::string globals = std::string("<enabled>true</enabled><carp>") + (carp ? "true" : "false") +
                              "</carp><carp_modulus>0</carp_modulus>";
        // Loading must report exactly one section; ASSERT stops the test if the config does not
        // load.
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_element("forward", globals + entries)), 1);
    }
    // A record for `line` (a request line) with the given profiles, after selection.
    std::unique_ptr<CONNECTION_T> choose(const std::string &line, const char *profiles = "") {
        auto c = std::make_unique<CONNECTION_T>();
        c->client_ip = "127.0.0.1";
        c->interface_ip = "127.0.0.1";
        c->profiles = StringList(profiles, ',');
        // A Host header and the closing blank line are appended so the request line parses as a
        // complete request.
        HEADER *r = http_header_parse_request((line + "\r\nHost: x\r\n\r\n").c_str());
        EXPECT_NE(r, nullptr) << line;
        requests.push_back(r);
        c->request = r;
        section->forward_do(c.get());
        // The record is returned without its header; the header stays alive in requests until
        // TearDown.
        c->request = nullptr;
        return c;
    }
    std::string chosen(const std::string &line, const char *profiles = "") {
        auto c = choose(line, profiles);
        // Anything but direct is formatted as host:port/type with the type as a number, e.g.
        // staff.test on 8080 with type 0 gives "staff.test:8080/0".
        if (c->forward_type == FORWARD_DIRECT)
            return "direct";
        return c->forward_host + ":" + std::to_string(c->forward_port) + "/" + std::to_string(c->forward_type);
    }

    TempDir dir;
    std::unique_ptr<ForwardSection> section;
    std::vector<HEADER *> requests;
};

} // namespace

TEST_F(ForwardTest, EntriesApplyByKindProfilesAndOrder) {
    // proxyhost names this proxy, so the second entry below, whose host is self.test, is passed
    // over.
    std::strcpy(proxyhost, "self.test");
    load(upstream({{"profiles", "direct"}, {"host", ""}}) +                   // empty host: direct, ends the walk
         upstream({{"host", "self.test"}}) +                                  // this proxy: never chosen
         upstream({{"host", "off.test"}, {"enabled", "false"}}) +
         upstream({{"host", "staff.test"}, {"profiles", "staff"}, {"port", "8080"}}) +
         upstream({{"host", "tunnel.test"}, {"type", "tunnel"}, {"protocols", "connect"}, {"profiles", "https"}}));
    struct Case {
        const char *line;
        const char *profiles;
        const char *expected;
    } cases[] = {
        {"GET http://a.test/ HTTP/1.1", "staff", "staff.test:8080/0"},
        {"GET http://a.test/ HTTP/1.1", "staff,direct", "direct"},
        {"GET http://a.test/ HTTP/1.1", "", "direct"},               // no parent serves it
        {"CONNECT a.test:443 HTTP/1.1", "https", "tunnel.test:443/3"}, // port -1 of a tunnel: 443
        {"CONNECT a.test:443 HTTP/1.1", "staff", "staff.test:8080/0"}, // without ICP a tunnel scores 1
        {"GET ftp://a.test/f HTTP/1.1", "staff", "direct"},          // FTP is not among staff.test's kinds
        {"GET gopher://a.test/ HTTP/1.1", "staff", "staff.test:8080/0"}, // other schemes pass
    };
    // Walk for "staff,direct": the first entry matches on "direct" and its empty host ends the
    // walk before staff.test is reached; with no profiles, every entry is skipped or fails its
    // profile list, so the result is direct.
    for (const Case &c : cases)
        EXPECT_EQ(chosen(c.line, c.profiles), c.expected) << c.line << " [" << c.profiles << "]";
}

TEST_F(ForwardTest, ParentsWithoutIcpShareTheRequestsAtRandom) {
    // Two parents without ICP, both on the default port -1; only one.test has credentials.
    load(upstream({{"host", "one.test"}, {"user", "u1"}, {"password", "p1"}}) + upstream({{"host", "two.test"}}));
    std::map<std::string, int> seen;
    // With two parents chosen at random, 200 requests should reach each of them at least once.
    for (int i = 0; i < 200; i++) {
        auto c = choose("GET http://a.test/ HTTP/1.1");
        seen[c->forward_host]++;
        // Port -1 on an http parent becomes 3128 in the chosen record.
        EXPECT_EQ(c->forward_port, 3128);
        // An entry's credentials go with it, never to the other parent.
        EXPECT_EQ(c->forward_user, c->forward_host == "one.test" ? "u1" : "");
        EXPECT_EQ(c->log.peercode(), std::string("DEFAULT_PARENT"));
    }
    EXPECT_GT(seen["one.test"], 0);
    EXPECT_GT(seen["two.test"], 0);
}

TEST_F(ForwardTest, CarpSendsEachUrlToOneMemberAndKeepsOurOwnUrls) {
    std::strcpy(proxyhost, "self.test");
    // The second argument to load turns CARP on for these two members.
    load(upstream({{"host", "one.test"}}) + upstream({{"host", "two.test"}}), true);
    int ours = 0, theirs = 0;
    for (int i = 0; i < 60; i++) {
        std::string url = "http://site" + std::to_string(i) + ".test:80/page";
        // Scores for this proxy and both members, computed with modulus 0 as in the loaded
        // section.
        unsigned self = carp_hash(url.c_str(), "self.test", 0);
        unsigned one = carp_hash(url.c_str(), "one.test", 0), two = carp_hash(url.c_str(), "two.test", 0);
        auto c = choose("GET " + url + " HTTP/1.1");
        // The highest score wins; a tie with this proxy keeps the URL here (>=), and a tie between
        // the two members goes to two.test.
        if (self >= std::max(one, two)) {
            ours++;
            EXPECT_EQ(c->forward_type, FORWARD_DIRECT) << url;
            EXPECT_FALSE(c->flags & CONN_CARP_PEER);
        } else {
            theirs++;
            EXPECT_EQ(c->forward_host, one > two ? "one.test" : "two.test") << url;
            EXPECT_TRUE(c->flags & CONN_CARP_PEER); // not stored here: another member's object
            // Asking again for the same URL must give the same member each time.
            EXPECT_EQ(choose("GET " + url + " HTTP/1.1")->forward_host, c->forward_host);
        }
    }
    EXPECT_GT(ours, 0);
    EXPECT_GT(theirs, 0);
    // A tunnel is never scored: direct.
    EXPECT_EQ(chosen("CONNECT a.test:443 HTTP/1.1"), "direct");
}

TEST_F(ForwardTest, SilentIcpPeersScoreNothingAndRestForThirtySeconds) {
    LogCapture log;
    // Debug, forward and ICP logging are switched on so the message about the missing ICP response
    // reaches the captured log.
    loglevel = LOG_DEBUG | LOG_FORWARD | LOG_ICP;
    // Nobody answers on the discard port of loopback; no cache section: no wait at all.
    load(upstream({{"host", "127.0.0.1"}, {"icp_mode", "sibling"}, {"icp_port", "9"}}) +
         upstream({{"host", "127.0.0.1"}, {"icp_mode", "parent"}, {"icp_port", "9"}}));
    // Neither the sibling nor the parent answers, so no entry scores and the request goes direct.
    EXPECT_EQ(chosen("GET http://a.test/ HTTP/1.1"), "direct");
    EXPECT_NE(log.file_text().find("no ICP response received from 127.0.0.1"), std::string::npos) << log.file_text();
    // The log is cleared so the second check sees only what the second request logged.
    log.clear();
    EXPECT_EQ(chosen("GET http://a.test/ HTTP/1.1"), "direct");
    EXPECT_EQ(log.file_text().find("no ICP response received"), std::string::npos) << log.file_text(); // not asked again
}
