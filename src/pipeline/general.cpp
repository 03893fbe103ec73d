/*
 * Turns the general section's entries into an immutable vector of General records and answers
 * per-request settings from the first entry that applies to a connection's profiles. update()
 * builds a new vector and publishes it by replacing one shared pointer. choose() caches on the
 * connection the vector, the profile sets it was chosen for and the entry found. Every getter and
 * check goes through choose() and falls back to a fixed default when no entry applies. reread()
 * drops that cache.
 */
#include "pipeline/general.h"

#include "config/profilematch.h"
#include "pipeline/connection.h"

const FieldLayout GeneralSection::GLOBALS[] = {
    {0, "hostname", FIELD_STRING},  {2, "linelength", FIELD_INT}, {3, "poolsize", FIELD_INT},
    {4, "pooltimeout", FIELD_INT}, {5, "metricstoken", FIELD_STRING}, {6, "maxdetached", FIELD_INT},
};

const FieldLayout GeneralSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},           {1, "comment", FIELD_STRING},
    {2, "ldapprofiles", FIELD_STRING_LIST}, {3, "profiles", FIELD_STRING_LIST},
    {4, "ctimeout", FIELD_INT},           {5, "timeout", FIELD_INT},
    {6, "keeptimeout", FIELD_INT},        {7, "maxdbuffer", FIELD_FILE_SIZE},
    {8, "maxubuffer", FIELD_FILE_SIZE},   {9, "bufferwait", FIELD_INT},
    {10, "cportrange", FIELD_PORT_RANGE_LIST}, {11, "encodemime", FIELD_STRING},
    {12, "compressout", FIELD_BOOL},      {13, "compressin", FIELD_BOOL},
    {14, "xforwardedfor", FIELD_BOOL},    {15, "via", FIELD_BOOL},
    {16, "passundecodable", FIELD_BOOL},  {17, "maxpbuffer", FIELD_FILE_SIZE},
};

std::span<const FieldLayout> GeneralSection::globals_layout() { return GLOBALS; }
std::span<const FieldLayout> GeneralSection::entry_layout() { return ENTRY; }

// Values a request uses when no entry applies.
static constexpr int DEFAULT_TIMEOUT = 60;

GeneralSection *general_section = nullptr;

GeneralSection::GeneralSection()
    : Section("general", LOCK_RW), entries_(std::make_shared<const std::vector<General>>()) {
    layout_require(GLOBALS, ENTRY);
    hostname_ = &globals[0].text;
    linelength_ = &globals[2].value;
    poolsize_ = &globals[3].value;
    pooltimeout_ = &globals[4].value;
    metricstoken_ = &globals[5].text;
    maxdetached_ = &globals[6].value;
}

void GeneralSection::update() {
    // The vector is filled aside and published only at the end, so readers never see it
    // half-built.
    auto entries = std::make_shared<std::vector<General>>();
    int index = 0;
    if (!subsections.empty()) {
        for (const Item &item : subsections[0].items) {
            const FieldVector &f = item.fields;
            General g{};
            entry_head_read(g, f);
            g.ctimeout = f[4].value;
            g.timeout = f[5].value;
            g.keeptimeout = f[6].value;
            g.maxdbuffer = f[7].uvalue;
            g.maxubuffer = f[8].uvalue;
            g.bufferwait = f[9].value;
            g.cportrange = f[10].ports;
            g.encodemime = f[11].text;
            // An empty pattern leaves encodemime_pattern unset, which encodemime_check treats as
            // no match. The label names the entry's position, counted from 0.
            if (!g.encodemime.empty())
                g.encodemime_pattern = Regex::compile(g.encodemime, REGEXP_ICASE,
                                                      "section general, entry " + std::to_string(index));
            g.compressout = f[12].value;
            g.compressin = f[13].value;
            g.xforwardedfor = f[14].value;
            g.via = f[15].value;
            g.passundecodable = f[16].value;
            g.maxpbuffer = f[17].uvalue;
            entries->push_back(std::move(g));
            index++;
        }
    }
    // Connections that already hold the old vector in their GeneralChoice keep it alive through
    // their own shared pointer.
    entries_ = std::move(entries);
}

