// Statistics counters: named counters in named groups, shown by the web interface.
//
// One set is process-wide (global->globalstats); every access rule owns a smaller set, shared with
// the connections it matched through the Atom reference count. Counters are created up front
// ("HTTP requests") or on first use (one per host, MIME type, user or client address); groups of
// the second kind are bounded and evict a counter to make room.
//
// Locks: each group has its own mutex. Inside it only the "system" functions take other locks
// (global->lock, and the log's when /proc cannot be read); no group lock is held while another is
// taken. The group list of a set is built before the set is shared and never changes afterwards,
// so it is read without a lock.
#pragma once

#include "runtime/atom.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unordered_map>
#include <vector>

// Counter kinds (StatCounter flags): one of the first three, plus STAT_FUNCTION when the value
// comes from a function.
enum : int {
    STAT_NUMBER = 1,
    STAT_SIZE = 2, // bytes, shown in B, KB, MB or GB
    STAT_TEXT = 4, // function-backed only
    STAT_FUNCTION = 8,
};

// Group kinds.
enum : int {
    STAT_PLAIN = 0, // each counter shown as its value
    STAT_SHARE = 1, // each counter shown with its share of the group total; numbers only
};

// Group eviction modes (StatGroup limit_mode).
enum : int {
    STAT_EVICT_OLDEST = 0,   // the counter updated least recently makes room
    STAT_EVICT_SMALLEST = 1, // the counter with the smallest value makes room
};

// Maximum number of counters of the groups that create counters on first use. Read when a set is
// created (globalstats_init, userstats_init).
extern int STAT_LIMIT;

// Hash of counter and group names that looks up by string_view without building a string.
struct StatNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using stat_number_fn = std::uint64_t (*)();
using stat_text_fn = std::string (*)();

// One named counter. Every member is guarded by the lock of the group that holds it.
class StatCounter {
public:
    StatCounter(std::string name, int flags, std::uint64_t seq)
        : flags_(flags), name_(std::move(name)), seq_(seq) {}

    // The value as text: a number as decimal, a size in B/KB/MB/GB with one decimal, a text as it
    // is; a function-backed counter is evaluated first. Caller holds the group lock.
    std::string Get() const;
    // The value as a number: the function's result for a number or size function, else the stored
    // value. Caller holds the group lock.
    std::uint64_t Number() const;

    int flags() const { return flags_; }
    const std::string &name() const { return name_; }
    std::uint64_t value() const { return value_; }
    const struct timeval &updated() const { return updated_; }

private:
    friend class StatGroup;

    int flags_;
    std::string name_;
    struct timeval updated_ = {}; // last change; zero until the first one
    stat_number_fn number_fn_ = nullptr;
    stat_text_fn text_fn_ = nullptr;
    std::uint64_t value_ = 0;

    // Eviction bookkeeping: the creation rank (ties go to the earlier counter) and the neighbours
    // in the group's recency list.
    std::uint64_t seq_;
    StatCounter *older_ = nullptr;
    StatCounter *newer_ = nullptr;
};

// How StatGroup::Change treats its counter.
enum class StatChange {
    add,          // add n to an existing counter
    subtract,     // subtract n, stopping at 0
    add_creating, // add n, creating a number counter first when the name is missing
};

// A named group of counters with its own lock.
class StatGroup {
public:
    StatGroup(std::string name, int type) : type_(type), name_(std::move(name)) {}
    StatGroup(const StatGroup &) = delete;
    StatGroup &operator=(const StatGroup &) = delete;

    const std::string &name() const { return name_; }
    int type() const { return type_; }

    // Sets the bound (0 or less: none) and the eviction mode. Takes the group lock.
    void Limit(int limit, int mode);
    // Adds a stored counter (value 0), or a function-backed one when a function is given, first
    // making room when the group is bounded. Returns 1 when added, 0 when the name exists or the
    // function does not fit the kind. Takes the group lock.
    int AddCounter(std::string_view name, int kind, stat_number_fn number_fn = nullptr,
                   stat_text_fn text_fn = nullptr);
    // Changes the counter and the group total by n and stamps both as updated now. Returns the new
    // counter value, or 0 when the counter does not exist. Allocates only when it creates a
    // counter. Takes the group lock.
    std::uint64_t Change(std::string_view name, std::uint64_t n, StatChange how);

