/*
 * Backs the LDAP section. update() compiles the entries into an immutable LdapConfig snapshot and
 * bumps a generation number, and that number tags pooled handles and search results so nothing
 * found under an older configuration is stored or reused. Directory searches, run as each entry's
 * service account, fill a process-wide cache of user records (login name, domain, DN, groups) and
 * a registry of group short names that turns group DNs into profile names. A refresher thread,
 * woken at start-up and by a repeating timer through ldap_configure, searches every valid entry
 * and then expires stale records. For each request, set_connection_dn gives the connection its DN
 * and profiles, and auth_ldap then checks the password by binding as that DN through a shared
 * connection pool.
 */
#include "auth/ldap.h"

#include "auth/scramble.h"
#include "config/profilematch.h"
#include "net/networksection.h"
#include "pipeline/registry.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "runtime/timers.h"
#include "session/record.h"

#include <ldap.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unordered_map>

// ---- the section's layout ----------------------------------------------------------------------------

const FieldLayout LdapSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
};

// update() reads each field by the index in the first column (f[0] to f[15]), so renumbering a row
// here must be mirrored there.
const FieldLayout LdapSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "comment", FIELD_STRING},
    {2, "proxy_host", FIELD_STRING},
    {3, "host", FIELD_STRING},
    {4, "port", FIELD_INT},
    {5, "ssl", FIELD_BOOL},
    {6, "reserved", FIELD_INT},
    {7, "size_limit", FIELD_INT},
    {8, "user_filter", FIELD_STRING},
    {9, "group_filter", FIELD_STRING},
    {10, "bind_dn", FIELD_STRING},
    {11, "bind_password", FIELD_STRING},
    {12, "base_dn", FIELD_STRING},
    {13, "domain", FIELD_STRING},
    {14, "login_attributes", FIELD_STRING_LIST},
    {15, "group_attributes", FIELD_STRING_LIST},
};

std::span<const FieldLayout> LdapSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> LdapSection::entry_layout() {
    return ENTRY;
}

// Null until the section is constructed; every entry point below tests it before use.
LdapSection *ldap_section = nullptr;
// Handles are taken out with Find, so only one thread uses a handle at a time, and they are given
// back with Add or closed.
LdapPool ldap_pool;

// ---- names -----------------------------------------------------------------------------------------

unsigned ldap_cache_key(std::string_view name, int buckets) {
    // Folds 'a'-'z' to upper case before mixing, so "Alice" and "ALICE" land in the same bucket.
    // Lookups need this because records are then compared with equals_nocase. The result lies in
    // [0, buckets), so buckets must be positive.
    std::uint32_t h = 0;
    for (char ch : name) {
        std::uint32_t c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        h += 20 * c + (c >> 4) + (c >> 2) + LDAP_CACHE_BUCKETS;
    }
    return h % static_cast<std::uint32_t>(buckets);
}

std::string get_user_domain(std::string_view user) {
    if (std::size_t at = user.find('@'); at != std::string_view::npos)
        return std::string(user.substr(at + 1));
    if (std::size_t slash = user.find('\\'); slash != std::string_view::npos)
        return std::string(user.substr(0, slash));
    if (user.find(',') != std::string_view::npos) {
        for (std::size_t i = 0; i + 3 <= user.size(); i++)
            if (equals_nocase(user.substr(i, 3), "dc="))
                return std::string(user.substr(i));
    }
    return {};
}

std::string ldap_login_name(std::string_view user) {
    if (std::size_t at = user.find('@'); at != std::string_view::npos)
        return std::string(user.substr(0, at));
    if (std::size_t slash = user.find('\\'); slash != std::string_view::npos)
        return std::string(user.substr(slash + 1));
    return std::string(user);
}

// A value holding '=' is read as a DN and reduced with profile_dn_first_value. When that gives
// nothing, or the value has no '=', the value is returned unchanged.
std::string ldap_group_profile(std::string_view value) {
    std::string first =
        value.find('=') != std::string_view::npos ? profile_dn_first_value(value) : std::string();
    return first.empty() ? std::string(value) : first;
}

