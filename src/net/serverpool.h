// The server connection pool: upstream connections (to origins, upstream proxies, FTP servers) that
// finished an exchange cleanly wait here for a later request to the same place, from any client
// (shared) or only from the client connection and identity that used them (private: they carried
// credentials, cookies or an authentication challenge).
//
// Find and Add cost O(1): entries are chained by their key in a hash table and linked in one age
// list (oldest first) for eviction and cleaning; private entries are also linked by owner, so that
// a client's are closed without a walk. No socket is closed while the pool's mutex is held.
//
// A login's password is not part of the chain's key: the pool keeps only a keyed digest of it (a
// key drawn at start-up), and Find compares digests in constant time while walking the chain of
// the rest of the key (connections of one login under different passwords share a chain).
#pragma once

#include "session/owners.h"

#include <array>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Seconds between two cleanings of the pool (expiry is checked no more often).
constexpr int SERVERPOOL_CLEAN_INTERVAL = 10;

// Where a pooled connection leads and who may take it. Views: the caller's text need only live
// for the call.
struct ServerKey {
    std::string_view protocol; // URL scheme ("http", "https", "ftp"), compared without regard to case
    std::string_view host;     // the origin, or the upstream proxy the connection goes to; no case
    int port = 0;
    std::string_view user;     // the request's login (FTP); empty when none; compared exactly
    std::string_view password; // compared exactly and in constant time, as a digest: a password in
                               // another case must not reuse a login, nor timing tell how near one was
    int owner = -1;            // -1: shared; else the client id the connection is private to
    // Who used a private connection (the admitted user, the upstream proxy's user): the same client
    // under another identity does not get it. Compared exactly; ignored for a shared key.
    std::string_view identity;
};

// The general section's limits, read at every Add and cleaning (the section sits above this layer).
struct ServerPoolLimits {
    int size = 0;    // most pooled connections; 0 or less: nothing is pooled
    int timeout = 0; // seconds a shared connection may stay idle
};

// One pooled connection as the "/pool" page shows it: copies, taken under the pool's mutex.
struct ServerPoolRow {
    std::string protocol, host, user; // scheme and host lower-cased; user empty when none
    int port = 0;
    int owner = -1;                   // -1 shared, else the client id it is private to
    std::time_t added = 0;
};

// The keyed digest a pooled connection keeps of its login's password.
using ServerPoolSecret = std::array<unsigned char, 32>;

class ServerPool {
public:
    using limits_fn = ServerPoolLimits (*)();
    using clock_fn = std::time_t (*)();

    ServerPool();
    // Closes every pooled connection, private ones too.
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    // Installs the limits' source (config(), before any worker runs). Without one nothing is pooled.
    void set_limits(limits_fn limits) { limits_ = limits; }
    // Replaces the clock that dates entries and expires them.
    void set_clock_for_test(clock_fn clock) { clock_ = clock; }

    // Takes an idle upstream connection. Its empty buffers are given back; one with bytes still
    // buffered either way, or in error, is closed instead (stray bytes would answer the next
    // request). When the pool is full the oldest entry is closed, with a warning each time the
    // count at eviction changes. Any thread.
    void Add(SocketPtr socket, const ServerKey &key);
    // Takes out the oldest connection pooled under `key` (counted as a pool hit or miss), or null.
    // The caller checks it is still idle (serverpool_idle) before use. Any thread.
    SocketPtr Find(const ServerKey &key);
    // Closes every connection private to `owner` (a client id; -1 does nothing). Returns the count.
    int CloseMyTunnel(int owner);
    // Closes the shared connections idle past the timeout and those over the size (oldest first),
    // or with `all` every shared one; private ones stay. Returns the count closed. Any thread: the
    // timer thread every 10 seconds, fd_failure with `all`.
    int Clean(bool all);
    // Connections pooled now.
    std::size_t size();
    // Every pooled connection, oldest first; the mutex is held only while they are copied.
    std::vector<ServerPoolRow> Rows();

private:
    struct Entry;
    struct Link {
        Entry *prev = nullptr;
        Entry *next = nullptr;
    };
    struct List {
        Entry *head = nullptr;
        Entry *tail = nullptr;
    };
    using Chain = std::pair<const std::string, List>;
    struct Entry {
        SocketPtr socket;
        std::time_t added = 0;
        int owner = -1;
        ServerPoolSecret secret{}; // the password's digest; all zero without one
        Chain *chain = nullptr; // the key's chain in by_key_
        Link age, same_key, same_owner;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    template <Link Entry::*L> static void push_back(List &list, Entry *e);
    template <Link Entry::*L> static void unlink(List &list, Entry *e);
    // Takes `e` out of every list and returns its socket; `e` goes to the spare list. lock_ held.
    SocketPtr remove_unlocked(Entry *e);
    ServerPoolLimits limits() const;

    limits_fn limits_ = nullptr;
    clock_fn clock_;

    // Guards everything below. Taken after TIMERS::lock (the cleaning job); nothing else is
    // taken while it is held, and no socket is closed under it.
    std::mutex lock_;
    std::unordered_map<std::string, List, KeyHash, std::equal_to<>> by_key_;
    std::unordered_map<int, List> by_owner_; // private entries only
    List age_;                               // oldest first
    std::size_t count_ = 0;
    Entry *spare_ = nullptr;                 // released entries, linked through age.next
    int warn_level_ = 0;                     // the count last reported as too small
};

// Whether a connection taken from the pool is still idle: nothing buffered (TLS included) and
// the kernel reports neither data nor a hang-up. A readable idle connection was closed by its
// server or carries bytes nobody asked for; either way it must not carry a request.
bool serverpool_idle(const Socket *socket);

// Builds the canonical text of `key` (scheme and host lower-cased, each field length-prefixed; the
// password is left out) in `out`, whose storage is reused. Exposed for the tests.
void serverpool_key_text(const ServerKey &key, std::string *out);