    // Reads under the group lock: a counter's value (0 when missing), the total, the names in
    // creation order.
    std::uint64_t Value(std::string_view name);
    std::uint64_t Total();
    std::vector<std::string> Names();
    // Appends the group as an HTML table, names escaped. Takes the group lock (and, for the
    // "system" counters, global->lock inside it).
    void Display(std::string &out);

private:
    struct BySmallest {
        bool operator()(const StatCounter *a, const StatCounter *b) const {
            return a->value_ != b->value_ ? a->value_ < b->value_ : a->seq_ < b->seq_;
        }
    };
    using CounterList = std::list<StatCounter>;

    StatCounter *find_unlocked(std::string_view name);
    StatCounter *add_unlocked(std::string_view name, int kind);
    void make_room_unlocked();
    void remove_unlocked(StatCounter *counter);
    void apply_unlocked(StatCounter *counter, std::uint64_t n, bool subtract);
    void recency_unlink_unlocked(StatCounter *counter);
    void recency_touch_unlocked(StatCounter *counter);
    bool tracks_smallest_unlocked() const { return limit_ > 0 && limit_mode_ == STAT_EVICT_SMALLEST; }

    const int type_;
    const std::string name_;

    std::mutex lock_; // guards every member below and every counter of the group
    std::uint64_t total_ = 0;
    int limit_ = 0;
    int limit_mode_ = STAT_EVICT_OLDEST;
    struct timeval updated_ = {};
    std::uint64_t next_seq_ = 0;
    // Creation order and ownership; the map's keys view the counters' own names.
    CounterList counters_;
    std::unordered_map<std::string_view, CounterList::iterator, StatNameHash, std::equal_to<>> by_name_;
    // Recency list: oldest_ is updated least recently, newest_ last; the counters never updated
    // form its front, in creation order, up to last_never_updated_.
    StatCounter *oldest_ = nullptr;
    StatCounter *newest_ = nullptr;
    StatCounter *last_never_updated_ = nullptr;
    // Ordered by (value, creation) while the group is bounded and evicts by smallest value.
    std::set<StatCounter *, BySmallest> smallest_;
};

// A set of groups, searched by name. Reference counted: a rule's set lives while the rule or a
// connection holds it (Atom::New / Atom::Delete, the last holder deletes it).
class Stats : public Atom {
public:
    Stats() = default;
    // Releases the reference to the rule's set that a client's set holds.
    ~Stats() override;

    // Appends an empty group; an existing name changes nothing. Returns 0. Only before the set is
    // shared with other threads.
    int AddGroup(std::string_view group, int type);
    // Sets a group's bound (0: none) and eviction mode; an unknown group changes nothing.
    void Limit(std::string_view group, int limit, int mode);
    // Adds a stored counter of the kind (STAT_NUMBER or STAT_SIZE) with value 0. Returns 1 when
    // added; 0 when the group is unknown or already has the name.
    int AddCounter(std::string_view group, std::string_view name, int kind);
    // Adds a counter backed by a number function (kind STAT_NUMBER or STAT_SIZE); same returns.
    int AddCounter(std::string_view group, std::string_view name, stat_number_fn fn, int kind);
    // Adds a counter backed by a text function (kind STAT_TEXT); same returns.
    int AddCounter(std::string_view group, std::string_view name, stat_text_fn fn, int kind);
    // Adds (subtracts, never below 0) n to the counter and the group total and stamps both as
    // updated now. Returns the new value, or 0 when the group or the counter is unknown.
    // Hot path: one uncontended lock, a hash look-up and an addition; no allocation.
    std::uint64_t Increment(std::string_view group, std::string_view name, std::uint64_t n = 1);
    std::uint64_t Decrement(std::string_view group, std::string_view name, std::uint64_t n = 1);
    // Increment, creating a number counter first when the name is missing (hosts, MIME types,
    // users, addresses). Returns the new value, or 0 when the group is unknown.
    std::uint64_t IncrementNew(std::string_view group, std::string_view name, std::uint64_t n = 1);

    // The group, or null. The pointer lives as long as the set.
    StatGroup *Find(std::string_view group) const;
    // Appends every group as HTML, in creation order; names are HTML-escaped.
    void Display(std::string &out) const;

    // For a client's set (ClientStatsTable): the rule's set it also counts on, and the client's
    // address. Null and empty for any other set. Fixed when the set is made.
    Stats *parent() const { return parent_; }
    const std::string &owner() const { return owner_; }

private:
    friend class ClientStatsTable;
    Stats *parent_ = nullptr; // one reference held
    std::string owner_;

