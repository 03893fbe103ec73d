/*
 * Tests the upstream fetch. protocol_http reads a response the test has already queued on the
 * server socket and relays it to the client end held by Client. It leaves the response's header
 * lines on the connection so that variables_complete can expose them as SERVER[...] variables.
 */
#include "pipeline/upstream.h"

#include "app/sections.h"
#include "http/header.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/templates.h"
#include "runtime/settings.h"
#include "client_support.h"
#include "config_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// protocol_http on a connection whose server end the test holds, with the general section's
// defaults: the server's answer is written before the exchange starts.
class FetchTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        // The schema is loaded before config_load_sections, which must then return 1 for the
        // general section built from "proxy.test".
        ASSERT_TRUE(shipped_schema_load());
        general = std::make_unique<GeneralSection>();
        // The global general_section points into the object the fixture owns, so TearDown clears
        // it before the fixture and its object go away.
        general_section = general.get();
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_general("proxy.test")), 1);
        c = connection_new();
        c->client_ip = "192.0.2.7";
        c->timeout = 5;
        c->request = http_header_parse_request("GET http://o.example/x HTTP/1.1\r\nHost: o.example\r\n\r\n");
        // The connection owns the socket taken from the pair, while answer() writes into the pair
        // from the test side.
        c->server_socket.reset(new Socket(server.take()));
    }
    void TearDown() override {
        general_section = nullptr;
        connection_free(c);
    }
    void answer(const std::string &text) { server.send(text); }

    TempDir dir;
    std::unique_ptr<GeneralSection> general;
    CONNECTION_T *c = nullptr;
    SocketPair server;
};

} // namespace

TEST_F(FetchTest, ResponseHeaderLinesBecomeServerVariables) {
    Client client(c);
    // The whole response, two-byte body included, is queued before protocol_http runs, so the
    // fetch never waits on the test.
    answer("HTTP/1.1 200 OK\r\nX-Origin: Origin/1\r\nServer: test\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(protocol_http(c), 1);
    std::string got = client.received();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    variables_complete(c); // as a page made now would
    // Header names become lowercase keys, so "X-Origin: Origin/1" is stored as SERVER[x-origin].
    EXPECT_EQ(c->variables["SERVER[x-origin]"], "Origin/1");
    EXPECT_EQ(c->variables["SERVER[server]"], "test");
    EXPECT_EQ(c->variables["SERVER[content-length]"], "2");
}
