#include "pipeline/upstream.h"

#include "client_support.h"
#include "config/configfile.h"
#include "app/sections.h"
#include "config/xml.h"
#include "http/header.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/templates.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#ifndef KORVANE_SOURCE_DIR
#error "KORVANE_SOURCE_DIR must name the source tree"
#endif

namespace {

// protocol_http on a connection whose server end the test holds, with the general section's
// defaults: the server's answer is written before the exchange starts.
class FetchTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        std::string error;
        ASSERT_TRUE(schema_load_file((std::string(KORVANE_SOURCE_DIR) + "/etc/section.xml").c_str(), &error))
            << error;
        general = std::make_unique<GeneralSection>();
        general_section = general.get();
        write_file(dir.file("c.xml"), "<korvane><general><hostname>proxy.test</hostname><linelength>80"
                                      "</linelength><poolsize>5</poolsize><pooltimeout>9</pooltimeout>"
                                      "</general></korvane>");
        ASSERT_EQ(config_load(1, dir.file("c.xml").c_str()), 1);
        c = connection_new();
        c->client_ip = "192.0.2.7";
        c->timeout = 5;
        c->request = http_header_parse_request("GET http://o.example/x HTTP/1.1\r\nHost: o.example\r\n\r\n");
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server), 0);
        c->server_socket.reset(new Socket(server[0]));
    }
    void TearDown() override {
        general_section = nullptr;
        close(server[1]);
        connection_free(c);
    }
    void answer(const std::string &text) {
        ASSERT_EQ(write(server[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    TempDir dir;
    std::unique_ptr<GeneralSection> general;
    CONNECTION_T *c = nullptr;
    int server[2] = {-1, -1};
};

} // namespace

TEST_F(FetchTest, ResponseHeaderLinesBecomeServerVariables) {
    Client client(c);
    answer("HTTP/1.1 200 OK\r\nX-Origin: Origin/1\r\nServer: test\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(protocol_http(c), 1);
    std::string got = client.received();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    variables_complete(c); // as a page made now would
    EXPECT_EQ(c->variables["SERVER[x-origin]"], "Origin/1");
    EXPECT_EQ(c->variables["SERVER[server]"], "test");
    EXPECT_EQ(c->variables["SERVER[content-length]"], "2");
}
