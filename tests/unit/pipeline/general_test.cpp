/*
 * Tests GeneralSection's per-connection settings. Each test writes general entries into a
 * temporary config, loads it, and asks the section for values using connection records whose
 * profiles pick the entry. The first enabled entry that matches the record's profile or LDAP
 * profile lists supplies every field. A record keeps the entries it first read until reread or
 * connection_reset_request, so an edit reaches it only then. Some getters also store their value
 * on the record, as ctimeout_get does into connect_timeout.
 */
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The fields of a general entry, in the schema's order.
const std::vector<std::string> ENTRY_FIELDS = {"enabled",     "comment",    "ldapprofiles",  "profiles",
                                               "ctimeout",    "timeout",    "keeptimeout",   "maxdbuffer",
                                               "maxubuffer",  "bufferwait", "cportrange",    "encodemime",
                                               "compressout", "compressin", "xforwardedfor", "via",
                                               "passundecodable", "maxpbuffer"};

// One entry of the general section: the given fields, the rest as most requests have them.
std::string entry(const Fields &given) {
    // Later assignment in the loop replaces these defaults, so a test gives only the fields it
    // varies.
    Fields values = {{"timeout", "60"},       {"keeptimeout", "60"},      {"maxdbuffer", "1M"},
                     {"maxubuffer", "0"},     {"bufferwait", "0"},        {"compressout", "true"},
                     {"compressin", "false"}, {"xforwardedfor", "false"}, {"via", "true"},
                     {"passundecodable", "false"}, {"maxpbuffer", "64M"}};
    for (const auto &[name, value] : given)
        values[name] = value;
    return config_entry("settings", ENTRY_FIELDS, values);
}

// Shorthand for the four fields most tests vary, plus the MIME pattern.
std::string entry(const char *enabled, const char *profiles, int ctimeout, const char *ports,
                  const char *encodemime = "") {
    return entry({{"enabled", enabled},
                  {"profiles", profiles},
                  {"ctimeout", std::to_string(ctimeout)},
                  {"cportrange", ports},
                  {"encodemime", encodemime}});
}

class GeneralTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<GeneralSection>();
    }
    void load(const std::string &entries) {
        // config_general wraps the entries in a general section with host name proxy.test, which
        // hostname_get must return.
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_general("proxy.test", entries)), 1);
    }
    // The profile text is split on commas; every other field of the record keeps its default.
    CONNECTION_T with_profiles(const char *profiles) {
        CONNECTION_T c;
        c.profiles = StringList(profiles, ',');
        return c;
    }

    TempDir dir;
    std::unique_ptr<GeneralSection> section;
};

} // namespace

TEST_F(GeneralTest, NoEntryGivesTheDefaults) {
    // With no entry the getters give built-in values, which differ from entry()'s defaults:
    // maxdbuffer 0 instead of 1M, and via 0 instead of true.
    load("");
    CONNECTION_T c = with_profiles("staff");
    EXPECT_EQ(section->ctimeout_get(&c), 60);
    EXPECT_EQ(c.connect_timeout, 60);
    EXPECT_EQ(section->keeptimeout_get(&c), 60);
    EXPECT_EQ(section->maxdbuffer_get(&c), 0u);
    EXPECT_TRUE(section->cportrange_check(&c, 25));
    EXPECT_EQ(section->via_get(&c), 0);
    EXPECT_EQ(section->xforwardedfor_get(&c), 0);
    EXPECT_EQ(section->passundecodable_get(&c), 0);
    EXPECT_EQ(section->bufferwait_get(&c), 0);
    EXPECT_EQ(section->maxpbuffer_get(&c), 0u) << "no entry: \"process\" holds nothing more";
    EXPECT_EQ(section->hostname_get(), "proxy.test");
    EXPECT_EQ(section->linelength_get(), 80);
    EXPECT_EQ(section->poolsize_get(), 5);
    EXPECT_EQ(section->pooltimeout_get(), 9);
}

TEST_F(GeneralTest, FirstEnabledMatchingEntryWinsWhole) {
    // A staff record passes the disabled first entry and takes the second as a whole, port list
    // 443 included; any other profile falls through to the third, which has no profile list.
    load(entry("false", "staff", 5, "22") + entry("true", "staff", 10, "443") + entry("true", "", 20, ""));
    CONNECTION_T staff = with_profiles("staff");
    EXPECT_EQ(section->ctimeout_get(&staff), 10) << "the disabled entry is skipped";
    EXPECT_FALSE(section->cportrange_check(&staff, 22));
    EXPECT_TRUE(section->cportrange_check(&staff, 443));
    CONNECTION_T guest = with_profiles("guest");
    EXPECT_EQ(section->ctimeout_get(&guest), 20);
    EXPECT_TRUE(section->cportrange_check(&guest, 22)) << "an empty port list allows every port";
    // via comes from entry()'s default "true" and is reported as 1.
    EXPECT_EQ(section->via_get(&guest), 1);
}