// libldap escapes the filter's special characters ('*', '(', ')', '\\', NUL), so text a client
// typed cannot change the filter's structure. On failure the result is empty. The escaped copy is
// allocated by libldap, so it is released with ber_memfree.
std::string ldap_filter_escape(std::string_view value) {
    struct berval in {};
    struct berval out {};
    in.bv_val = const_cast<char *>(value.data());
    in.bv_len = value.size();
    if (ldap_bv2escaped_filter_value(&in, &out) != 0 || !out.bv_val)
        return {};
    std::string escaped(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
    return escaped;
}

// Pairs every login attribute with every value: attributes {uid, mail} and values {"alice"} give
// "(|(uid=alice)(mail=alice))". Values go in as they are given, so callers escape them beforehand.
// user_filter "(objectClass=person)" and "objectClass=person" both become
// "(&(objectClass=person)(|...))". An empty result means the filter would exceed LDAP_FILTER_MAX.
std::string ldap_user_filter(const LdapAuth &e, const std::vector<std::string> &values) {
    std::string alternatives = "(|";
    for (const std::string &attribute : e.login_attributes)
        for (const std::string &value : values)
            alternatives += "(" + attribute + "=" + value + ")";
    alternatives += ")";
    const std::string &uf = e.user_filter;
    std::string filter;
    if (uf.empty())
        filter = alternatives;
    else if (uf[0] == '(')
        filter = "(&" + uf + alternatives + ")";
    else if (uf[0] == '&' || uf[0] == '|' || uf[0] == '!')
        filter = "(" + uf + alternatives + ")"; // "&(objectClass=person)" takes the alternatives in
    else
        filter = "(&(" + uf + ")" + alternatives + ")";
    return filter.size() > LDAP_FILTER_MAX ? std::string() : filter;
}

// An entry is usable only with all of these: enabled, a positive port, a non-empty base DN, a
// host, a domain and at least one login attribute. An invalid entry is kept in the config but
// skipped by every search and bind.
bool LdapAuth::validate() const {
    if (!enabled || port <= 0 || base_dn.empty() || host.empty() || login_attributes.empty() ||
        domain.empty())
        return false;
    // The host goes into a URI: nothing that would end or change its authority part.
    if (host.find_first_of(" /?#@[]\\\t\r\n") != std::string::npos)
        return false;
    // An empty proxy_host never disqualifies. A non-empty one makes the entry invalid when it
    // equals proxyhost, compared case-insensitively.
    std::string self = proxyhost;
    return proxy_host.empty() || !equals_nocase(proxy_host, self);
}

std::string LdapAuth::uri() const {
    return (ssl ? "ldaps://" : "ldap://") + host + ":" + std::to_string(port);
}

// ---- the directory cache -------------------------------------------------------------------------------

namespace {

// Names the directories did not know, remembered for a short while so that a client sending
// made-up names cannot make every request a directory search.
constexpr std::time_t MISS_LIFETIME = 60;
// Bounds the map so that many distinct made-up names cannot grow it without limit.
constexpr std::size_t MISSES_MAX = 10000;

// Records sit in chains, one per bucket, and each record is filed under ldap_cache_key of its
// name. The records of a name stay in the order they were stored.
struct DnCache {
    std::shared_mutex lock; // guards everything below
    std::vector<std::vector<LdapRecord>> buckets = std::vector<std::vector<LdapRecord>>(LDAP_CACHE_BUCKETS);
    // Kept in step with every erase and push, so ldap_cache_size and ldap_cache_rows do not have
    // to walk the chains.
    std::size_t count = 0;
    std::unordered_map<std::string, std::time_t> misses; // lower-case user name -> when
    // Set by ldap_cache_reset. ldap_cache_store_all refuses results tagged with any other value.
    unsigned generation = 0; // of the configuration whose searches may store records
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
DnCache &dn_cache() {
    static DnCache cache;
    return cache;
}

// The records of `login` (in `domain` unless empty) under the held lock, first stored first.
template <class Fn>
void for_each_record_unlocked(DnCache &cache, std::string_view login, std::string_view domain, Fn fn) {
    // The caller holds the cache lock, shared or unique. When fn returns false the walk stops. An
    // empty domain matches records of every domain.
    for (const LdapRecord &r : cache.buckets[ldap_cache_key(login)])
        if (equals_nocase(r.name, login) && (domain.empty() || equals_nocase(r.domain, domain)))
            if (!fn(r))
                return;
}

// The domain a user name gives for a lookup; empty for a plain name. A "dc=" domain is no realm.
std::string lookup_domain(std::string_view user) {
    // Unlike get_user_domain, a DN such as "cn=alice,dc=ex" gives "" here, so such a name is
    // looked up in every domain.
    if (user.find('@') != std::string_view::npos || user.find('\\') != std::string_view::npos)
        return get_user_domain(user);
    return {};
}

// Keyed by the lower-cased name, so "Alice" and "alice" share one entry. A name remembered at
// t=100 counts as a miss while now < 160.
bool miss_known(std::string_view user) {
    DnCache &cache = dn_cache();
    std::shared_lock guard(cache.lock);
    auto it = cache.misses.find(ascii_lower(user));
    return it != cache.misses.end() && it->second + MISS_LIFETIME > std::time(nullptr);
}

// When the map is full, expired names are pruned first. If it is still full, the name is not
// remembered and each request for it searches the directory again.
void miss_remember(std::string_view user) {
    DnCache &cache = dn_cache();
    std::unique_lock guard(cache.lock);
    std::time_t now = std::time(nullptr);
    if (cache.misses.size() >= MISSES_MAX)
        std::erase_if(cache.misses, [now](const auto &m) { return m.second + MISS_LIFETIME <= now; });
    if (cache.misses.size() < MISSES_MAX)
        cache.misses[ascii_lower(user)] = now;
}

} // namespace

namespace {

// A record with the same name and domain (case-insensitive) is replaced, never duplicated. The
// replacement goes to the end of its chain, and any remembered miss under the record's name is
// forgotten.
void store_unlocked(DnCache &cache, LdapRecord record) {
    std::vector<LdapRecord> &chain = cache.buckets[ldap_cache_key(record.name)];
    auto same = std::find_if(chain.begin(), chain.end(), [&](const LdapRecord &r) {
        return equals_nocase(r.name, record.name) && equals_nocase(r.domain, record.domain);
    });
    if (same != chain.end()) {
        chain.erase(same);
        cache.count--;
    }
    cache.misses.erase(ascii_lower(record.name));
    chain.push_back(std::move(record));
    cache.count++;
}

} // namespace

// The groups are learnt before the cache lock is taken, so the registry's lock and the cache's
// lock are never held together. This path stores whatever the generation.
void ldap_cache_store(LdapRecord record) {
    ldap_groups_learn(record.groups);
    DnCache &cache = dn_cache();
    std::unique_lock guard(cache.lock);
    store_unlocked(cache, std::move(record));
}

// All records go in under one lock, so the whole set is stored or none of it is. False means a
// newer ldap_cache_reset has happened since the search was tagged with `generation`.
bool ldap_cache_store_all(std::vector<LdapRecord> records, unsigned generation) {
    DnCache &cache = dn_cache();
    std::unique_lock guard(cache.lock);
    if (generation != cache.generation)
        return false;
    for (LdapRecord &r : records)
        store_unlocked(cache, std::move(r));
    return true;
}

// Empties the records and the remembered misses, then accepts only results tagged with the new
// generation.
void ldap_cache_reset(unsigned generation) {
    ldap_cache_clear();
    DnCache &cache = dn_cache();
    std::unique_lock guard(cache.lock);
    cache.generation = generation;
}

// Gives the record stored first. A plain name with records in several domains therefore gets its
// earliest one. An empty login name finds nothing.
bool check_dn_cache(std::string_view user, LdapRecord *record) {
    std::string login = ldap_login_name(user), domain = lookup_domain(user);
    if (login.empty())
        return false;
    DnCache &cache = dn_cache();
    std::shared_lock guard(cache.lock);
    bool found = false;
    for_each_record_unlocked(cache, login, domain, [&](const LdapRecord &r) {
        *record = r;
        found = true;
        return false;
    });
    return found;
}

// Returns copies of every record matching the name (and its domain, if the name gives one), taken
// under the shared lock.
std::vector<LdapRecord> ldap_cache_find(std::string_view user) {
    std::string login = ldap_login_name(user), domain = lookup_domain(user);
    std::vector<LdapRecord> out;
    DnCache &cache = dn_cache();
    std::shared_lock guard(cache.lock);
    for_each_record_unlocked(cache, login, domain, [&](const LdapRecord &r) {
        out.push_back(r);
        return true;
    });
    return out;
}

// A copy of every record, in bucket order, taken under one shared lock.
std::vector<LdapRecord> ldap_cache_rows() {
    DnCache &cache = dn_cache();
    std::shared_lock guard(cache.lock);
    std::vector<LdapRecord> out;
    out.reserve(cache.count);
    for (const std::vector<LdapRecord> &chain : cache.buckets)
        out.insert(out.end(), chain.begin(), chain.end());
    return out;
}

void ldap_cache_clear() {
    DnCache &cache = dn_cache();
    std::unique_lock guard(cache.lock);
    for (std::vector<LdapRecord> &chain : cache.buckets)
        chain.clear();
    cache.count = 0;
    cache.misses.clear();
}

// Only records stamped strictly before `before` are removed: with before=1000 a record at 999 goes
// and one at 1000 stays. Returns how many were removed.
int ldap_cache_expire(std::time_t before) {
    DnCache &cache = dn_cache();
    std::unique_lock guard(cache.lock);
    std::size_t removed = 0;
    for (std::vector<LdapRecord> &chain : cache.buckets)
        removed += std::erase_if(chain, [before](const LdapRecord &r) { return r.time < before; });
    cache.count -= removed;
    return static_cast<int>(removed);
}

std::size_t ldap_cache_size() {
    DnCache &cache = dn_cache();
    std::shared_lock guard(cache.lock);
    return cache.count;
}

// Removes every record of the login name, in the name's domain or in any domain for a plain name,
// and forgets the name's remembered miss, so the next set_connection_dn asks the directory. Groups
// "a,b,c" count as 3 and "" as 0.
void update_dn_cache(std::string_view user, std::string_view dn, std::string_view groups) {
    std::string login = ldap_login_name(user), domain = lookup_domain(user);
    // The groups are read for the log only: the record goes, and the directory is asked afresh.
    std::size_t group_count =
        groups.empty() ? 0 : static_cast<std::size_t>(std::count(groups.begin(), groups.end(), ',')) + 1;
    DnCache &cache = dn_cache();
    std::unique_lock guard(cache.lock);
    std::vector<LdapRecord> &chain = cache.buckets[ldap_cache_key(login)];
    std::size_t removed = std::erase_if(chain, [&](const LdapRecord &r) {
        return equals_nocase(r.name, login) && (domain.empty() || equals_nocase(r.domain, domain));
    });
    cache.count -= removed;
    cache.misses.erase(ascii_lower(user));
    // The lock is released before logging, so the log call never runs under the cache lock.
    guard.unlock();
    putlog(LOG_DEBUG | LOG_SECURITY, "ldap: record of %s removed (%zu), DN [%.*s], %zu groups", login.c_str(),
           removed, static_cast<int>(dn.size()), dn.data(), group_count);
}

// ---- group names -------------------------------------------------------------------------------------

namespace {

// Maps each short name to the groups that bear it. A short name stands for a group only while
// exactly one group bears it.
struct GroupNames {
    std::shared_mutex lock; // guards everything below
    // Lower-case short name -> the groups of that name: canonical DNs, or values that are no DN.
    std::unordered_map<std::string, std::vector<std::string>> by_name;
    // The total number of identities under all names, capped at LDAP_GROUPS_MAX.
    std::size_t count = 0;
    // Makes the registry-full warning appear once; only ldap_groups_forget_for_test resets it.
    bool full_logged = false;
};

GroupNames &group_names() {
    static GroupNames names;
    return names;
}

// A group as the registry knows it: who it is, its short name, whether it is a DN.
struct GroupKey {
    std::string identity;
    std::string name;
    bool dn = false;
};

// A value holding '=' that profile_dn_canonical can canonicalise is a DN. Its identity is the
// canonical form and its name comes from profile_dn_first_value. Any other value is its own
// identity and name, with dn false.
GroupKey group_key(std::string_view value) {
    std::string canonical =
        value.find('=') != std::string_view::npos ? profile_dn_canonical(value) : std::string();
    if (canonical.empty())
        return {std::string(value), std::string(value), false};
    return {std::move(canonical), profile_dn_first_value(value), true};
}

// Whether `key` is the only group of its short name; under the registry's lock.
bool name_unique_unlocked(const GroupNames &names, const GroupKey &key) {
    auto it = names.by_name.find(ascii_lower(key.name));
    return it != names.by_name.end() && it->second.size() == 1 && it->second[0] == key.identity;
}

} // namespace

// Names are only ever added here (ldap_groups_forget_for_test aside). Once a second group shares a
// name, that name stays ambiguous, and ldap_group_profiles stops giving it for either group. Clash
// warnings are gathered and logged after the lock is released.
void ldap_groups_learn(const std::vector<std::string> &groups) {
    GroupNames &names = group_names();
    std::vector<std::string> clashes; // logged once the lock is released
    bool full = false;
    for (const std::string &group : groups) {
        GroupKey key = group_key(group);
        if (key.name.empty())
            continue;
        std::string lowered = ascii_lower(key.name);
        {
            // The shared lock suffices for the common case of a group already known, so concurrent
            // requests do not serialise here.
            std::shared_lock guard(names.lock);
            auto it = names.by_name.find(lowered);
            if (it != names.by_name.end() &&
                std::find(it->second.begin(), it->second.end(), key.identity) != it->second.end())
                continue; // the common case: known already
        }
        // Checked again under the unique lock, because another thread may have added the same
        // group between the two locks. Without this check, the group would be counted twice and
        // reported as its own clash.
        std::unique_lock guard(names.lock);
        auto it = names.by_name.find(lowered);
        if (it != names.by_name.end() &&
            std::find(it->second.begin(), it->second.end(), key.identity) != it->second.end())
            continue;
        // Once the registry is full, further groups are not added. Their short names are then
        // never unique, so they match by DN only.
        if (names.count >= LDAP_GROUPS_MAX) {
            full = !names.full_logged;
            names.full_logged = true;
            continue;
        }
        std::vector<std::string> &known = names.by_name[lowered];
        known.push_back(key.identity);
        names.count++;
        if (known.size() > 1)
            clashes.push_back("ldap: the groups [" + known[0] + "] and [" + key.identity +
                              "] are both named [" + key.name + "]: rules naming [" + key.name +
                              "] match neither from now on; name the group by its DN, in double quotes");
    }
    for (const std::string &clash : clashes)
        putlog(LOG_WARNING | LOG_SECURITY, "%s", clash.c_str());
    if (full)
        putlog(LOG_WARNING | LOG_SECURITY,
               "ldap: %zu groups are known: the groups found from now on are matched by their DN only",
               LDAP_GROUPS_MAX);
}

// For each group, gives its identity, plus its short name when the group is a DN whose name is
// unique. Duplicates are dropped and first appearance sets the order. A group "CN=Sales,..." alone
// under its name gives both the canonical DN and the short name; after a second group bearing that
// name is learnt, it gives the DN only.
std::vector<std::string> ldap_group_profiles(const std::vector<std::string> &groups) {
    std::vector<std::string> out;
    auto add = [&out](std::string name) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(std::move(name));
    };
    GroupNames &names = group_names();
    std::shared_lock guard(names.lock);
    for (const std::string &group : groups) {
        GroupKey key = group_key(group);
        bool unique = key.dn && name_unique_unlocked(names, key);
        add(std::move(key.identity));
        if (unique)
            add(std::move(key.name));
    }
    return out;
}

// A DN whose short name is ambiguous or unknown is shown in double quotes, the form the clash
// warning asks rules to use. A value that is not a DN is returned as it is.
std::string ldap_group_shown(const std::string &group) {
    GroupKey key = group_key(group);
    if (!key.dn)
        return group;
    GroupNames &names = group_names();
    std::shared_lock guard(names.lock);
    return name_unique_unlocked(names, key) ? key.name : "\"" + group + "\"";
}

void ldap_groups_forget_for_test() {
    GroupNames &names = group_names();
    std::unique_lock guard(names.lock);
    names.by_name.clear();
    names.count = 0;
    names.full_logged = false;
}

// ---- the connection pool ---------------------------------------------------------------------------------

namespace {

// MAXTHREADS of 100 gives 5 pooled handles; anything under 40 gives 1.
std::size_t pool_limit() {
    return static_cast<std::size_t>(std::max(1, MAXTHREADS / 20));
}

// Accepts null, so the failure paths can close a handle they may never have obtained.
void handle_close(LDAP *ld) {
    if (ld)
        ldap_unbind_ext_s(ld, nullptr, nullptr);
}

} // namespace

// A handle from another generation is closed instead of pooled. When the pool is full, the oldest
// handle (at the front) is evicted. Closing happens after the lock is released, because unbinding
// sends a request to the server.
void LdapPool::Add(Entry entry) {
    LDAP *evicted = nullptr;
    {
        std::lock_guard guard(lock_);
        if (entry.generation != generation_) {
            evicted = entry.ld;
        } else {
            if (entries_.size() >= pool_limit()) {
                evicted = entries_.front().ld;
                entries_.erase(entries_.begin());
            }
            // Stamped on every return to the pool, so Clean ages a handle from its last use.
            entry.added = std::time(nullptr);
            entries_.push_back(std::move(entry));
        }
    }
    handle_close(evicted);
}

// Takes the first match in insertion order and removes it from the pool, so the caller owns the
// handle alone until it calls Add or closes it. An empty domain or server matches any. The domain
// is compared case-insensitively and the server URI exactly.
bool LdapPool::Find(std::string_view domain, int min_state, std::string_view server, Entry *out) {
    std::lock_guard guard(lock_);
    putlog(LOG_DEBUG, "ldap: pool size: %d", static_cast<int>(entries_.size()));
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->ld || it->state < min_state || (!domain.empty() && !equals_nocase(it->domain, domain)) ||
            (!server.empty() && it->server != server))
            continue;
        *out = std::move(*it);
        entries_.erase(it);
        return true;
    }
    return false;
}

