#include "pipeline/profiles.h"

#include "config/profilematch.h"
#include "http/header.h"
#include "http/url.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/urlcommand.h"
#include "runtime/assert.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <algorithm>
#include <string_view>

static constexpr const char kModule[] = "src/profiles";

// ---- the matcher ---------------------------------------------------------------------------------

std::string_view profile_host(const char *host) {
    std::string_view h = host ? host : "";
    while (!h.empty() && h.back() == '.')
        h.remove_suffix(1);
    return h;
}

std::string profiles_log_text(const StringList &profiles, std::size_t limit) {
    std::string text;
    for (const std::string &name : profiles) {
        std::size_t grown = text.size() + (text.empty() ? 0 : 1) + name.size();
        // A cut name would read as another profile in the log, so a name that does not fit is left
        // out whole, and so is every name after it (the order of the list is kept).
        if (grown > limit)
            break;
        if (!text.empty())
            text += ',';
        text += name;
    }
    return text.empty() ? "-" : text;
}

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout ProfileSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "comment", FIELD_STRING},
    {2, "log", FIELD_BOOL},
    {3, "ldapprofiles", FIELD_STRING_LIST},
    {4, "profiles", FIELD_STRING_LIST},
    {5, "protocol", FIELD_STRING},
    {6, "host", FIELD_STRING},
    {7, "file", FIELD_STRING},
    {8, "mime", FIELD_STRING},
    {9, "ports", FIELD_PORT_RANGE_LIST},
    {10, "urlcommands", FIELD_STRING_LIST},
    {11, "proxyhost", FIELD_STRING},
    {12, "requestheader", FIELD_STRING},
    {13, "responseheader", FIELD_STRING},
    {14, "months", FIELD_STRING_RANGE},
    {15, "days", FIELD_INT_RANGE},
    {16, "weekdays", FIELD_STRING_RANGE},
    {17, "hours", FIELD_INT_RANGE},
    {18, "minutes", FIELD_INT_RANGE},
    {19, "timemode", FIELD_BOOL},
    {20, "addprofiles", FIELD_STRING_LIST},
    {21, "removeprofiles", FIELD_STRING_LIST},
};

std::span<const FieldLayout> ProfileSection::globals_layout() {
    return {};
}
std::span<const FieldLayout> ProfileSection::entry_layout() {
    return ENTRY;
}

// Positions of the five time components, months first.
static constexpr int kFirstTimeField = 14;
static constexpr int kTimeFields = 5;

ProfileSection *profile_section = nullptr;

ProfileSection::ProfileSection()
    : Section("profiles", LOCK_RW), rules_(std::make_shared<const ProfileRules>()) {
    layout_require(globals_layout(), ENTRY);
    // An inactive component must mean "not constrained": a field that cannot be switched off would
    // silently constrain nothing, so the schema must declare the five as optional.
    for (int i = kFirstTimeField; i < kFirstTimeField + kTimeFields; i++) {
        const Field &f = subsections[0].templ[i];
        if (!f.optional) {
            putlog(LOG_ERROR, "section.xml, section profiles: field %d (%s) of the entries must be optional",
                   i, f.name.c_str());
            fatal_assertion(kModule, __LINE__, "ProfileSection");
        }
    }
}

namespace {

// `path`: the pattern is over request paths, which arrive with bytes beyond ASCII percent-encoded;
// a pattern written with raw ones is matched as they will ask.
ProfilePattern pattern_build(const Field &field, int index, bool path = false) {
    ProfilePattern p{field.text, nullptr};
    if (!p.text.empty())
        p.regex =
            Regex::compile(path ? url_pattern_canonical(p.text) : p.text, REGEXP_ICASE,
                           "section profiles, entry " + std::to_string(index) + ", field " + field.name);
    return p;
}

// Sets the window and its two bounds in start and end.
void window_build(const Field &field, ProfileWindow *window, std::pair<bool, int> *start,
                  std::pair<bool, int> *end) {
    window->active = field.active;
    window->first = field.value;
    window->second = field.value2;
    *start = {field.active, field.value};
    *end = {field.active, field.value2};
}

Profile profile_build(const FieldVector &f, int index) {
    Profile p{};
    p.enabled = f[0].value != 0;
    p.comment = f[1].text;
    p.log = f[2].value != 0;
    p.ldap_profiles = profile_ldap_list(f[3].strings);
    p.profiles = f[4].strings;
    p.protocol = pattern_build(f[5], index);
    p.host = pattern_build(f[6], index);
    p.file = pattern_build(f[7], index, true);
    p.mime = pattern_build(f[8], index);
    p.ports = f[9].ports;
    p.urlcommands = f[10].strings;
    p.proxyhost = pattern_build(f[11], index);
    p.requestheader = pattern_build(f[12], index);
    p.responseheader = pattern_build(f[13], index);
    window_build(f[14], &p.months, &p.start.month, &p.end.month);
    window_build(f[15], &p.days, &p.start.mday, &p.end.mday);
    window_build(f[16], &p.weekdays, &p.start.wday, &p.end.wday);
    window_build(f[17], &p.hours, &p.start.hour, &p.end.hour);
    window_build(f[18], &p.minutes, &p.start.min, &p.end.min);
    p.timed = p.months.active || p.days.active || p.weekdays.active || p.hours.active || p.minutes.active;
    p.timemode = f[19].value != 0;
    p.addprofiles = f[20].strings;
    p.removeprofiles = f[21].strings;
    return p;
}

} // namespace