    // Creation order and ownership; both fixed once the set is shared, so read without a lock.
    std::vector<std::unique_ptr<StatGroup>> groups_;
    std::unordered_map<std::string_view, StatGroup *, StatNameHash, std::equal_to<>> by_name_;
};

// The sets of one access rule's clients, one per client address, each with the groups of the
// rule's set and counting on it too (its parent): a client is shown its own figures, the rule's
// are the sum. Bounded: beyond `max_entries` the client seen least recently makes room, and its
// figures are forgotten once no connection holds them. Shared by the copies of its rule; the
// rule's set must outlive it (the rule holds both). Thread-safe: one mutex, taken before atomlock.
class ClientStatsTable {
public:
    ClientStatsTable(Stats *rule, std::size_t max_entries) : rule_(rule), max_entries_(max_entries) {}
    ClientStatsTable(const ClientStatsTable &) = delete;
    ClientStatsTable &operator=(const ClientStatsTable &) = delete;
    // Releases the table's reference to every client's set.
    ~ClientStatsTable();
    // One more reference to the set of the client at `address`, made when missing. Never null.
    Stats *hold(std::string_view address);
    // Client sets in the table.
    std::size_t size();

private:
    using Order = std::list<Stats *>; // least recently seen first
    Stats *const rule_;
    const std::size_t max_entries_;
    std::mutex lock_; // guards by_address_ and order_
    std::unordered_map<std::string_view, Order::iterator, StatNameHash, std::equal_to<>> by_address_;
    Order order_;
};

// Clients one access rule keeps figures for (ClientStatsTable).
constexpr std::size_t STAT_CLIENTS_MAX = 256;

// Creates global->globalstats when it is absent and adds the process-wide groups and counters
// (config(), single-threaded).
void globalstats_init();
// A new per-rule set with its groups; the caller holds its one reference (Atom::Delete, then delete).
Stats *userstats_init();
// Adds a reference to a rule's set and returns it; null gives null.
Stats *stats_hold(Stats *stats);
// Drops one reference to a rule's set; the last one destroys it. Null is allowed.
void stats_release(Stats *stats);

// Values of the "system" group, read when shown: the whole process's CPU times (every thread, live
// or gone) as "HH:MM:SS.hh" and page faults, and the process memory in bytes (0, logged, when
// /proc/self/statm cannot be read).
std::string stat_usertime();
std::string stat_systime();
std::uint64_t stat_minflt();
std::uint64_t stat_majflt();
std::uint64_t stat_size();
std::uint64_t stat_resident();
std::uint64_t stat_share();

// ---- connection helpers ----------------------------------------------------------------------
// Each counts on the process-wide set (when global exists) and, when `rule` is not null, on the
// connection's set (its `atom`: the client's own under the matched access rule) and that set's
// parent, the rule's. Any thread; the caller holds no lock.

// "requests": "HTTP requests", "FTP requests", "CONNECT requests".
void statincr_httprequests(Stats *rule);
void statincr_ftprequests(Stats *rule);
void statincr_connectrequests(Stats *rule);
// "cache": "hit" (and its undo when a hit turns out unusable), "miss".
void statincr_cachehit(Stats *rule);
void statdecr_cachehit(Stats *rule);
void statincr_cachemiss(Stats *rule);
// "cache refresh": "hit", "miss".
void statincr_cacherefreshhit(Stats *rule);
void statincr_cacherefreshmiss(Stats *rule);
// "connection pool" of the process-wide set only: "hit" (a pooled upstream connection taken),
// "miss" (none for the request's key).
void statincr_poolhit();
void statincr_poolmiss();
// "hosts": one counter per request host, created on first use; empty hosts are not counted.
void statincr_hosts(Stats *rule, std::string_view host);
// "mimes": one counter per response Content-Type, created on first use; empty types are not counted.
void statincr_mimes(Stats *rule, std::string_view mime);
// "ip addresses" of the process-wide set only: one counter per client address.
void statincr_ipaddresses(std::string_view address);
// "users" of the process-wide set only: one counter per authenticated user name.
void statincr_users(std::string_view user);
// "blocks" of the process-wide set only: one counter per filter label (the access-log record's
// filter name) that refused a request.
void statincr_blocks(std::string_view filter);