// With `all`, every handle is closed. Otherwise a handle goes when more than
// LDAP_OPERATION_TIMEOUT seconds have passed since its last Add, or when the handles already kept
// fill the limit. Returns the number closed.
int LdapPool::Clean(bool all) {
    std::vector<LDAP *> closing;
    int before;
    {
        std::lock_guard guard(lock_);
        before = static_cast<int>(entries_.size());
        std::time_t now = std::time(nullptr);
        std::vector<Entry> kept;
        for (Entry &e : entries_) {
            if (all || e.added + LDAP_OPERATION_TIMEOUT < now || kept.size() >= pool_limit())
                closing.push_back(e.ld);
            else
                kept.push_back(std::move(e));
        }
        entries_ = std::move(kept);
    }
    for (LDAP *ld : closing)
        handle_close(ld);
    if (!closing.empty())
        putlog(LOG_SECURITY, "ldap: deleted %d out of % d connections", static_cast<int>(closing.size()),
               before);
    return static_cast<int>(closing.size());
}

int LdapPool::size() {
    std::lock_guard guard(lock_);
    return static_cast<int>(entries_.size());
}

// From now on, Add closes any handle created under another generation.
void LdapPool::generation_set(unsigned generation) {
    std::lock_guard guard(lock_);
    generation_ = generation;
}

