/*
 * Checks loading the configuration from a URL, served by a real nginx over loopback from a
 * temporary directory. config_load returns 1 when a file was applied and 0 otherwise. A URL fails
 * until config_url_loader_set installs config_url_load, and after a good load, later missing or
 * broken files leave the loaded values in place.
 */
#include "app/configurl.h"
#include "app/sections.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

// Loading the values from a URL, served by a real nginx.
TEST(ConfigUrlTest, LoadsValuesFromAServer) {
    settings_reset();
    TempDir dir;
    std::filesystem::create_directory(dir.file("www"));
    write_file(dir.file("www/good.xml"),
               shipped_config({{"<ctimeout>60</ctimeout>", "<ctimeout>17</ctimeout>"}}));
    // This file is cut off mid-document, so it cannot parse.
    write_file(dir.file("www/broken.xml"), "<korvane><general>");
    int port = free_port();
    // nginx runs in the foreground with its pid, logs and temporary files inside the test
    // directory, serving www on a free loopback port.
    write_file(dir.file("nginx.conf"),
               "daemon off; user root; pid " + dir.file("nginx.pid") + "; error_log " + dir.file("error.log") +
                   "; events {} http { access_log off; client_body_temp_path " + dir.file("b") +
                   "; server { listen 127.0.0.1:" + std::to_string(port) + "; root " + dir.file("www") + "; } }");
    ChildServer nginx;
    ASSERT_TRUE(nginx.start({"/usr/sbin/nginx", "-c", dir.file("nginx.conf"), "-p", dir.path()}, port))
        << "nginx must be installed (make test installs it)";

    // The schema and the sections must exist before any config_load.
    ASSERT_TRUE(shipped_schema_load());
    sections_create();
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(config_load(1, (base + "good.xml").c_str()), 0) << "no URL loader installed yet";
    config_url_loader_set(config_url_load); // as start-up does
    EXPECT_EQ(config_load(1, (base + "good.xml").c_str()), 1);
    CONNECTION_T c;
    EXPECT_EQ(general_section->ctimeout_get(&c), 17);
    EXPECT_EQ(config_load(1, (base + "missing.xml").c_str()), 0) << "a 404 changes nothing";
    EXPECT_EQ(config_load(1, (base + "broken.xml").c_str()), 0);
    // Still 17 after the 404 and the broken file, so a failed load does not replace what an
    // earlier load set.
    EXPECT_EQ(general_section->ctimeout_get(&c), 17);
}