const General *GeneralSection::choose(CONNECTION_T *c) {
    GeneralChoice &kept = c->general;
    // Cache hit: a snapshot is held and both profile sets match the ones it was chosen for, so the
    // earlier result is returned without a scan, even when that result is null.
    if (kept.entries && kept.profiles.shares(c->profiles) && kept.ldap_profiles.shares(c->ldap_profiles))
        return kept.entry;
    // The snapshot is taken only once per connection, until reread(). A later update() therefore
    // does not change the vector this connection searches, and the cached entry pointer stays
    // valid.
    if (!kept.entries)
        kept.entries = atomic_read(&entries_);
    kept.profiles = c->profiles;
    kept.ldap_profiles = c->ldap_profiles;
    kept.entry = nullptr;
    // The first applying entry in configuration order wins. When none applies, null is cached and
    // each getter returns its fallback.
    for (const General &g : *kept.entries)
        if (entry_applies(g, c->ldap_profiles, c->profiles)) {
            kept.entry = &g;
            break;
        }
    return kept.entry;
}

void GeneralSection::reread(CONNECTION_T *c) {
    // Clearing the whole cache, including the snapshot, makes the next choose() read the current
    // entries_.
    c->general = GeneralChoice();
}

template <class T, class Fn> T GeneralSection::entry_value(CONNECTION_T *connection, T fallback, Fn pick) {
    const General *g = choose(connection);
    return g ? pick(*g) : fallback;
}

int GeneralSection::ctimeout_get(CONNECTION_T *c) {
    // The chosen value is also stored on the connection. With no applying entry it is 60; an
    // entry's own value, even 0, is used as it stands.
    return c->connect_timeout = entry_value(c, DEFAULT_TIMEOUT, [](const General &g) { return g.ctimeout; });
}

int GeneralSection::timeout_get(CONNECTION_T *c) {
    return c->timeout = entry_value(c, DEFAULT_TIMEOUT, [](const General &g) { return g.timeout; });
}

int GeneralSection::keeptimeout_get(CONNECTION_T *c) {
    return c->keepalive_timeout = entry_value(c, DEFAULT_TIMEOUT, [](const General &g) { return g.keeptimeout; });
}

std::uint32_t GeneralSection::maxdbuffer_get(CONNECTION_T *c) {
    return entry_value(c, std::uint32_t{0}, [](const General &g) { return g.maxdbuffer; });
}

std::uint32_t GeneralSection::maxubuffer_get(CONNECTION_T *c) {
    return entry_value(c, std::uint32_t{0}, [](const General &g) { return g.maxubuffer; });
}

int GeneralSection::bufferwait_get(CONNECTION_T *c) {
    return entry_value(c, 0, [](const General &g) { return g.bufferwait; });
}

std::uint32_t GeneralSection::maxpbuffer_get(CONNECTION_T *c) {
    return entry_value(c, std::uint32_t{0}, [](const General &g) { return g.maxpbuffer; });
}

int GeneralSection::compressout_get(CONNECTION_T *c) {
    return entry_value(c, 0, [](const General &g) { return g.compressout; });
}

int GeneralSection::compressin_get(CONNECTION_T *c) {
    return entry_value(c, 0, [](const General &g) { return g.compressin; });
}

int GeneralSection::xforwardedfor_get(CONNECTION_T *c) {
    return entry_value(c, 0, [](const General &g) { return g.xforwardedfor; });
}

int GeneralSection::via_get(CONNECTION_T *c) {
    return entry_value(c, 0, [](const General &g) { return g.via; });
}

int GeneralSection::passundecodable_get(CONNECTION_T *c) {
    return entry_value(c, 0, [](const General &g) { return g.passundecodable; });
}

bool GeneralSection::cportrange_check(CONNECTION_T *c, int port) {
    // With no applying entry every port passes; otherwise the entry's cportrange decides.
    return entry_value(c, true, [port](const General &g) { return g.cportrange.has(port); });
}

bool GeneralSection::encodemime_check(CONNECTION_T *c, const char *mime) {
    const General *g = choose(c);
    // False when no entry applies, when the entry has no pattern, or when mime is null. The match
    // ignores case because of REGEXP_ICASE.
    return g && g->encodemime_pattern && mime && g->encodemime_pattern->matches(mime);
}

std::string GeneralSection::hostname_get() {
    return atomic_read(hostname_);
}