// ---- directory operations ---------------------------------------------------------------------------------

namespace {

// The diagnostic text the handle holds after a failure, or empty when there is none. libldap
// allocates it, so it is freed with ldap_memfree.
std::string diagnostic(LDAP *ld) {
    char *text = nullptr;
    std::string out;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_OPT_SUCCESS && text) {
        out = text;
        ldap_memfree(text);
    }
    return out;
}

// Demands a valid server certificate and at least TLS 1.2. Any option libldap refuses fails the
// whole connection rather than leaving TLS weaker.
bool set_tls_options(LDAP *ld) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum) != LDAP_OPT_SUCCESS)
        return false;
    // The system's store and the network section's CA file together: a directory signed by the
    // company's own CA is trusted without giving up the public ones.
    struct stat st {};
    // The system directory is added only when it exists, so a host without it still gets the CA
    // file below.
    if (::stat("/etc/ssl/certs", &st) == 0 && S_ISDIR(st.st_mode) &&
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, "/etc/ssl/certs") != LDAP_OPT_SUCCESS)
        return false;
    // Read now, not at update(): the network section may be loaded after this one, or edited since.
    std::string cafile = network_section ? network_section->cafile_get() : std::string();
    if (!cafile.empty() && ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, cafile.c_str()) != LDAP_OPT_SUCCESS)
        return false;
    // LDAP_OPT_X_TLS_NEWCTX with 0 builds a new client TLS context from the options set above.
    // Without it, those options would not apply to this handle.
    int server = 0;
    return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server) == LDAP_OPT_SUCCESS;
}

} // namespace

// ldap_initialize only parses the URI; the server is first contacted at the bind. Each failure is
// logged, closes the handle and gives null.
LDAP *ldap_connect(const LdapAuth &e) {
    LDAP *ld = nullptr;
    std::string uri = e.uri();
    int rc = ldap_initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS || !ld) {
        putlog(LOG_ERROR | LOG_SECURITY, "ldap_init: [LDAP:%d:%s] %s", rc, ldap_err2string(rc), uri.c_str());
        return nullptr;
    }
    // Protocol 3 is set before any operation, because the handle would otherwise start at the
    // library default.
    int version = LDAP_VERSION3;
    if ((rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible version, server %s:%d", rc,
               ldap_err2string(rc), e.host.c_str(), e.port);
        handle_close(ld);
        return nullptr;
    }
    // The handle's current limit, from the library defaults, wins when it is smaller: an effective
    // limit of 1024 against a current 500 gives 500.
    int limit = e.effective_size_limit, current = 0;
    if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &current) == LDAP_OPT_SUCCESS && current > 0 &&
        current < limit) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[LDAP: max record query limit] supported: %d, server %s:%d",
               current, e.host.c_str(), e.port);
        limit = current;
    }
    int time_limit = LDAP_OPERATION_TIMEOUT;
    struct timeval network = {LDAP_NETWORK_TIMEOUT, 0};
    struct timeval operation = {LDAP_OPERATION_TIMEOUT, 0};
    // Referrals are not chased: they would carry a user's password to servers nobody configured.
    bool ok = ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &limit) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &time_limit) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
              (!e.ssl || set_tls_options(ld));
    if (!ok) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP] cannot set the options of a connection to %s", uri.c_str());
        handle_close(ld);
        return nullptr;
    }
    return ld;
}

// Refuses locally when exactly one of DN and password is empty, or when both are empty and
// anonymous binds are not allowed. A DN with an empty password would be an unauthenticated bind,
// which servers may report as success. Negative codes come from the client library (no answer),
// and positive ones are the server's verdict; callers tell the two apart by sign.
int korvane_ldap_bind(LDAP *ld, const LdapAuth &e, const std::string &dn, const std::string &password,
                      bool anonymous_ok) {
    // The password is never written to the log.
    putlog(LOG_DEBUG | LOG_SECURITY, "user:%s pwd:%s", dn.c_str(), "***");
    if (dn.empty() != password.empty() || (dn.empty() && !anonymous_ok)) {
        putlog(LOG_WARNING | LOG_SECURITY, "ldap: no bind as [%s] on %s: %s", dn.c_str(), e.uri().c_str(),
               dn.empty() ? "empty DN" : "empty password");
        // Reported as a password refusal (positive), so callers do not retry it as an outage.
        return LDAP_INVALID_CREDENTIALS;
    }
    struct berval credentials {};
    credentials.bv_val = const_cast<char *>(password.data());
    credentials.bv_len = password.size();
    // LDAP_SASL_SIMPLE with a berval is a simple bind. A null DN with empty credentials is an
    // anonymous bind.
    int rc = ldap_sasl_bind_s(ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                              nullptr, nullptr);
    if (rc < 0) {
        // No answer at all: the server is down, silent, or its certificate was refused.
        std::string diag = diagnostic(ld);
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] cannot reach %s%s%s%s", rc, ldap_err2string(rc),
               e.uri().c_str(),
               e.ssl ? " (TLS: is its certificate signed by a trusted CA, for this host name?)" : "",
               diag.empty() ? "" : ": ", diag.c_str());
    }
    return rc;
}

