// LDAP directories ("ldap"): who a user is in the company's directory (the DN), which groups the
// user belongs to (the user's LDAP profiles, which access rules, profiles and filters match), and
// whether a password is right (a bind as the user).
//
// What the directories say is kept in the directory cache, keyed by login name: filled in bulk by
// the refresher thread whenever the section changes and every password_cachexpire seconds, and
// user by user when a login name is not known yet. Directory connections are kept in a small pool;
// each remembers whom it is bound as, so that searches run only as the entry's service account.
//
// Locks: the section's read lock only to copy the current entries (LdapConfig, immutable); the
// cache's own reader-writer lock around table walks; the pool's mutex around its list. No lock is
// held during directory I/O; a handle taken from the pool belongs to one thread until given back.
#pragma once

#include "config/section.h"
#include "config/values.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;
typedef struct ldap LDAP;

// Directory calls are bounded: a connection (TCP and TLS) within the first, every operation within
// the second; the server is asked to give up its searches after the second too.
constexpr int LDAP_NETWORK_TIMEOUT = 5;
constexpr int LDAP_OPERATION_TIMEOUT = 10;
// Buckets of the directory cache.
constexpr int LDAP_CACHE_BUCKETS = 8111;
// The domain of a record whose directory entry names none.
constexpr const char LDAP_NO_DOMAIN[] = "_NA_";

// One directory as configured, copied out of the section so that no lock is held while it is used.
struct LdapAuth {
    bool enabled = false;
    std::string comment;
    std::string proxy_host;
    std::string host;
    int port = 0;
    bool ssl = false;
    int reserved = 0;
    int size_limit = 0;
    std::string user_filter;
    std::string group_filter;
    std::string bind_dn;
    std::string bind_password; // as stored: scrambled
    std::string base_dn;
    std::string domain;
    std::vector<std::string> login_attributes;
    std::vector<std::string> group_attributes;
    // What is used: the bind DN and the unscrambled password, validate(), the size limit (1024 for
    // values below 1).
    std::string bind_name;
    std::string bind_secret;
    bool valid = false;
    int effective_size_limit = 1024;
    unsigned generation = 0; // the update() that made it

    // Enabled, a port above 0, a host, a base DN, a domain, a login attribute, and a proxy_host that
    // is empty or not this proxy's host name (-H).
    bool validate() const;
    // "ldap://host:port" or "ldaps://host:port".
    std::string uri() const;
};

// What one update() publishes; never changed once published.
struct LdapConfig {
    bool enabled = false;
    std::vector<LdapAuth> entries;
    unsigned generation = 0; // counts updates; pooled handles of older ones are closed
};

// One user known to a directory. `groups` as the directory gives them (a group's DN, or another
// value of a group attribute); ldap_group_profiles makes the user's LDAP profiles of them.
struct LdapRecord {
    std::time_t time = 0;
    std::string name; // login name, as the directory spells it
    std::string dn;
    std::string domain; // LDAP_NO_DOMAIN when the entry names none
    std::vector<std::string> groups;
};

// ---- names ----
// Bucket of a login name: over each byte as upper case c, h += 20c + (c >> 4) + (c >> 2) + 8111
// (32-bit unsigned), then h % buckets.
unsigned ldap_cache_key(std::string_view name, int buckets = LDAP_CACHE_BUCKETS);
// The domain a user name names: after "@"; else before "\"; else, for a name holding ",", from
// its first "dc=" on; else empty.
std::string get_user_domain(std::string_view user);
// The login name in a user name: before "@", after "\", else the name itself.
std::string ldap_login_name(std::string_view user);
// The short name of a group: the first value of a DN ("cn=staff,ou=groups,dc=x" gives "staff"),
// anything else as it is.
std::string ldap_group_profile(std::string_view value);
// The search filter of an entry for `value` (already escaped, or "*" for every user): the user
// filter and one "(attribute=value)" per login attribute. Empty when it would be longer than
// LDAP_FILTER_MAX.
constexpr std::size_t LDAP_FILTER_MAX = 4095;
std::string ldap_user_filter(const LdapAuth &entry, const std::vector<std::string> &values);
// RFC 4515 escaping of a value for a filter.
std::string ldap_filter_escape(std::string_view value);

// ---- the directory cache ----
// Replaces the record of the same name and domain (any letter case).
void ldap_cache_store(LdapRecord record);
// The record the user name finds: "login@domain" and "domain\login" that of the login in that
// domain, a plain name the first record of that login. False when none.
bool check_dn_cache(std::string_view user, LdapRecord *record);
// Every record of the login name the user name holds (the "/ldap" page).
std::vector<LdapRecord> ldap_cache_find(std::string_view user);
// A copy of every record (the "/ldapcache" export).
std::vector<LdapRecord> ldap_cache_rows();
// Stores the records of one search made for the configuration `generation`; nothing, and false,
// when the section has changed since.
bool ldap_cache_store_all(std::vector<LdapRecord> records, unsigned generation);
// Removes every record (and every remembered miss).
void ldap_cache_clear();
// The same, for a new configuration: from now on only its searches store records.
void ldap_cache_reset(unsigned generation);
// Removes the records stored before `before`. Returns how many.
int ldap_cache_expire(std::time_t before);
// Number of records.
std::size_t ldap_cache_size();
// Removes the user's record: called when another authentication (NTLM) says the user's DN and
// groups are `dn` and `groups` (comma-separated), so that the directory is asked again.
void update_dn_cache(std::string_view user, std::string_view dn, std::string_view groups);

