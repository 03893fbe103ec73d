/*
 * Tests that handle_request turns down a POST larger than the connection's upload_limit with a 403
 * page from the uploadlimit template. The page, the connection's variables and its log record must
 * all carry the limit.
 */
#include "proxy/driver.h"

#include "app/sections.h"
#include "pipeline/connection.h"
#include "pipeline/templates.h"
#include "runtime/settings.h"
#include "client_support.h"
#include "config_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// One request through handle_request on a connection whose client end the test holds; only the
// template section exists, so the request must be answered before any other section is asked.
class DriverTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        templates = std::make_unique<TemplateSection>();
        template_section = templates.get();
        c = connection_new();
        c->client_ip = "192.0.2.7";
        c->timeout = 5;
        c->access_flags = ACCESS_PROXY;
    }
    void TearDown() override {
        // The global template_section points into the fixture's object, so it is cleared before
        // the fixture is destroyed.
        template_section = nullptr;
        connection_free(c);
    }

    std::unique_ptr<TemplateSection> templates;
    CONNECTION_T *c = nullptr;
};

} // namespace

TEST_F(DriverTest, UploadLimitPageShowsTheLimitAndTheRecordKeepsItsNames) {
    c->upload_limit = 10;
    Client client(c);
    // Content-Length 11 is one byte over the 10-byte limit; no body is sent because the request is
    // refused on its header alone.
    client.send("POST http://a.example/up HTTP/1.1\r\nHost: a.example\r\nContent-Length: 11\r\n\r\n");
    handle_request(c);
    std::string got = client.received();
    for (const char *part : {"HTTP/1.1 403 Forbidden\r\n", "\r\nX-Template: uploadlimit\r\n",
                             "You have exceeded your upload limit of 10 bytes",
                             "<th>Filter</th><td>Upload Limits</td>", "<th>Reason</th><td>10</td>"})
        EXPECT_NE(got.find(part), std::string::npos) << part << "\n" << got;
    EXPECT_EQ(c->variables["LIMIT_TYPE"], "Upload Limit");
    // Request header lines are kept as CLIENT[...] variables with lowercase names.
    EXPECT_EQ(c->variables["CLIENT[content-length]"], "11") << "the request's lines are there for the page";
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.filter_name, "limit_section");
    // The recorded reason is the limit, 10, not the request's length.
    EXPECT_EQ(c->log.filtering_reason, "10");
    EXPECT_EQ(c->keepalive_client, 0);
}
