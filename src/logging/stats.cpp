/*
 * Keeps named groups of named 64-bit counters for the status pages: one process-wide set,
 * per-client sets from ClientStatsTable, and rule sets reached through each set's parent chain.
 * Each StatGroup keeps its counters in creation order, plus a by-name index, a recency list and,
 * when it tracks the smallest counters, a set ordered by value. Bounded groups give up a counter
 * before taking a new one. Change(), under the group lock, creates the counter if asked, applies
 * the change to the counter and to the group total, then moves the counter to the newest end. Sets
 * are reference-counted with stats_hold and stats_release, and count_both feeds the global set and
 * a rule chain in one call.
 */
#include "logging/stats.h"

#include "runtime/log.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/misc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sys/resource.h>
#include <unistd.h>

static constexpr const char kModule[] = "src/stats";

// Read only when a bounded group is created, so changing it later leaves existing groups at their
// old limit.
int STAT_LIMIT = 100;

// ---- formatting --------------------------------------------------------------------------------

static std::string human_size(std::uint64_t bytes) { return filesize(bytes); }

// A 32-byte buffer holds any 64-bit value: the largest has 20 digits.
static std::string decimal(std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    return text;
}

// ---- StatCounter -------------------------------------------------------------------------------

std::uint64_t StatCounter::Number() const {
    // A function counter reports its callback's value at each read; without a callback it falls
    // back to the stored value_.
    return (flags_ & STAT_FUNCTION) && number_fn_ ? number_fn_() : value_;
}

// TEXT counters show their callback's text, or an empty string without one. SIZE counters go
// through filesize(), and all others print the decimal number.
std::string StatCounter::Get() const {
    if (flags_ & STAT_TEXT)
        return text_fn_ ? text_fn_() : std::string();
    if (flags_ & STAT_SIZE)
        return human_size(Number());
    return decimal(Number());
}

// ---- StatGroup ---------------------------------------------------------------------------------

void StatGroup::Limit(int limit, int mode) {
    // Rebuilds the value-ordered set from scratch so it matches the new mode. Lowering the limit
    // removes nothing at once: make_room_unlocked gives up one counter per counter added.
    std::lock_guard guard(lock_);
    limit_ = limit;
    limit_mode_ = mode;
    smallest_.clear();
    if (tracks_smallest_unlocked()) {
        for (StatCounter &counter : counters_)
            smallest_.insert(&counter);
    }
}

// Returns the address of the list element. A std::list never moves its elements, so the pointer
// stays valid until that counter is removed.
StatCounter *StatGroup::find_unlocked(std::string_view name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &*it->second;
}

// Called with the counter still linked. If it was the newest never-updated counter, the marker
// passes to its older neighbour, which is older and so also never updated.
void StatGroup::recency_unlink_unlocked(StatCounter *counter) {
    if (counter == last_never_updated_)
        last_never_updated_ = counter->older_;
    (counter->older_ ? counter->older_->newer_ : oldest_) = counter->newer_;
    (counter->newer_ ? counter->newer_->older_ : newest_) = counter->older_;
    counter->older_ = counter->newer_ = nullptr;
}

// Moves a counter that has just been updated to the newest end.
void StatGroup::recency_touch_unlocked(StatCounter *counter) {
    // Unlinks first, so calling it on the counter that is already newest just puts it back in the
    // same place.
    recency_unlink_unlocked(counter);
    counter->older_ = newest_;
    (newest_ ? newest_->newer_ : oldest_) = counter;
    newest_ = counter;
}

// Unlinks it from the recency list and the smallest set before erasing, so neither is left holding
// a dangling pointer.
void StatGroup::remove_unlocked(StatCounter *counter) {
    recency_unlink_unlocked(counter);
    if (tracks_smallest_unlocked())
        smallest_.erase(counter);
    auto it = by_name_.find(std::string_view(counter->name_));
    CounterList::iterator position = it->second;
    by_name_.erase(it); // the key views the counter's name: erase it before the counter
    counters_.erase(position);
}

// A bounded group holding limit - 1 counters or more gives one up before it takes a new one, so
// it never holds more than limit - 1 counters.
void StatGroup::make_room_unlocked() {
    // With limit 100, a group holding 99 counters loses one and then adds one, so it stays at 99.
    // A limit of 0 or less means no bound.
    if (limit_ <= 0 || counters_.empty() || counters_.size() < static_cast<std::size_t>(limit_ - 1))
        return;
    // The oldest end holds the never-updated counters in creation order, then the least recently
    // changed ones, so in oldest mode those go first.
    StatCounter *victim = limit_mode_ == STAT_EVICT_SMALLEST ? *smallest_.begin() : oldest_;
    remove_unlocked(victim);
}