namespace {

// Reads values by bv_len, so values holding NUL survive. An attribute the entry lacks gives an
// empty list.
std::vector<std::string> values_of(LDAP *ld, LDAPMessage *entry, const std::string &attribute) {
    std::vector<std::string> out;
    struct berval **values = ldap_get_values_len(ld, entry, attribute.c_str());
    if (!values)
        return out;
    for (int i = 0; values[i]; i++)
        out.emplace_back(values[i]->bv_val, values[i]->bv_len);
    ldap_value_free_len(values);
    return out;
}

// A missing DN gives "". A longer DN is cut to 511 characters, and the cut form is what records
// and group matching use.
std::string dn_of(LDAP *ld, LDAPMessage *entry) {
    char *dn = ldap_get_dn(ld, entry);
    std::string out = dn ? dn : "";
    if (dn)
        ldap_memfree(dn);
    if (out.size() > 511)
        out.resize(511);
    return out;
}

std::string record_domain(const LdapAuth &e) {
    return e.domain.empty() ? LDAP_NO_DOMAIN : e.domain;
}

// Records collected by one search before they go into the cache.
struct Collected {
    // Deduplicated by name and domain, case-insensitively, through find.
    std::vector<LdapRecord> records;

    LdapRecord *find(std::string_view name, std::string_view domain) {
        for (LdapRecord &r : records)
            if (equals_nocase(r.name, name) && equals_nocase(r.domain, domain))
                return &r;
        return nullptr;
    }
    std::vector<std::string> group_objects; // every group the group search found, members or not

    // Skips empty values and groups the record already names, so a group found through both the
    // attribute and the group search is listed once.
    void add_group(LdapRecord &r, std::string_view value) {
        std::string group(value);
        if (group.empty() || std::find(r.groups.begin(), r.groups.end(), group) != r.groups.end())
            return;
        putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]",
               "ldap", group.c_str(), r.name.c_str(), r.domain.c_str());
        r.groups.push_back(std::move(group));
    }
    // Every group named: the records' and the group objects.
    std::vector<std::string> groups() const {
        std::vector<std::string> all = group_objects;
        for (const LdapRecord &r : records)
            all.insert(all.end(), r.groups.begin(), r.groups.end());
        return all;
    }
};

// The name and domain a login attribute's value gives; false when its realm is not the entry's.
bool value_name(const LdapAuth &e, std::string_view value, std::string *name, std::string *domain) {
    std::size_t at = value.find('@');
    if (at == std::string_view::npos) {
        *name = std::string(value);
        *domain = record_domain(e);
        return !name->empty();
    }
    std::string_view realm = value.substr(at + 1);
    if (!e.domain.empty() && !equals_nocase(e.domain, realm))
        return false;
    *name = std::string(value.substr(0, at));
    *domain = std::string(realm);
    return !name->empty() && !domain->empty();
}

void collect_users(LDAP *ld, LDAPMessage *result, const LdapAuth &e, Collected *out) {
    // One timestamp for the whole result, which ldap_cache_expire later compares against.
    std::time_t now = std::time(nullptr);
    for (LDAPMessage *entry = ldap_first_entry(ld, result); entry; entry = ldap_next_entry(ld, entry)) {
        std::string dn = dn_of(ld, entry);
        std::vector<std::string> groups;
        // Groups are read from the user's own attributes only when no group filter is set;
        // otherwise collect_groups supplies them.
        if (e.group_filter.empty())
            for (const std::string &attribute : e.group_attributes)
                for (std::string &value : values_of(ld, entry, attribute)) {
                    putlog(LOG_DEBUG | LOG_SECURITY, "searching for group info: %s", value.c_str());
                    groups.push_back(std::move(value));
                }
        // Every value of every login attribute becomes its own record sharing the entry's DN: an
        // entry with uid "alice" and mail "a@x" can yield two records. The first entry to give a
        // name and domain wins, and later ones are skipped.
        for (const std::string &attribute : e.login_attributes)
            for (const std::string &value : values_of(ld, entry, attribute)) {
                putlog(LOG_DEBUG | LOG_SECURITY, "UserDN: %s found value for Login attribute: %s", dn.c_str(),
                       value.c_str());
                std::string name, domain;
                if (!value_name(e, value, &name, &domain))
                    continue;
                if (out->find(name, domain)) {
                    putlog(LOG_DEBUG | LOG_SECURITY,
                           "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]", "ldap",
                           name.c_str(), dn.c_str(), domain.c_str());
                    continue;
                }
                putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]",
                       "ldap", name.c_str(), dn.c_str(), domain.c_str());
                out->records.push_back({now, name, dn, domain, {}});
                LdapRecord &record = out->records.back();
                for (const std::string &group : groups) {
                    std::string gname, gdomain;
                    // A group named with a realm counts only in the entry's own.
                    if (group.find('@') != std::string::npos && group.find('=') == std::string::npos) {
                        if (value_name(e, group, &gname, &gdomain))
                            out->add_group(record, gname);
                    } else {
                        out->add_group(record, group);
                    }
                }
            }
    }
}

// Members of the group objects: a DN names the collected users of that DN, another value a
// login name.
void collect_groups(LDAP *ld, LDAPMessage *result, const LdapAuth &e, Collected *out) {
    // Each group object's DN is recorded even when it has no collected member, so
    // ldap_groups_learn still hears of it.
    for (LDAPMessage *entry = ldap_first_entry(ld, result); entry; entry = ldap_next_entry(ld, entry)) {
        std::string group_dn = dn_of(ld, entry);
        out->group_objects.push_back(group_dn);
        for (const std::string &attribute : e.group_attributes)
            for (const std::string &member : values_of(ld, entry, attribute)) {
                // A DN member is matched to the records' DNs by case-insensitive string
                // comparison, without canonicalising either side.
                if (member.find('=') != std::string::npos) {
                    for (LdapRecord &r : out->records)
                        if (equals_nocase(r.dn, member))
                            out->add_group(r, group_dn);
                    continue;
                }
                std::string name, domain;
                if (!value_name(e, member, &name, &domain))
                    continue;
                if (LdapRecord *r = out->find(name, domain))
                    out->add_group(*r, group_dn);
            }
    }
}

