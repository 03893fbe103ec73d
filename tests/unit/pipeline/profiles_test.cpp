/*
 * Tests the profile rules. Each test writes rule entries into a temporary config and loads them as
 * the profiles section. It then runs profiles_apply over a Request built from Facts at a fixed
 * time and reads the profiles the connection ends with. A rule matches only when all of its
 * conditions hold; it then adds its addprofiles and removes its removeprofiles. One pass runs the
 * rules in order, and each rule sees what earlier rules of that pass changed. Other tests check
 * how profiles_log_text cuts long lists, how profiles_update takes the proxy host from the
 * proxyhost option or the general section, and the rule in the shipped configuration.
 */
#include "app/sections.h"
#include "http/header.h"
#include "runtime/log.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "config_builder.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Rule fields in the order config_entry writes them.
const std::vector<std::string> FIELD_ORDER = {
    "enabled",  "comment", "log",         "ldapprofiles", "profiles",      "protocol",       "host",   "file",
    "mime",     "ports",   "urlcommands", "proxyhost",    "requestheader", "responseheader", "months", "days",
    "weekdays", "hours",   "minutes",     "timemode",     "addprofiles",   "removeprofiles",
};

// These are the fields that get an active attribute instead of always counting.
bool is_time_field(const std::string &name) {
    return name == "months" || name == "days" || name == "weekdays" || name == "hours" || name == "minutes";
}

// One rule in field order: enabled, time mode 1, adding "hit", unless `given` says otherwise. A time
// field is active exactly when it is given.
std::string rule(const Fields &given) {
    // Every rule adds "hit" by default, so pass returns "hit" after the starting profiles exactly
    // when the rule matched.
    Fields f = {{"enabled", "true"}, {"log", "false"}, {"timemode", "true"}, {"addprofiles", "hit"}};
    Fields attributes;
    for (const auto &[name, value] : given)
        f[name] = value;
    // Each time field gets an attribute; a time field not given is marked inactive, so it never
    // narrows the match.
    for (const std::string &name : FIELD_ORDER)
        if (is_time_field(name))
            attributes[name] = given.count(name) ? "active=\"true\"" : "active=\"false\"";
    return config_entry("rule", FIELD_ORDER, f, attributes);
}

// Only the fields the rules read are set. tm_mon counts from 0 (2 is March) and tm_wday from
// Sunday as 0; the weekday is given, not derived from the date, so each case supplies both.
std::tm at(int month, int mday, int wday, int hour, int min) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = month;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

// What one request looks like to the rules; a response exists when response_raw is given.
struct Facts {
    // Null protocol, host or file leave that part of the request missing. A null response_raw
    // means no response has arrived yet. ldap, profiles and commands are comma-separated lists.
    const char *protocol = "http";
    const char *host = "www.example.com";
    const char *file = "/index.html";
    unsigned port = 80;
    const char *raw = "GET http://www.example.com/index.html HTTP/1.1\r\nUser-Agent: curl/8.0\r\n\r\n";
    const char *response_raw = nullptr;
    const char *content_type = nullptr;
    const char *ldap = "";
    const char *profiles = "";
    const char *commands = "";
    const char *proxy_host = "proxy.lan";
};

// A connection carrying the request (and response) of `facts`; owns its headers.
class Request {
public:
    // Each string is copied with xstrdup into the new header; fields given as null stay null.
    explicit Request(const Facts &f) {
        HEADER *r = c.request = header_new();
        r->protocol = f.protocol ? xstrdup(f.protocol) : nullptr;
        r->host = f.host ? xstrdup(f.host) : nullptr;
        r->file = f.file ? xstrdup(f.file) : nullptr;
        r->raw = xstrdup(f.raw);
        r->port = f.port;
        if (f.response_raw) {
            c.response = header_new();
            c.response->raw = xstrdup(f.response_raw);
            c.response->content_type = f.content_type ? xstrdup(f.content_type) : nullptr;
        }
        // Both lists are split on commas, so "" gives an empty list.
        c.ldap_profiles = StringList(f.ldap, ',');
        c.profiles = StringList(f.profiles, ',');
    }
    ~Request() { connection_reset_request(&c); }
    // Copying is disabled so two objects never reset the same connection.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    CONNECTION_T c;
};

// Joins names with commas; an empty list gives "".
std::string joined(const StringList &list) {
    std::string out;
    for (const std::string &name : list)
        out += (out.empty() ? "" : ",") + name;
    return out;
}