// Makes room before inserting, so the counter just created can never be the victim. The name index
// keys on a view into the stored counter's own name.
StatCounter *StatGroup::add_unlocked(std::string_view name, int kind) {
    make_room_unlocked();
    StatCounter &counter = counters_.emplace_back(std::string(name), kind, next_seq_++);
    by_name_.emplace(std::string_view(counter.name_), std::prev(counters_.end()));
    // Never updated: it joins the front of the recency list, behind the older never-updated ones.
    StatCounter *before = last_never_updated_;
    // New counters go just after the last never-updated counter, or at the oldest end if there is
    // none, so the never-updated ones stay together in creation order.
    StatCounter *after = before ? before->newer_ : oldest_;
    counter.older_ = before;
    counter.newer_ = after;
    (before ? before->newer_ : oldest_) = &counter;
    (after ? after->older_ : newest_) = &counter;
    last_never_updated_ = &counter;
    if (tracks_smallest_unlocked())
        smallest_.insert(&counter);
    return &counter;
}

// Accepts a number callback only with NUMBER or SIZE, a text callback only with TEXT, and no
// callback only with NUMBER or SIZE. A pair of callbacks always fails one of these checks. A
// duplicate name returns 0; success returns 1.
int StatGroup::AddCounter(std::string_view name, int kind, stat_number_fn number_fn, stat_text_fn text_fn) {
    if (number_fn && kind != STAT_NUMBER && kind != STAT_SIZE)
        return 0;
    if (text_fn && kind != STAT_TEXT)
        return 0;
    if (!number_fn && !text_fn && kind != STAT_NUMBER && kind != STAT_SIZE)
        return 0;
    std::lock_guard guard(lock_);
    if (find_unlocked(name))
        return 0;
    StatCounter *counter = add_unlocked(name, kind);
    if (number_fn || text_fn) {
        counter->flags_ |= STAT_FUNCTION;
        counter->number_fn_ = number_fn;
        counter->text_fn_ = text_fn;
    }
    return 1;
}

void StatGroup::apply_unlocked(StatCounter *counter, std::uint64_t n, bool subtract) {
    // Counters and totals are 64-bit: byte counts pass 4 GiB within hours. A decrement never takes
    // a counter below 0, and the total loses only what the counter lost.
    if (subtract) {
        // Example: value 5, total 12, subtract 8: n becomes 5, the value 0 and the total 7.
        n = std::min(n, counter->value_);
        counter->value_ -= n;
        total_ -= std::min(n, total_);
    } else {
        counter->value_ += n;
        total_ += n;
    }
}

// Returns the counter's new value. A missing counter gives 0 unless how is add_creating, which
// adds it as a NUMBER counter first.
std::uint64_t StatGroup::Change(std::string_view name, std::uint64_t n, StatChange how) {
    struct timeval now;
    // The clock is read before the lock is taken, so the lock covers only the counter work.
    gettimeofday(&now, nullptr);
    std::lock_guard guard(lock_);
    StatCounter *counter = find_unlocked(name);
    if (!counter) {
        if (how != StatChange::add_creating)
            return 0;
        counter = add_unlocked(name, STAT_NUMBER);
    }
    if (tracks_smallest_unlocked()) {
        // The set is ordered by value: take the node out while the value changes (no allocation).
        auto node = smallest_.extract(counter);
        apply_unlocked(counter, n, how == StatChange::subtract);
        smallest_.insert(std::move(node));
    } else {
        apply_unlocked(counter, n, how == StatChange::subtract);
    }
    counter->updated_ = now;
    updated_ = now;
    recency_touch_unlocked(counter);
    // Every change, subtract included, makes the counter the most recent, which protects it from
    // oldest-first eviction.
    return counter->value_;
}

// Function counters run their callback here while the group lock is held.
std::uint64_t StatGroup::Value(std::string_view name) {
    std::lock_guard guard(lock_);
    StatCounter *counter = find_unlocked(name);
    return counter ? counter->Number() : 0;
}

std::uint64_t StatGroup::Total() {
    std::lock_guard guard(lock_);
    return total_;
}

std::vector<std::string> StatGroup::Names() {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    names.reserve(counters_.size());
    for (const StatCounter &counter : counters_)
        names.push_back(counter.name_);
    return names;
}

// Whole percent of total; 128-bit so that large 64-bit values cannot overflow the product.
static int share_percent(std::uint64_t value, std::uint64_t total) {
    if (total == 0)
        return 0;
    // Example: value 3 of total 8 gives 300 / 8 = 37; the fraction is dropped.
    return static_cast<int>(static_cast<unsigned __int128>(value) * 100 / total);
}