// ldap_search_ext_s with the entry's limits. A result cut by the size limit still counts.
int search(LDAP *ld, const LdapAuth &e, const std::string &filter, std::vector<std::string> &attributes,
           int size_limit, LDAPMessage **result, const char *what) {
    // The array must end with a null pointer. It points into the strings of `attributes`, which is
    // why the vector is passed non-const and must outlive the call.
    std::vector<char *> attrs;
    for (std::string &a : attributes)
        attrs.push_back(a.data());
    attrs.push_back(nullptr);
    struct timeval timeout = {LDAP_OPERATION_TIMEOUT, 0};
    *result = nullptr;
    int rc = ldap_search_ext_s(ld, e.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0,
                               nullptr, nullptr, &timeout, size_limit, result);
    if (rc != LDAP_SUCCESS)
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] %s search [%s] under [%s] pMsg is %s", rc,
               ldap_err2string(rc), what, filter.c_str(), e.base_dn.c_str(), *result ? "Not NULL" : "NULL");
    // A result cut short by the size limit is kept for the caller. Any other failure frees it, so
    // a non-null result always belongs to the caller, who frees it with ldap_msgfree.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED && *result) {
        ldap_msgfree(*result);
        *result = nullptr;
    }
    return rc;
}

} // namespace

// An empty login searches every user with the entry's size limit; a login asks for at most one
// entry. Returns -1 when the user search got no answer from the client side, 0 for a configuration
// problem or no result, and otherwise the number of user entries, or of group entries when the
// group search ran.
int korvane_ldap_to_cache(LDAP *ld, const LdapAuth &e, std::string_view login) {
    if (e.login_attributes.empty()) {
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", "in Ldap Rule atleast 1 Login attribute required");
        return 0;
    }
    if (!ld) {
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", "in obtaining Ldap Pointer to proceed");
        return 0;
    }
    std::vector<std::string> values;
    if (login.empty()) {
        // "*" goes in unescaped on purpose: it is the wildcard that matches every value.
        values.push_back("*");
    } else {
        // The name as the client typed it and its bare login: uid holds "alice", a principal
        // attribute "alice@EXAMPLE.COM". Both escaped: the client's text is never filter syntax.
        values.push_back(ldap_filter_escape(login));
        std::string bare = ldap_login_name(login);
        if (bare != login)
            values.push_back(ldap_filter_escape(bare));
    }
    std::string filter = ldap_user_filter(e, values);
    if (filter.empty()) {
        putlog(LOG_ERROR | LOG_SECURITY, "ldap: the search filter of %s would be longer than %zu characters",
               e.uri().c_str(), LDAP_FILTER_MAX);
        return 0;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "bind_filter: [%s]", filter.c_str());
    std::vector<std::string> attributes = e.login_attributes;
    attributes.insert(attributes.end(), e.group_attributes.begin(), e.group_attributes.end());
    for (std::size_t i = 0; i < attributes.size(); i++)
        putlog(LOG_DEBUG | LOG_SECURITY, "user search Requested Attributes: %d# %s", static_cast<int>(i),
               attributes[i].c_str());
    LDAPMessage *result = nullptr;
    int rc = search(ld, e, filter, attributes, login.empty() ? e.effective_size_limit : 1, &result, "user");
    if (!result)
        return rc < 0 ? -1 : 0;
    int users = ldap_count_entries(ld, result);
    putlog(LOG_DEBUG | LOG_SECURITY, "user search returned %d matching entries", users);
    Collected collected;
    collect_users(ld, result, e, &collected);
    ldap_msgfree(result);
    putlog(LOG_SECURITY, "ldap: entries returned [%d] refreshed [%d]", users,
           static_cast<int>(collected.records.size()));

    int found = users;
    if (!e.group_filter.empty() && !collected.records.empty()) {
        putlog(LOG_DEBUG | LOG_SECURITY, "GROUP FILTER: %s", e.group_filter.c_str());
        std::vector<std::string> group_attributes = e.group_attributes;
        // The group search's code is ignored: a partial result is still used, and no result leaves
        // the user records without group objects.
        search(ld, e, e.group_filter, group_attributes, e.effective_size_limit, &result, "group");
        if (result) {
            found = ldap_count_entries(ld, result);
            putlog(LOG_DEBUG | LOG_SECURITY, "group num_entries_returned: %d", found);
            collect_groups(ld, result, e, &collected);
            ldap_msgfree(result);
        }
    }
    // The groups are learnt before any record that names them is stored: a short name that has
    // become ambiguous is never given for a moment. A search that began before the section changed
    // found what the old entries say: its records are dropped (its groups stay known).
    ldap_groups_learn(collected.groups());
    // A dropped store leaves the return value unchanged, so callers still see what the directory
    // found.
    if (!ldap_cache_store_all(std::move(collected.records), e.generation))
        putlog(LOG_DEBUG | LOG_SECURITY,
               "ldap: %s: the section changed during the search, its result is dropped", e.uri().c_str());
    return found;
}

namespace {

// A handle bound as the entry's service account: from the pool when `pooled` allows (rebound when
// someone else used it last), else a new one. False when none could be had (logged).
bool service_handle(const LdapAuth &e, unsigned generation, bool pooled, LdapPool::Entry *out,
                    bool *from_pool) {
    // A pooled handle already bound (state 2) as this service account is used as it is. Any other
    // pooled handle is rebound first, and the pool's handle is preferred over a new connection.
    LdapPool::Entry h;
    *from_pool = pooled && ldap_pool.Find(e.domain, 0, e.uri(), &h);
    if (*from_pool && h.state == 2 && h.bound_as == e.bind_name) {
        *out = std::move(h);
        return true;
    }
    // At most two attempts: a pooled handle whose bind gets no answer is closed and one new
    // connection is tried. A refusal by the server (positive code) or a failing new connection
    // ends at once.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!h.ld) {
            *from_pool = false;
            h.ld = ldap_connect(e);
            h.domain = e.domain;
            h.server = e.uri();
            h.generation = generation;
            if (!h.ld)
                return false;
        }
        // An empty bind DN and secret give an anonymous bind, which the service account is
        // allowed.
        int rc = korvane_ldap_bind(h.ld, e, e.bind_name, e.bind_secret, true);
        if (rc == LDAP_SUCCESS) {
            h.state = 2;
            h.bound_as = e.bind_name;
            *out = std::move(h);
            return true;
        }
        if (rc > 0)
            putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] service account [%s] refused by %s", rc,
                   ldap_err2string(rc), e.bind_name.c_str(), e.uri().c_str());
        // Read before the next attempt clears *from_pool, so only a pooled handle earns a retry.
        bool was_pooled = *from_pool;
        handle_close(h.ld);
        h.ld = nullptr;
        // A pooled handle the server has dropped meanwhile: one new connection is worth a try.
        if (rc > 0 || !was_pooled)
            return false;
    }
    return false;
}

// One search of the entry into the cache as its service account; a pooled handle found dead is
// replaced once. The search's result, -1 when the directory could not be asked.
int service_search(const LdapAuth &e, unsigned generation, std::string_view login) {
    // A pooled handle whose search gets no answer (-1) is closed, and the search is made once more
    // on a new connection. A result of 0 or more keeps the handle for the pool, where Add drops it
    // if the generation has changed meanwhile.
    LdapPool::Entry h;
    bool from_pool = false;
    if (!service_handle(e, generation, true, &h, &from_pool))
        return -1;
    int found = korvane_ldap_to_cache(h.ld, e, login);
    if (found < 0 && from_pool) {
        handle_close(h.ld);
        h = LdapPool::Entry();
        if (!service_handle(e, generation, false, &h, &from_pool))
            return -1;
        found = korvane_ldap_to_cache(h.ld, e, login);
    }
    if (found < 0)
        handle_close(h.ld);
    else
        ldap_pool.Add(std::move(h));
    return found;
}

} // namespace

