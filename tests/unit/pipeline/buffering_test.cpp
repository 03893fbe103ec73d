/*
 * Checks how download_buffer sizes a connection's download buffer from maxdbuffer, maxpbuffer and
 * the URL commands parsed out of the host. Each case writes a one-entry configuration with the
 * given limits, loads it against the shipped schema into a fresh GeneralSection, and asks
 * download_buffer about a connection built from that host.
 */
#include "pipeline/buffering.h"

#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/urlcommand.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Columns of the settings entry; load supplies values for a subset of them.
const std::vector<std::string> ENTRY_FIELDS = {
    "enabled",     "comment",    "ldapprofiles",  "profiles",   "ctimeout",        "timeout",
    "keeptimeout", "maxdbuffer", "maxubuffer",    "bufferwait", "cportrange",      "encodemime",
    "compressout", "compressin", "xforwardedfor", "via",        "passundecodable", "maxpbuffer"};

class BufferingTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        general = std::make_unique<GeneralSection>();
        general_section = general.get();
    }
    // The global pointer is cleared before the unique_ptr frees the section, so no later test sees
    // a freed section through it.
    void TearDown() override { general_section = nullptr; }
    void load(const char *maxdbuffer, const char *maxpbuffer) {
        Fields values = {{"enabled", "true"},       {"ctimeout", "60"},           {"timeout", "60"},
                         {"keeptimeout", "60"},     {"maxubuffer", "0"},          {"bufferwait", "0"},
                         {"compressout", "false"},  {"compressin", "false"},      {"xforwardedfor", "false"},
                         {"via", "false"},          {"passundecodable", "false"}, {"maxdbuffer", maxdbuffer},
                         {"maxpbuffer", maxpbuffer}};
        // The load must report exactly one section.
        ASSERT_EQ(config_load_sections(
                      dir.file("c.xml"),
                      config_general("proxy.test", config_entry("settings", ENTRY_FIELDS, values))),
                  1);
    }

    TempDir dir;
    std::unique_ptr<GeneralSection> general;
};

} // namespace

TEST_F(BufferingTest, TheProcessCommandRaisesTheDownloadBufferToItsCeilingOnly) {
    // The expected size is maxdbuffer, raised to maxpbuffer only when the host carries the process
    // command: 1M with 64M gives 64M, 8M with 2M stays 8M, and a ceiling of 0 leaves 1M; the
    // upper-case host shows the command is matched regardless of case.
    struct Case {
        const char *maxdbuffer, *maxpbuffer, *host;
        std::uint64_t held;
    } cases[] = {
        {"1M", "64M", "example.com", 1u << 20},              // no command: the download buffer
        {"1M", "64M", "xx--process.example.com", 64u << 20}, // raised to the ceiling, not beyond
        {"1M", "0", "xx--process.example.com", 1u << 20},    // a ceiling of 0 adds nothing
        {"8M", "2M", "xx--process.example.com", 8u << 20},   // never lowered by the command
        {"0", "4M", "xx--PROCESS.example.com", 4u << 20},    // holds even where nothing else is held
    };
    for (const Case &k : cases) {
        load(k.maxdbuffer, k.maxpbuffer);
        CONNECTION_T c;
        std::string host = k.host;
        c.url_commands = url_command_parse(&host);
        EXPECT_EQ(download_buffer(&c), k.held) << k.maxdbuffer << " " << k.maxpbuffer << " " << k.host;
    }
}