// Lists counters in creation order, not recency order, and alternates the even and odd row
// classes. Names and text pass through html_append.
void StatGroup::Display(std::string &out) {
    std::lock_guard guard(lock_);
    // In a box of its own: a long host or user name scrolls the table, not the page.
    out += "<div class=\"tablewrap\"><table class=\"smalldialog\">\n<tr><td class=\"listhead\" colspan=\"2\">";
    html_append(out, name_);
    out += "</td></tr>\n";
    bool even = true;
    for (const StatCounter &counter : counters_) {
        out += even ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
        even = !even;
        html_append(out, counter.name_);
        out += "</td><td>";
        // In share groups every non-text counter also shows its percentage of the group total,
        // which is the sum of the stored values.
        if (type_ == STAT_SHARE && !(counter.flags_ & STAT_TEXT)) {
            std::uint64_t value = counter.Number();
            char text[64];
            std::snprintf(text, sizeof text, "%llu (%d%%)", static_cast<unsigned long long>(value),
                          share_percent(value, total_));
            out += text;
        } else {
            html_append(out, counter.Get());
        }
        out += "</td></tr>\n";
    }
    out += "</table></div>\n<br>\n";
}

// ---- Stats -------------------------------------------------------------------------------------

int Stats::AddGroup(std::string_view group, int type) {
    // A duplicate group name leaves the existing group as it is; both paths return 0.
    if (Find(group))
        return 0;
    groups_.push_back(std::make_unique<StatGroup>(std::string(group), type));
    StatGroup *added = groups_.back().get();
    // The index key views the group's own name. The group lives on the heap behind unique_ptr, so
    // moving vector elements leaves the key valid.
    by_name_.emplace(std::string_view(added->name()), added);
    return 0;
}

StatGroup *Stats::Find(std::string_view group) const {
    auto it = by_name_.find(group);
    return it == by_name_.end() ? nullptr : it->second;
}

void Stats::Limit(std::string_view group, int limit, int mode) {
    if (StatGroup *g = Find(group))
        g->Limit(limit, mode);
}

int Stats::AddCounter(std::string_view group, std::string_view name, int kind) {
    StatGroup *g = Find(group);
    return g ? g->AddCounter(name, kind) : 0;
}

int Stats::AddCounter(std::string_view group, std::string_view name, stat_number_fn fn, int kind) {
    StatGroup *g = Find(group);
    // A null callback is refused here, so it cannot be taken for a plain counter.
    return g && fn ? g->AddCounter(name, kind, fn, nullptr) : 0;
}

int Stats::AddCounter(std::string_view group, std::string_view name, stat_text_fn fn, int kind) {
    StatGroup *g = Find(group);
    return g && fn ? g->AddCounter(name, kind, nullptr, fn) : 0;
}

std::uint64_t Stats::Increment(std::string_view group, std::string_view name, std::uint64_t n) {
    StatGroup *g = Find(group);
    return g ? g->Change(name, n, StatChange::add) : 0;
}

std::uint64_t Stats::Decrement(std::string_view group, std::string_view name, std::uint64_t n) {
    StatGroup *g = Find(group);
    return g ? g->Change(name, n, StatChange::subtract) : 0;
}

std::uint64_t Stats::IncrementNew(std::string_view group, std::string_view name, std::uint64_t n) {
    StatGroup *g = Find(group);
    return g ? g->Change(name, n, StatChange::add_creating) : 0;
}

void Stats::Display(std::string &out) const {
    for (const auto &group : groups_)
        group->Display(out);
}

// ---- the "system" values -----------------------------------------------------------------------

// Read from the kernel when the page is built: it counts every thread, the main thread, the service
// threads and the live workers included, where the totals in global only grow as workers exit.
static bool process_rusage(struct rusage *usage) {
    return getrusage(RUSAGE_SELF, usage) == 0;
}

// Returns "00:00:00.00" if getrusage fails. The text from timeval_to_string is copied and then
// freed with xfree, and a null result gives an empty string.
static std::string cpu_time_text(struct timeval rusage::*member) {
    struct rusage usage{};
    if (!process_rusage(&usage))
        return "00:00:00.00";
    char *text = timeval_to_string(&(usage.*member));
    std::string result = text ? text : "";
    xfree(text);
    return result;
}

std::string stat_usertime() {
    return cpu_time_text(&rusage::ru_utime);
}
std::string stat_systime() {
    return cpu_time_text(&rusage::ru_stime);
}