void ProfileSection::update() {
    auto rules = std::make_shared<ProfileRules>();
    if (!subsections.empty()) {
        int index = 0;
        for (const Item &item : subsections[0].items) {
            Profile p = profile_build(item.fields, index++);
            rules->uses_proxyhost |= p.enabled && p.proxyhost.regex != nullptr;
            rules->uses_time |= p.enabled && p.timed;
            rules->entries.push_back(std::move(p));
        }
    }
    rules_ = std::move(rules);
}

std::shared_ptr<const ProfileRules> ProfileSection::rules_get() {
    return atomic_read(&rules_);
}

// ---- conditions ----------------------------------------------------------------------------------

namespace {

// A condition on a text: none without a compiled pattern; an absent text (null) never matches.
bool holds(const ProfilePattern &p, const char *text) {
    return !p.regex || (text && p.regex->matches(text));
}

bool holds(const ProfilePattern &p, std::string_view text) {
    return !p.regex || p.regex->matches(text);
}

bool any_command(const StringList &wanted, const UrlCommands *carried) {
    if (!carried || carried->empty())
        return false;
    for (const std::string &name : wanted)
        if (url_command_find(*carried, name))
            return true;
    return false;
}


bool in_window(const Profile &p, const std::tm &now) {
    return p.timemode ? in_alltimerange(now, p.start, p.end) : in_absolutetimerange(now, p.start, p.end);
}

} // namespace

bool profile_matches(const Profile &p, const CONNECTION_T *c, const ProfileFacts &facts) {
    // Every condition must hold, so their order changes no result: list, number and time tests
    // come first, patterns after them, the long header texts last.
    if (!entry_applies(p, c->ldap_profiles, c->profiles))
        return false;
    const HEADER *request = c->request;
    const HEADER *response = c->response;
    if (!p.ports.empty() && !p.ports.has(request ? static_cast<int>(request->port) : 0))
        return false;
    if (!p.urlcommands.empty() && !any_command(p.urlcommands, facts.url_commands))
        return false;
    if (p.timed && !in_window(p, facts.now))
        return false;
    // Response conditions fail until the response header has arrived.
    if ((p.mime.regex || p.responseheader.regex) && !response)
        return false;
    if (!holds(p.protocol, request ? request->protocol : nullptr))
        return false;
    if (p.host.regex && !(request && request->host && holds(p.host, profile_host(request->host))))
        return false;
    if (!holds(p.file, std::string_view(request && request->file ? request->file : "")))
        return false;
    if (!holds(p.mime, response ? response->content_type : nullptr))
        return false;
    if (!holds(p.proxyhost, facts.proxy_host))
        return false;
    if (!holds(p.requestheader, std::string_view(request && request->raw ? request->raw : "")))
        return false;
    return holds(p.responseheader, std::string_view(response && response->raw ? response->raw : ""));
}

// ---- the pass ------------------------------------------------------------------------------------

namespace {

void profile_change(const Profile &p, CONNECTION_T *c) {
    std::vector<std::string> names = c->profiles.items();
    for (const std::string &name : p.addprofiles) {
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end())
            continue;
        names.push_back(name);
        if (p.log)
            StringList::show_p("Added", name.c_str());
    }
    for (const std::string &name : p.removeprofiles) {
        // Logged whether or not the request had the name: the trace shows the rule acting.
        if (p.log)
            StringList::show_p("Removed", name.c_str());
        std::erase(names, name);
    }
    // An unchanged list keeps its storage, so what was matched against it stays valid.
    if (names != c->profiles.items())
        c->profiles = StringList(std::move(names));
}

} // namespace

static ProfilesCategoryStep category_step = nullptr;

void profiles_category_step_set(ProfilesCategoryStep step) {
    category_step = step;
}

void profiles_apply(const ProfileRules &rules, CONNECTION_T *c, const ProfileFacts &facts) {
    for (const Profile &p : rules.entries)
        if ((!p.addprofiles.empty() || !p.removeprofiles.empty()) && profile_matches(p, c, facts))
            profile_change(p, c);
    if (category_step)
        category_step(c);
    c->log.profiles = profiles_log_text(c->profiles);
}

void ProfileSection::profiles_update(CONNECTION_T *c) {
    std::shared_ptr<const ProfileRules> rules = rules_get();
    ProfileFacts facts;
    if (rules->uses_time) {
        facts.now = local_time_cached(std::time(nullptr));
    }
    std::string general_host;
    if (rules->uses_proxyhost) {
        if (proxyhost[0]) {
            facts.proxy_host = proxyhost;
        } else if (general_section) {
            general_host = general_section->hostname_get();
            facts.proxy_host = general_host;
        }
    }
    facts.url_commands = &c->url_commands;
    profiles_apply(*rules, c, facts);
}