class ProfileSectionTest : public testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        ASSERT_TRUE(shipped_schema_load());
        section = std::make_unique<ProfileSection>();
    }
    void load(const std::string &rules, const std::string &other_sections = "") {
        ASSERT_EQ(config_load_sections(dir.file("c.xml"), config_element("profiles", rules) + other_sections),
                  1);
    }
    // One pass of the loaded rules over a request of `facts` at `now`; the profiles it ends with.
    std::string pass(const Facts &facts, const std::tm &now = at(2, 4, 3, 12, 30)) {
        Request request(facts);
        UrlCommands commands;
        // Each command name is passed without a value.
        for (const std::string &name : StringList(facts.commands, ','))
            commands.push_back({name, std::nullopt});
        // The time, the proxy host name and the URL commands are the facts a rule can test besides
        // the request itself.
        ProfileFacts pf{now, facts.proxy_host, &commands};
        profiles_apply(*section->rules_get(), &request.c, pf);
        return joined(request.c.profiles);
    }

    TempDir dir;
    std::unique_ptr<ProfileSection> section;
};

} // namespace

TEST_F(ProfileSectionTest, EachConditionDecidesAlone) {
    // Cases worth noting: protocol, host, file and header patterns ignore case. Trailing dots of
    // the host are dropped before matching. The file is matched after its percent-escapes are
    // decoded. MIME and response-header conditions fail before a response exists. A pattern that
    // does not compile leaves its condition out, so that rule matches.
    struct Case {
        const char *what;
        Fields rule;
        Facts facts;
        bool match;
    } cases[] = {
        {"no condition", {}, {}, true},
        {"disabled", {{"enabled", "false"}}, {}, false},
        {"ldap profile present", {{"ldapprofiles", "staff"}}, {.ldap = "staff"}, true},
        {"ldap profile negated", {{"ldapprofiles", "!staff"}}, {.ldap = "staff"}, false},
        {"profile missing", {{"profiles", "staff"}}, {.profiles = "guest"}, false},
        {"profile negated, absent", {{"profiles", "!guest"}}, {.profiles = "staff"}, true},
        {"port in list", {{"ports", "80,8000-8080"}}, {.port = 8080}, true},
        {"port not in list", {{"ports", "443"}}, {}, false},
        {"protocol", {{"protocol", "^HTTPS$"}}, {.protocol = "https"}, true},
        {"protocol differs", {{"protocol", "^https$"}}, {}, false},
        {"no protocol", {{"protocol", "."}}, {.protocol = nullptr}, false},
        {"host", {{"host", "^www\\.example\\.com$"}}, {}, true},
        {"host with trailing dot", {{"host", "^www\\.example\\.com$"}}, {.host = "www.example.com."}, true},
        {"host with trailing dots", {{"host", "com$"}}, {.host = "www.example.com.."}, true},
        {"host differs", {{"host", "^example\\.com$"}}, {}, false},
        {"no host", {{"host", "."}}, {.host = nullptr}, false},
        {"file", {{"file", "\\.HTML$"}}, {}, true},
        {"file differs", {{"file", "\\.exe$"}}, {}, false},
        {"file written with raw bytes", {{"file", "/caf\xc3\xa9\\."}}, {.file = "/caf%C3%A9.html"}, true},
        {"request header", {{"requestheader", "\\nUser-Agent: curl/"}}, {}, true},
        {"request header differs", {{"requestheader", "Mozilla"}}, {}, false},
        {"mime before the response", {{"mime", "^image/"}}, {}, false},
        {"mime",
         {{"mime", "^image/"}},
         {.response_raw = "HTTP/1.1 200 OK\r\n\r\n", .content_type = "image/png"},
         true},
        {"mime absent", {{"mime", "."}}, {.response_raw = "HTTP/1.1 200 OK\r\n\r\n"}, false},
        {"response header before the response", {{"responseheader", "Server"}}, {}, false},
        {"response header",
         {{"responseheader", "\\nServer: nginx"}},
         {.response_raw = "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n"},
         true},
        {"url command carried", {{"urlcommands", "fresh,bypass"}}, {.commands = "BYPASS"}, true},
        {"url command missing", {{"urlcommands", "fresh"}}, {}, false},
        {"proxy host", {{"proxyhost", "^proxy\\.lan$"}}, {}, true},
        {"proxy host differs", {{"proxyhost", "^proxy\\.lan$"}}, {.proxy_host = "other.lan"}, false},
        {"pattern that does not compile", {{"host", "(unclosed"}}, {}, true},
        {"every condition",
         {{"profiles", "staff"}, {"host", "example"}, {"ports", "80"}, {"file", "index"}},
         {.profiles = "staff"},
         true},
    };
    // Each case loads one rule on its own, so every result reflects just the condition under test.
    for (const Case &c : cases) {
        load(rule(c.rule));
        std::string have = c.facts.profiles;
        // On a match "hit" follows the starting profiles, e.g. "staff" becomes "staff,hit";
        // otherwise the profiles come back unchanged.
        EXPECT_EQ(pass(c.facts), c.match ? (have.empty() ? "hit" : have + ",hit") : have) << c.what;
    }
}