std::uint64_t stat_minflt() {
    struct rusage usage{};
    return process_rusage(&usage) ? static_cast<std::uint64_t>(usage.ru_minflt) : 0;
}

std::uint64_t stat_majflt() {
    struct rusage usage{};
    return process_rusage(&usage) ? static_cast<std::uint64_t>(usage.ru_majflt) : 0;
}

// Field `index` (0 size, 1 resident, 2 shared) of /proc/self/statm, in bytes.
static std::uint64_t statm_field(int index) {
    FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file) {
        putlog(LOG_ERROR, "failed to open /proc/self/statm");
        return 0;
    }
    // Reads all seven fields even though only one is used, and fails if fewer than index + 1 could
    // be parsed.
    std::size_t fields[7] = {};
    int read = std::fscanf(file, "%zu %zu %zu %zu %zu %zu %zu", &fields[0], &fields[1], &fields[2],
                           &fields[3], &fields[4], &fields[5], &fields[6]);
    std::fclose(file);
    if (read < index + 1) {
        putlog(LOG_ERROR, "failed to read from /proc/self/statm");
        return 0;
    }
    // Pages times page size, for example 2500 resident pages × 4096 = 10,240,000 bytes.
    return static_cast<std::uint64_t>(fields[index]) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t stat_size() {
    return statm_field(0);
}
std::uint64_t stat_resident() {
    return statm_field(1);
}
std::uint64_t stat_share() {
    return statm_field(2);
}

// ---- creation ----------------------------------------------------------------------------------

static void add_share_group(Stats *stats, const char *group) {
    // Share groups show each counter's percentage of hit plus miss.
    stats->AddGroup(group, STAT_SHARE);
    stats->AddCounter(group, "hit", STAT_NUMBER);
    stats->AddCounter(group, "miss", STAT_NUMBER);
}

static void add_requests_group(Stats *stats) {
    stats->AddGroup("requests", STAT_PLAIN);
    for (const char *name : {"HTTP requests", "FTP requests", "CONNECT requests"})
        stats->AddCounter("requests", name, STAT_NUMBER);
}

static void add_bounded_group(Stats *stats, const char *group) {
    stats->AddGroup(group, STAT_SHARE);
    // Bounded groups start empty. Counters are created by the add_creating helpers, and the least
    // recently changed ones are evicted.
    stats->Limit(group, STAT_LIMIT, STAT_EVICT_OLDEST);
}

void globalstats_init() {
    FATAL_ASSERT(global != nullptr);
    // Reuses an existing set. Duplicate groups and counters are skipped, so a second call adds
    // nothing.
    if (!global->globalstats)
        global->globalstats = new Stats;
    Stats *stats = global->globalstats;
    stats->AddGroup("system", STAT_PLAIN);
    // The system counters keep no value: their callbacks read getrusage or /proc at each display.
    stats->AddCounter("system", "user time", stat_usertime, STAT_TEXT);
    stats->AddCounter("system", "system time", stat_systime, STAT_TEXT);
    stats->AddCounter("system", "memory resident", stat_resident, STAT_SIZE);
    stats->AddCounter("system", "memory size", stat_size, STAT_SIZE);
    stats->AddCounter("system", "memory shared", stat_share, STAT_SIZE);
    stats->AddCounter("system", "minor pagefaults", stat_minflt, STAT_NUMBER);
    stats->AddCounter("system", "major pagefaults", stat_majflt, STAT_NUMBER);

    add_requests_group(stats);

    stats->AddGroup("network", STAT_PLAIN);
    for (const char *name : {"successful connections", "failed connections", "DNS failures"})
        stats->AddCounter("network", name, STAT_NUMBER);
    stats->AddCounter("network", "bytes in", STAT_SIZE);
    stats->AddCounter("network", "bytes out", STAT_SIZE);

    for (const char *group : {"DNS cache", "cache", "cache refresh", "connection pool"})
        add_share_group(stats, group);
    for (const char *group : {"hosts", "mimes", "users", "ip addresses", "blocks"})
        add_bounded_group(stats, group);
}

// Builds a per-client set: requests, cache, cache refresh, hosts and mimes, without the system,
// network and process-only groups.
Stats *userstats_init() {
    Stats *stats = new Stats;
    add_requests_group(stats);
    add_share_group(stats, "cache");
    add_share_group(stats, "cache refresh");
    add_bounded_group(stats, "hosts");
    add_bounded_group(stats, "mimes");
    return stats;
}

Stats::~Stats() {
    // Releases the hold on the parent rule set taken when this set was attached to it.
    stats_release(parent_);
}