// ---- group names ----
// Two groups of one short name ("cn=staff,ou=a,..." and "cn=staff,ou=b,...", in one directory or in
// two) must never share a profile by accident: a group is always its DN, and its short name only
// while no other group known from any directory has that name (in any letter case). The groups
// known are those every search since start-up has named; a name once shared stays ambiguous, so
// that a rule naming it stops matching until it names the group by its DN.

// How many groups are remembered; the short names of groups past it are not given.
constexpr std::size_t LDAP_GROUPS_MAX = 100000;
// Remembers the groups (as the directories give them). A group whose short name another known
// group has is logged as a warning naming both.
void ldap_groups_learn(const std::vector<std::string> &groups);
// The LDAP profiles the groups give: a DN in its canonical spelling (profile_dn_canonical) and its
// short name while that is unique; a value that is no DN as it is.
std::vector<std::string> ldap_group_profiles(const std::vector<std::string> &groups);
// A group as an administrator names it in a rule: its short name while that is unique, else its DN
// in double quotes; a value that is no DN as it is.
std::string ldap_group_shown(const std::string &group);
// Forgets every group. Tests only.
void ldap_groups_forget_for_test();

// ---- the connection pool ----
// Pooled directory handles; at most MAXTHREADS / 20 (at least 1), the oldest closed to make room.
class LdapPool {
public:
    struct Entry {
        LDAP *ld = nullptr;
        std::time_t added = 0;
        std::string domain;
        std::string server;   // LdapAuth::uri() it is connected to
        int state = 0;        // 2: bound (as bound_as); 0: not known to be bound
        std::string bound_as; // DN of the last successful bind; empty: anonymous
        unsigned generation = 0;
    };
    // Gives a handle back (or closes it when it belongs to an older configuration).
    void Add(Entry entry);
    // Takes the first handle with at least `min_state`, of `domain` (any letter case; empty: any),
    // connected to `server` (empty: any). False when none.
    bool Find(std::string_view domain, int min_state, std::string_view server, Entry *entry);
    // Closes every handle (`all`), or those older than LDAP_OPERATION_TIMEOUT seconds and beyond
    // the limit. Returns how many.
    int Clean(bool all);
    int size();
    // Handles of generations before `generation` are closed when given back.
    void generation_set(unsigned generation);

private:
    std::mutex lock_; // guards everything below
    std::vector<Entry> entries_;
    unsigned generation_ = 0;
};
extern LdapPool ldap_pool;

// ---- directory operations (no lock held; each may wait up to the timeouts above) ----
// A new handle for the entry, options set (protocol 3, limits, timeouts, TLS verification for
// LDAPS); not yet connected. Null on failure (logged).
LDAP *ldap_connect(const LdapAuth &entry);
// A simple bind. Refuses an empty DN or password without asking (an unauthenticated bind would
// succeed), except the anonymous bind of a service account (both empty) when `anonymous_ok`.
// Returns the LDAP result code (LDAP_SUCCESS 0; negative: no answer from the server).
int korvane_ldap_bind(LDAP *ld, const LdapAuth &entry, const std::string &dn, const std::string &password,
                      bool anonymous_ok);
// Runs the entry's user search (`login` empty: every user, else that login name only, escaped)
// and, with a group filter, its group search, and stores what they find in the cache. Returns the
// number of user entries found, or of group entries with a group filter; -1 when the server did not
// answer the user search.
int korvane_ldap_to_cache(LDAP *ld, const LdapAuth &entry, std::string_view login);
// The bulk fill over every valid entry of `config`.
void ldap_init_routine(const LdapConfig &config);

// ---- the section ----
class LdapSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration and registers the start-up hook (the periodic job; the refresher thread,
    // started with the first directory switched on).
    LdapSection();
    // Rebuilds the entries (write lock held), empties the cache, closes pooled handles and asks the
    // refresher for a bulk fill.
    void update() override;

    // The current entries; takes the read lock once. Never null.
    std::shared_ptr<const LdapConfig> config_get();
    bool is_ldap_enabled() const { return enabled_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<const LdapConfig> config_; // replaced by update(), copied under the read lock
    std::atomic<bool> enabled_{false};
    unsigned generation_ = 0;
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern LdapSection *ldap_section;

// Fills the connection's ldap_dn and ldap_profiles from the cache, asking the directories first
// when the user is not known yet; both empty when the directory does not know the user. Returns the
// number of comma-separated parts of the DN, or -1.
int set_connection_dn(const std::string &user, CONNECTION_T *connection);
// Looks one user up in the directories of the user's domain (every directory when the name gives
// none), as their service accounts. True when a record was stored.
bool re_check_dn_cache(const LdapConfig &config, std::string_view user);
// Checks the password by a bind as the user's DN (connection->ldap_dn). 1 accepted, 0 rejected,
// -1 not performed (directory off, no DN, no directory reachable).
int auth_ldap(const std::string &user, const std::string &password, CONNECTION_T *connection);

// The periodic job (timer thread): with the directory off, closes every pooled handle and empties
// the cache; otherwise closes idle handles and asks the refresher for a new bulk fill.
void ldap_configure(void *);
// Asks the refresher thread for a bulk fill, starting it the first time; nothing before the
// start-up hooks have run.
void ldap_refresh_request();
// Runs what the refresher would, on the calling thread. Tests only.
void ldap_refresh_now_for_test();