TEST_F(ProfileSectionTest, TimeWindowsInBothModes) {
    // In time mode true each active field is a separate window that must hold. In mode false the
    // fields form one stretch from the first values to the end of the second, e.g. months March to
    // April with hours 9 to 17 holds from March 9:00 to April 17:59, so March 20:00 and April 8:00
    // both fall inside.
    struct Case {
        Fields rule;
        std::tm now;
        bool match;
    } cases[] = {
        // hours 9 to 17 hold from 9:00 to 17:59 in either mode
        {{{"hours", "9,17"}}, at(2, 4, 3, 8, 59), false},
        {{{"hours", "9,17"}}, at(2, 4, 3, 9, 0), true},
        {{{"hours", "9,17"}}, at(2, 4, 3, 17, 59), true},
        {{{"hours", "9,17"}, {"timemode", "false"}}, at(2, 4, 3, 17, 59), true},
        {{{"hours", "9,17"}, {"timemode", "false"}}, at(2, 4, 3, 18, 0), false},
        // months March to April: each window on its own...
        {{{"months", "march,april"}, {"hours", "9,17"}}, at(2, 4, 3, 20, 0), false},
        {{{"months", "march,april"}, {"hours", "9,17"}}, at(3, 5, 0, 8, 0), false},
        {{{"months", "march,april"}, {"hours", "9,17"}}, at(3, 5, 0, 12, 0), true},
        {{{"months", "march,april"}, {"hours", "9,17"}}, at(4, 5, 2, 12, 0), false},
        // ...or one stretch from March 9:00 to April 17:59
        {{{"months", "March,April"}, {"hours", "9,17"}, {"timemode", "false"}}, at(2, 4, 3, 20, 0), true},
        {{{"months", "march,april"}, {"hours", "9,17"}, {"timemode", "false"}}, at(2, 4, 3, 8, 0), false},
        {{{"months", "march,april"}, {"hours", "9,17"}, {"timemode", "false"}}, at(3, 5, 0, 8, 0), true},
        {{{"months", "march,april"}, {"hours", "9,17"}, {"timemode", "false"}}, at(3, 5, 0, 18, 0), false},
        {{{"weekdays", "monday,friday"}}, at(2, 7, 6, 12, 0), false},
        {{{"weekdays", "monday,friday"}}, at(2, 6, 5, 12, 0), true},
        {{{"days", "1,15"}, {"hours", "8,8"}, {"minutes", "30,45"}}, at(2, 15, 0, 8, 45), true},
        {{{"days", "1,15"}, {"hours", "8,8"}, {"minutes", "30,45"}}, at(2, 15, 0, 8, 46), false},
        {{{"days", "1,15"}}, at(2, 16, 1, 8, 0), false},
    };
    for (const Case &c : cases) {
        load(rule(c.rule));
        EXPECT_EQ(pass({}, c.now), c.match ? "hit" : "")
            << rule(c.rule) << " at " << c.now.tm_mon << "/" << c.now.tm_mday << " " << c.now.tm_hour << ":"
            << c.now.tm_min;
    }
}

// Rules see what earlier rules of the same pass changed, never what later ones will.
TEST_F(ProfileSectionTest, OnePassInRuleOrder) {
    // Rule one needs b, rule two adds b, rule three needs b and adds d. In the first pass rule one
    // fails before b exists, then rules two and three add b and d.
    load(rule({{"profiles", "b"}, {"addprofiles", "c"}}) + rule({{"addprofiles", "b"}}) +
         rule({{"profiles", "b"}, {"addprofiles", "d"}}));
    Request request({});
    // These rules have no active time field and no command or proxy-host condition, so
    // value-initialised facts are enough.
    ProfileFacts facts{};
    profiles_apply(*section->rules_get(), &request.c, facts);
    EXPECT_EQ(joined(request.c.profiles), "b,d");
    EXPECT_EQ(request.c.log.profiles, "b,d");
    // In the second pass rule one now sees b and appends c; b and d are already present and are
    // not added twice.
    profiles_apply(*section->rules_get(), &request.c, facts);
    EXPECT_EQ(joined(request.c.profiles), "b,d,c") << "a second pass keeps what the first earned";
}