TEST_F(GeneralTest, EncodeMimePattern) {
    LogCapture log;
    // The second entry's pattern does not compile; the expected load message names that entry as
    // entry 1.
    load(entry("true", "a", 60, "", "^text/") + entry("true", "b", 60, "", "([unclosed"));
    std::string logged = log.text();
    CONNECTION_T a = with_profiles("a");
    // Matching ignores case, so ^text/ matches "TEXT/html".
    EXPECT_TRUE(section->encodemime_check(&a, "TEXT/html"));
    EXPECT_FALSE(section->encodemime_check(&a, "image/png"));
    CONNECTION_T b = with_profiles("b");
    EXPECT_FALSE(section->encodemime_check(&b, "text/html")) << "a pattern that does not compile is absent";
    EXPECT_NE(logged.find("failed to compile regular expression: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("section general, entry 1"), std::string::npos) << logged;
}

TEST_F(GeneralTest, ARequestKeepsTheEntriesItFirstRead) {
    load(entry("true", "staff", 10, "443") + entry("true", "guest", 20, ""));
    CONNECTION_T c = with_profiles("staff");
    // This first read fixes the entries the record uses for the rest of its request.
    EXPECT_EQ(section->ctimeout_get(&c), 10);

    // Reloading replaces the config on disk and in the settings, but not on the record.
    load(entry("true", "staff", 11, "22") + entry("true", "guest", 21, ""));
    EXPECT_EQ(section->ctimeout_get(&c), 10) << "an edit mid-request changes nothing for it";
    EXPECT_TRUE(section->cportrange_check(&c, 443));
    EXPECT_FALSE(section->cportrange_check(&c, 22));
    c.profiles = StringList("guest", ',');
    // The guest profile matches again among the kept entries and gets 20, not the edited 21.
    EXPECT_EQ(section->ctimeout_get(&c), 20) << "a profile change matches again among the entries first read";
    // reread swaps the kept entries for the edited ones, which also refreshes connect_timeout.
    section->reread(&c);
    EXPECT_EQ(section->ctimeout_get(&c), 21) << "values for the next request come from the edit";
    EXPECT_EQ(c.connect_timeout, 21);

    // Resetting the request drops the kept entries, so the next getter reads the edited config.
    connection_reset_request(&c);
    c.profiles = StringList("staff", ',');
    EXPECT_EQ(section->ctimeout_get(&c), 11) << "the next request reads the edit";
    EXPECT_TRUE(section->cportrange_check(&c, 22));
}

TEST_F(GeneralTest, ReplacedProfileListsMatchAgain) {
    // The second entry matches only through the LDAP profile admins and sets ctimeout 30.
    load(entry("true", "staff", 10, "") + entry({{"enabled", "true"},
                                                 {"ldapprofiles", "admins"},
                                                 {"ctimeout", "30"},
                                                 {"maxdbuffer", "0"},
                                                 {"compressout", "false"},
                                                 {"via", "false"}}));
    struct Step {
        const char *profiles;
        const char *ldap_profiles;
        int ctimeout;
    };
    // One record through every step: each answer must follow the lists it holds at the time.
    const Step steps[] = {
        {"", "", 60},           {"staff", "", 10},     {"guest", "", 60}, {"guest", "admins", 30},
        {"staff", "admins", 10}, {"", "admins", 30},   {"", "", 60},
    };
    // One record is reused for every step, so each step checks that a changed list makes the
    // section match again. For example, staff plus admins gives 10 because the staff entry comes
    // first.
    CONNECTION_T c;
    for (const Step &s : steps) {
        c.profiles = StringList(s.profiles, ',');
        c.ldap_profiles = StringList(s.ldap_profiles, ',');
        EXPECT_EQ(section->ctimeout_get(&c), s.ctimeout) << s.profiles << " / " << s.ldap_profiles;
    }
}

TEST_F(GeneralTest, BufferSettingsOfTheMatchingEntry) {
    // maxdetached is a section-wide value written outside the entries.
    load("<maxdetached>3</maxdetached>" +
         entry({{"enabled", "true"}, {"profiles", "slow"}, {"bufferwait", "7"}, {"maxpbuffer", "2M"}}) +
         entry({{"enabled", "true"}}));
    EXPECT_EQ(section->maxdetached_get(), 3);
    CONNECTION_T slow = with_profiles("slow");
    EXPECT_EQ(section->bufferwait_get(&slow), 7);
    // 2M is 2 << 20 bytes; a record matching the second entry gets the 64M default from entry().
    EXPECT_EQ(section->maxpbuffer_get(&slow), 2u << 20);
    CONNECTION_T other = with_profiles("other");
    EXPECT_EQ(section->bufferwait_get(&other), 0);
    EXPECT_EQ(section->maxpbuffer_get(&other), 64u << 20);
}