void ldap_init_routine(const LdapConfig &config) {
    // Invalid entries are skipped. A size_limit of exactly 1 means users are looked up one by one:
    // 0 or a negative value becomes 1024 in update() and is searched whole, while 1 is skipped
    // here.
    for (const LdapAuth &e : config.entries) {
        if (!e.valid)
            continue;
        if (e.effective_size_limit <= 1) {
            putlog(LOG_DEBUG | LOG_SECURITY, "ldap: %s: size limit 1, users are looked up one by one",
                   e.uri().c_str());
            continue;
        }
        service_search(e, config.generation, "");
    }
}

bool re_check_dn_cache(const LdapConfig &config, std::string_view user) {
    // Each valid entry whose domain matches the user's, or every valid entry for a plain name, is
    // searched in turn. The first entry that finds anything ends the walk.
    std::string domain = get_user_domain(user);
    std::string login = ldap_login_name(user);
    for (const LdapAuth &e : config.entries) {
        if (!e.valid || (!domain.empty() && !equals_nocase(domain, e.domain)))
            continue;
        // "DOMAIN\login" is looked up by its login: directories hold no such value.
        if (service_search(e, config.generation, user.find('\\') != std::string_view::npos ? login : user) >
            0)
            return true;
    }
    return false;
}

// ---- the section -----------------------------------------------------------------------------------------

namespace {

// Guards the flags below and the condition variable's waits.
std::mutex refresher_lock; // guards the four below
std::condition_variable refresher_wake;
bool refresh_wanted = false;
// Requests made before the start-up hook are dropped; the hook then makes one itself when LDAP is
// enabled.
bool refresher_allowed = false; // from the start-up hook on
// Makes the thread be created at most once, unless creation failed.
bool refresher_started = false;

void refresh_once() {
    if (!ldap_section)
        return;
    std::shared_ptr<const LdapConfig> config = ldap_section->config_get();
    if (!config->enabled)
        return;
    // Taken before searching, so records refreshed in this pass are stamped at or after `started`
    // and survive the expiry below. With period 600 and started 10000, records before 9400 go, and
    // a user looked up alone at 9500 stays.
    std::time_t started = std::time(nullptr);
    ldap_init_routine(*config);
    // Users the directories no longer list go; those just read, and users looked up one by one
    // within the period, stay.
    int period = password_cachexpire > 0 ? password_cachexpire : 600;
    int expired = ldap_cache_expire(started - period);
    putlog(LOG_SECURITY, "ldap: directory cache holds %zu users (%d expired)", ldap_cache_size(), expired);
}

void *refresher_thread(void *) {
    for (;;) {
        {
            std::unique_lock guard(refresher_lock);
            // The predicate covers spurious wake-ups and a request made while the last pass ran.
            // Several requests during one pass collapse into one further pass.
            refresher_wake.wait(guard, [] { return refresh_wanted; });
            refresh_wanted = false;
        }
        refresh_once();
    }
    return nullptr;
}

// Runs once at start-up. The timer calls ldap_configure every cache-expiry period (600 seconds
// when unset) to prune the pool and start another pass.
int ldap_startup(void *, void *) {
    {
        std::lock_guard guard(refresher_lock);
        refresher_allowed = true;
    }
    if (ldap_section && ldap_section->is_ldap_enabled())
        ldap_refresh_request();
    if (global && global->timers)
        timers_add(global->timers, password_cachexpire > 0 ? password_cachexpire : 600, TIMER_REPEAT,
                   ldap_configure, nullptr);
    return 0;
}

} // namespace

// The first request creates the thread, which finds refresh_wanted already set and needs no
// notify; later requests notify it. If creation fails, refresher_started is reset so the next
// request tries again.
void ldap_refresh_request() {
    bool start = false;
    {
        std::lock_guard guard(refresher_lock);
        if (!refresher_allowed)
            return;
        refresh_wanted = true;
        // The thread starts with the first directory switched on: a proxy without one has no thread.
        start = !refresher_started;
        refresher_started = true;
        if (!start)
            refresher_wake.notify_one();
    }
    if (start && thread_create_internal(refresher_thread, nullptr) < 0) {
        putlog(LOG_ERROR | LOG_SECURITY,
               "ldap: the directory refresher thread could not start: users are read "
               "one by one at their first login only");
        std::lock_guard guard(refresher_lock);
        refresher_started = false;
    }
}

void ldap_refresh_now_for_test() {
    refresh_once();
}

// With LDAP off, every handle and record is dropped; otherwise stale handles are pruned and a
// refresh is requested.
void ldap_configure(void *) {
    if (!ldap_section || !ldap_section->is_ldap_enabled()) {
        ldap_pool.Clean(true);
        ldap_cache_clear();
        return;
    }
    ldap_pool.Clean(false);
    ldap_refresh_request();
}

// config_ starts as an empty config, so config_get never returns null even before the first
// update().
LdapSection::LdapSection() : Section("ldap", LOCK_RW), config_(std::make_shared<const LdapConfig>()) {
    layout_require(GLOBALS, ENTRY);
    // libldap sets up its global options at its first call, without a lock: that call is made here,
    // on the main thread, before the refresher and the workers can make theirs at the same time.
    int version = 0;
    // The value read is ignored; only the call matters.
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    hooks.Add(ldap_startup, hook_kind::startup);
}

// Builds a whole new config and swaps it in, so readers holding the old snapshot keep a consistent
// view.
void LdapSection::update() {
    auto config = std::make_shared<LdapConfig>();
    config->enabled = globals[0].value != 0;
    // Every update gets a new generation, even when nothing changed, and the cached records are
    // dropped each time.
    config->generation = ++generation_;
    int index = 0;
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        index++;
        LdapAuth e;
        e.enabled = f[0].value != 0;
        e.comment = f[1].text;
        e.proxy_host = f[2].text;
        e.host = f[3].text;
        e.port = f[4].value;
        e.ssl = f[5].value != 0;
        e.reserved = f[6].value;
        e.size_limit = f[7].value;
        e.user_filter = f[8].text;
        e.group_filter = f[9].text;
        e.bind_dn = f[10].text;
        e.bind_password = f[11].text;
        e.base_dn = f[12].text;
        e.domain = f[13].text;
        for (const std::string &a : f[14].strings)
            if (!a.empty())
                e.login_attributes.push_back(a);
        for (const std::string &a : f[15].strings)
            if (!a.empty())
                e.group_attributes.push_back(a);
        e.bind_name = e.bind_dn;
        // The stored bind password is scrambled. The context string names the field in any message
        // about unscrambling it.
        e.bind_secret = unscramble_installation(
            e.bind_password, "section ldap, entry " + std::to_string(index) + ", field bind_password");
        e.valid = e.validate();
        // A size_limit below 1 becomes 1024: 0 gives 1024, 1 stays 1, and 50 stays 50.
        e.effective_size_limit = e.size_limit < 1 ? 1024 : e.size_limit;
        e.generation = generation_;
        if (e.valid && !e.ssl && config->enabled)
            putlog(
                LOG_WARNING | LOG_SECURITY,
                "section ldap, entry %d: %s is not encrypted: passwords cross the network in clear (use ssl)",
                index, e.uri().c_str());
        config->entries.push_back(std::move(e));
    }
    // Published on its own, so an enabled test need not copy the config snapshot.
    enabled_.store(config->enabled, std::memory_order_relaxed);
    config_ = std::move(config);
    // What the old entries found may be wrong for the new ones.
    ldap_pool.generation_set(generation_);
    ldap_pool.Clean(true);
    ldap_cache_reset(generation_);
    if (config_->enabled)
        ldap_refresh_request();
}