TEST_F(ProfileSectionTest, AddsOnceRemovesAfterAddingAndLogsWhatItDoes) {
    loglevel = LOG_PROFILES;
    LogCapture log;
    // Starting from a,z,z: a is already present and is not added again, b and x are added, then x
    // and every z are removed. A removal is also logged for gone, which was never present.
    load(rule({{"log", "true"}, {"addprofiles", "a,b,a,x"}, {"removeprofiles", "x,z,gone"}}));
    std::string after = pass({.profiles = "a,z,z"});
    std::vector<std::string> lines;
    for (const std::string &line : log.lines())
        lines.push_back(untimed(line));
    EXPECT_EQ(after, "a,b") << "every z is removed, x is added and removed again";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         " [0] profiles: Added Profile: b", " [0] profiles: Added Profile: x",
                         " [0] profiles: Removed Profile: x", " [0] profiles: Removed Profile: z",
                         " [0] profiles: Removed Profile: gone"}));
}

TEST(ProfileLogText, CutsAtANameBoundary) {
    // 1000 + 1 + 1000 + 1 + 43 = 2045 characters fit; a last name of 44 would make 2046, so that
    // name is dropped whole and no later name is added.
    std::string a(1000, 'a'), b(1000, 'b'), c(43, 'c'), d(44, 'd');
    struct Case {
        std::vector<std::string> names;
        std::string text;
    } cases[] = {
        {{}, "-"},
        {{"staff", "guest"}, "staff,guest"},
        {{a, b, c}, a + "," + b + "," + c}, // 2045 characters: fits exactly
        {{a, b, d}, a + "," + b},           // one more: the last name is left out whole
        {{a, b, d, "x"}, a + "," + b},      // and nothing after it slips in
        {{std::string(2046, 'e')}, "-"},
    };
    for (const Case &c : cases) {
        // No names, or a first name already too long, give "-".
        std::string text = profiles_log_text(StringList(c.names));
        EXPECT_EQ(text, c.text) << c.names.size() << " names";
        EXPECT_LE(text.size(), PROFILES_LOG_MAX);
    }
}

// The real entry point: the proxy's host name from -H, else from the general section.
TEST_F(ProfileSectionTest, UpdateTakesTheProxyHostFromTheOptionOrTheGeneralSection) {
    // profiles_update reads the host name through the global general_section, so it points at a
    // local section for this test and is cleared at the end before that section goes away.
    GeneralSection general;
    general_section = &general;
    // Hours 0 to 23 hold at any time, so only the proxy host decides; the pattern accepts cli.test
    // and gen.test.
    load(rule({{"proxyhost", "^(cli|gen)\\.test$"}, {"hours", "0,23"}, {"addprofiles", "named"}}),
         config_general("gen.test"));
    struct Case {
        const char *option;
        const char *profiles;
    } cases[] = {{"", "named"}, {"cli.test", "named"}, {"other.test", ""}};
    for (const Case &c : cases) {
        // An empty option makes profiles_update use gen.test from the general section, which
        // matches; other.test matches neither name.
        s_strncpy(proxyhost, c.option, sizeof proxyhost);
        Request request({});
        section->profiles_update(&request.c);
        EXPECT_EQ(joined(request.c.profiles), c.profiles) << "-H " << c.option;
        // The log shows "-" when the connection ends with no profiles.
        EXPECT_EQ(request.c.log.profiles, c.profiles[0] ? c.profiles : "-");
    }
    general_section = nullptr;
}

TEST_F(ProfileSectionTest, ShippedRuleEarnsWorktimeOnWeekdaysFromEightToSix) {
    // Loads the whole shipped configuration, not one section, so the rule is tested as shipped.
    ASSERT_EQ(config_load(1, source_file("etc/config.xml").c_str()), 1);
    struct Case {
        std::tm now;
        const char *profiles;
    } cases[] = {
        {at(0, 5, 1, 8, 0), "worktime"}, {at(0, 9, 5, 17, 59), "worktime"}, {at(0, 5, 1, 7, 59), ""},
        {at(0, 5, 1, 18, 0), ""},        {at(0, 10, 6, 12, 0), ""},         {at(0, 11, 0, 12, 0), ""},
    };
    // The cases cover Monday at 8:00 and Friday at 17:59 inside, the minute before and after, and
    // Saturday (6) and Sunday (0) at noon outside.
    for (const Case &c : cases)
        EXPECT_EQ(pass({}, c.now), c.profiles)
            << "weekday " << c.now.tm_wday << " " << c.now.tm_hour << ":" << c.now.tm_min;
}