ClientStatsTable::~ClientStatsTable() {
    for (Stats *client : order_)
        stats_release(client);
}

// Returns the client's set with one hold for the caller. A known address moves to the newest end
// of order_, and when the table is full the oldest entry is dropped to make room for a new one.
Stats *ClientStatsTable::hold(std::string_view address) {
    Stats *evicted = nullptr;
    Stats *client;
    {
        std::lock_guard guard(lock_);
        auto found = by_address_.find(address);
        if (found != by_address_.end()) {
            // splice moves the list node itself, so the iterator stored in by_address_ stays
            // valid.
            order_.splice(order_.end(), order_, found->second);
            return stats_hold(*found->second);
        }
        // The evicted set is only noted here and released after the lock is dropped.
        if (!order_.empty() && by_address_.size() >= max_entries_) {
            evicted = order_.front();
            by_address_.erase(evicted->owner());
            order_.pop_front();
        }
        client = userstats_init();
        // The new set holds its rule's set, and its destructor releases that hold.
        client->parent_ = stats_hold(rule_);
        client->owner_ = std::string(address);
        order_.push_back(client);
        by_address_.emplace(client->owner(), std::prev(order_.end()));
        // As in the found path, one hold is taken for the caller.
        stats_hold(client);
    }
    stats_release(evicted); // outside the lock: the last release destroys the set
    return client;
}

std::size_t ClientStatsTable::size() {
    std::lock_guard guard(lock_);
    return by_address_.size();
}

// Returns its argument so a call can hold and assign at once. Null passes through.
Stats *stats_hold(Stats *stats) {
    if (stats)
        stats->New();
    return stats;
}

// Deletes the set only when Delete() reports it, meaning the last hold has gone. Null is ignored.
void stats_release(Stats *stats) {
    if (stats && stats->Delete())
        delete stats;
}

// ---- connection helpers ------------------------------------------------------------------------

// Applies one change to the process-wide set, the connection's set and the rule's above it.
static void count_both(Stats *rule, std::string_view group, std::string_view name, StatChange how) {
    // The process-wide set is counted first, if it exists yet. A group missing from a set is
    // skipped for that set.
    if (global && global->globalstats)
        if (StatGroup *g = global->globalstats->Find(group))
            g->Change(name, 1, how);
    // Walks up through parent(), so a client set's change also reaches its rule's set and that
    // set's parents.
    for (Stats *set = rule; set; set = set->parent())
        if (StatGroup *g = set->Find(group))
            g->Change(name, 1, how);
}

void statincr_httprequests(Stats *rule) {
    count_both(rule, "requests", "HTTP requests", StatChange::add);
}
void statincr_ftprequests(Stats *rule) {
    count_both(rule, "requests", "FTP requests", StatChange::add);
}
void statincr_connectrequests(Stats *rule) {
    count_both(rule, "requests", "CONNECT requests", StatChange::add);
}
void statincr_cachehit(Stats *rule) {
    count_both(rule, "cache", "hit", StatChange::add);
}
void statdecr_cachehit(Stats *rule) {
    // A subtract stops at 0 and is skipped for any set without the counter.
    count_both(rule, "cache", "hit", StatChange::subtract);
}
void statincr_cachemiss(Stats *rule) {
    count_both(rule, "cache", "miss", StatChange::add);
}
void statincr_cacherefreshhit(Stats *rule) {
    count_both(rule, "cache refresh", "hit", StatChange::add);
}
void statincr_cacherefreshmiss(Stats *rule) {
    count_both(rule, "cache refresh", "miss", StatChange::add);
}

void statincr_poolhit() {
    count_both(nullptr, "connection pool", "hit", StatChange::add);
}
void statincr_poolmiss() {
    count_both(nullptr, "connection pool", "miss", StatChange::add);
}

void statincr_hosts(Stats *rule, std::string_view host) {
    // An empty name is skipped, since add_creating would otherwise create a counter with an empty
    // name.
    if (!host.empty())
        count_both(rule, "hosts", host, StatChange::add_creating);
}

void statincr_mimes(Stats *rule, std::string_view mime) {
    if (!mime.empty())
        count_both(rule, "mimes", mime, StatChange::add_creating);
}

void statincr_ipaddresses(std::string_view address) {
    if (!address.empty())
        count_both(nullptr, "ip addresses", address, StatChange::add_creating);
}

void statincr_users(std::string_view user) {
    if (!user.empty())
        count_both(nullptr, "users", user, StatChange::add_creating);
}

void statincr_blocks(std::string_view filter) {
    if (!filter.empty())
        count_both(nullptr, "blocks", filter, StatChange::add_creating);
}