std::shared_ptr<const LdapConfig> LdapSection::config_get() {
    // A snapshot the caller may keep: it stays valid even after update() replaces config_.
    return atomic_read(&config_);
}

// ---- per request ---------------------------------------------------------------------------------------

namespace {

int dn_parts(std::string_view dn) {
    // Counts commas: "cn=a,ou=b,dc=c" gives 3 and "" gives 0.
    return dn.empty() ? 0 : static_cast<int>(std::count(dn.begin(), dn.end(), ',')) + 1;
}

void connection_fill(CONNECTION_T *c, const LdapRecord &r) {
    // The DN here is what auth_ldap binds as.
    c->ldap_dn = r.dn;
    // Made afresh for every request: a short name another group has taken since stops matching.
    c->ldap_profiles = StringList(ldap_group_profiles(r.groups));
}

} // namespace

int set_connection_dn(const std::string &user, CONNECTION_T *c) {
    // Cleared first, so a failed lookup never leaves the DN or profiles of an earlier user on the
    // connection.
    c->ldap_dn.clear();
    c->ldap_profiles = StringList();
    // Returns -1 when LDAP is off, the name is empty or the user is unknown; otherwise the number
    // of DN components. The order is cache, then remembered miss, then a directory search, then
    // the cache again, which the search fills.
    if (!ldap_section || !ldap_section->is_ldap_enabled() || user.empty())
        return -1;
    LdapRecord record;
    if (!check_dn_cache(user, &record)) {
        if (miss_known(user))
            return -1;
        std::shared_ptr<const LdapConfig> config = ldap_section->config_get();
        // Found now, the user's first request already has its DN and profiles.
        if (!re_check_dn_cache(*config, user) || !check_dn_cache(user, &record)) {
            // Also remembered when the search found the user but stored nothing, as when the
            // section changed during the search.
            miss_remember(user);
            return -1;
        }
    }
    connection_fill(c, record);
    return dn_parts(record.dn);
}

int auth_ldap(const std::string &user, const std::string &password, CONNECTION_T *c) {
    // Returns 1 when the directory accepted the password, 0 when it refused, and -1 when no
    // directory could give a verdict. Needs set_connection_dn to have set the connection's DN
    // first.
    if (!ldap_section || !ldap_section->is_ldap_enabled())
        return -1;
    int result = -1;
    // Copied before any directory call, so the DN bound as is the one found for this request.
    const std::string dn = c->ldap_dn;
    if (dn.empty()) {
        putlog(LOG_WARNING | LOG_SECURITY, "LDAP: %s", "Authentication could not be performed");
        return -1;
    }
    // Refused without asking the server: a DN with an empty password would be an unauthenticated
    // bind.
    if (password.empty()) {
        putlog(LOG_WARNING | LOG_SECURITY, "LDAP: authentication %s: user[%s]", "failed", user.c_str());
        return 0;
    }
    LdapRecord record;
    // The cached record's domain is preferred over the one the typed name gives. LDAP_NO_DOMAIN
    // becomes "", which lets every entry be tried.
    std::string domain = check_dn_cache(user, &record) ? record.domain : get_user_domain(user);
    if (domain == LDAP_NO_DOMAIN)
        domain.clear();
    std::shared_ptr<const LdapConfig> config = ldap_section->config_get();

    // On success the handle goes back to the pool bound as the user (state 2), and service_handle
    // rebinds it before its next search because bound_as differs. A refusal pools it unbound
    // (state 0). No answer closes it and gives -1, so the caller tries another server.
    auto bind_as_user = [&](LdapPool::Entry &h, const LdapAuth &e) {
        int rc = korvane_ldap_bind(h.ld, e, dn, password, false);
        if (rc == LDAP_SUCCESS) {
            putlog(LOG_SECURITY, "LDAP: authentication %s: user[%s]", "succeeded", user.c_str());
            h.state = 2;
            h.bound_as = dn;
            ldap_pool.Add(std::move(h));
            return 1;
        }
        if (rc < 0) { // no answer: not a verdict on the password
            handle_close(h.ld);
            return -1;
        }
        putlog(LOG_WARNING | LOG_SECURITY, "LDAP: authentication %s: user[%s]", "failed", user.c_str());
        h.state = 0;
        h.bound_as.clear();
        ldap_pool.Add(std::move(h));
        return 0;
    };

    const LdapAuth *pooled_entry = nullptr;
    LdapPool::Entry h;
    // Any pooled handle of the domain, from any server. It is used only when its URI is a valid
    // entry's in the current config; otherwise it is closed.
    if (ldap_pool.Find(domain, 0, "", &h)) {
        for (const LdapAuth &e : config->entries)
            if (e.valid && e.uri() == h.server)
                pooled_entry = &e;
        if (pooled_entry)
            result = bind_as_user(h, *pooled_entry);
        else
            handle_close(h.ld);
    }
    // Runs while the result is -1: entries are tried on new connections until one server gives a
    // verdict. One refusal ends the walk with 0.
    for (std::size_t i = 0; result != 1 && result != 0 && i < config->entries.size(); i++) {
        const LdapAuth &e = config->entries[i];
        if (!e.valid || (!domain.empty() && !equals_nocase(domain, e.domain)))
            continue;
        putlog(LOG_DEBUG | LOG_SECURITY,
               "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]",
               domain.empty() ? LDAP_NO_DOMAIN : domain.c_str(), e.domain.c_str(), dn.c_str(),
               e.base_dn.c_str());
        LdapPool::Entry fresh;
        fresh.ld = ldap_connect(e);
        if (!fresh.ld)
            continue;
        fresh.domain = e.domain;
        fresh.server = e.uri();
        fresh.generation = config->generation;
        int r = bind_as_user(fresh, e);
        // A server that gave no answer leaves the result as it was, so the next entry is tried.
        if (r >= 0)
            result = r;
    }
    putlog(result == 1 ? LOG_SECURITY : LOG_WARNING | LOG_SECURITY, "LDAP: %s",
           result == 1   ? "Authentication successful"
           : result == 0 ? "Authentication failed"
                         : "Authentication could not be performed");
    return result;
}
