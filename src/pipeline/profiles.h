// Profiles: the names a request earns, the "profiles" section whose rules add and remove them,
// and the host name as their patterns see it.
#pragma once

#include "config/profilematch.h"
#include "config/regexp.h"
#include "config/section.h"
#include "session/urlcommands.h"

#include <cstddef>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// The host name as host patterns see it: without trailing dots, so that "example.com." is
// matched as "example.com". Null gives an empty view. Does not allocate.
std::string_view profile_host(const char *host);

// Longest profile text of an access-log record, in characters.
constexpr std::size_t PROFILES_LOG_MAX = 2045;

// The access-log text of a profile list: the names in order joined by ",", cut before the first
// name that would not fit whole in `limit` characters; "-" when no name fits.
std::string profiles_log_text(const StringList &profiles, std::size_t limit = PROFILES_LOG_MAX);

// A configured pattern: its text, and the compiled form (null when the text is empty or did not
// compile; either way no condition).
struct ProfilePattern {
    std::string text;
    std::shared_ptr<const Regex> regex;
};

// One time component of an entry: when active, the request's time must lie from first to second.
struct ProfileWindow {
    bool active = false;
    int first = 0;
    int second = 0;
};

// One entry of the "profiles" section, typed once by update().
struct Profile {
    bool enabled;
    std::string comment;
    bool log; // trace this entry's additions and removals
    StringList ldap_profiles;
    StringList profiles;
    ProfilePattern protocol, host, file, mime, proxyhost, requestheader, responseheader;
    PortRangeList ports;
    StringList urlcommands;
    ProfileWindow months, days, weekdays, hours, minutes;
    bool timemode; // true: each component is a window of its own; false: one window from start to end
    bool timed;    // some time component is active
    tm_partial start, end;
    StringList addprofiles;
    StringList removeprofiles;
};

// The rules one update() publishes; never changed once published.
struct ProfileRules {
    std::vector<Profile> entries;
    bool uses_proxyhost = false; // some entry tests the proxy's own host name
    bool uses_time = false;      // some entry tests the time
};

// What the conditions test besides the connection record, learnt once per pass.
struct ProfileFacts {
    std::tm now{};               // local time of the pass
    std::string_view proxy_host; // the proxy's own host name
    const UrlCommands *url_commands = nullptr; // the request's URL commands
};

// Whether every condition of `entry` holds for the connection's request (and response, once it
// has arrived), with the profile lists as they are now. Cheap tests run first; allocates nothing.
bool profile_matches(const Profile &entry, const CONNECTION_T *connection, const ProfileFacts &facts);

// One pass of `rules` over the connection, in entry order: each matching entry adds its names
// (once) to connection->profiles and then removes its removed names; an entry sees what the
// entries before it changed. Then runs the category step, when one is installed (which may ask the
// DNS for the site's categories, once per request), and rebuilds connection->log.profiles. Takes no
// lock itself.
void profiles_apply(const ProfileRules &rules, CONNECTION_T *connection, const ProfileFacts &facts);

// The step that gives profiles by the categories of the request's site, run by profiles_apply
// after the rules and before the access-log text is made. Installed at start-up by the category
// section's constructor (the filters sit above this layer); none until then.
using ProfilesCategoryStep = int (*)(CONNECTION_T *connection);
void profiles_category_step_set(ProfilesCategoryStep step);

class ProfileSection : public Section {
public:
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration; a time field that is not optional stops start-up like any layout flaw.
    ProfileSection();
    // Rebuilds the rules from the entries, compiling their patterns (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const ProfileRules> rules_get();

    // Runs the rules once over the connection's request (profiles_apply), with the local time and
    // the proxy's host name (the -H value, else the general section's). Called by the request
    // driver whenever the facts the rules test have changed; takes this section's read lock once
    // and the general section's only when a rule tests the proxy's host name, never both at once.
    void profiles_update(CONNECTION_T *connection);

private:
    std::shared_ptr<const ProfileRules> rules_; // replaced by update(), copied under the read lock
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern ProfileSection *profile_section;
