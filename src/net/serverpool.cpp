/*
 * Keeps idle server connections for reuse, keyed by a length-prefixed text of protocol, host,
 * port, user, owner and identity plus an HMAC of the password. Each Entry sits on up to three
 * intrusive lists under lock_: age_ (oldest first, for eviction and Clean), its key's chain in
 * by_key_ (searched by Find) and, for a private owner, that owner's list in by_owner_ (for
 * CloseMyTunnel). remove_unlocked is the one way off all three, and freed Entry objects wait on
 * spare_ for the next Add. Sockets leaving the pool are gathered under the lock and reset only
 * after it is released.
 */
#include "net/serverpool.h"

#include "logging/performance.h"
#include "logging/stats.h"
#include "net/socket.h"
#include "net/sockopt.h"
#include "runtime/assert.h"
#include "runtime/log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

void append_field(std::string *out, std::string_view text, bool fold) {
    // Layout: a 4-byte length in host byte order, then the bytes, with ASCII A-Z folded when fold
    // is set; host "Ex.com" becomes the length 6 followed by "ex.com".
    auto n = static_cast<std::uint32_t>(text.size());
    out->append(reinterpret_cast<const char *>(&n), sizeof n);
    std::size_t at = out->size();
    out->append(text);
    if (fold)
        for (std::size_t i = at; i < out->size(); i++)
            if ((*out)[i] >= 'A' && (*out)[i] <= 'Z')
                (*out)[i] = static_cast<char>((*out)[i] - 'A' + 'a');
}

void append_int(std::string *out, int value) { out->append(reinterpret_cast<const char *>(&value), sizeof value); }

// Reads back what append_field and append_int wrote; false at a truncated key.
bool take_field(std::string_view &key, std::string *out) {
    std::uint32_t n;
    // A key shorter than the length field, or than the length it announces, stops decoding; a null
    // out skips the field.
    if (key.size() < sizeof n)
        return false;
    std::memcpy(&n, key.data(), sizeof n);
    key.remove_prefix(sizeof n);
    if (key.size() < n)
        return false;
    if (out)
        out->assign(key.substr(0, n));
    key.remove_prefix(n);
    return true;
}

bool take_int(std::string_view &key, int *out) {
    if (key.size() < sizeof *out)
        return false;
    std::memcpy(out, key.data(), sizeof *out);
    key.remove_prefix(sizeof *out);
    return true;
}

const char *kind(int owner) { return owner == -1 ? "shared" : "private"; }

// HMAC-SHA256 of the password under a key drawn once per process: the pool holds no password, and
// equal passwords of two runs give different digests. All zero for none.
ServerPoolSecret secret_of(std::string_view password) {
    ServerPoolSecret digest{};
    if (password.empty())
        return digest;
    static unsigned char key[32];
    static std::once_flag once;
    // The key is drawn once, on first use, by whichever thread gets there first; failing to get
    // random bytes is fatal.
    std::call_once(once, [] {
        if (RAND_bytes(key, sizeof key) != 1)
            fatal_assertion("src/serverpool", __LINE__, "secret_of");
    });
    unsigned int length = 0;
    // The digest must fill the whole ServerPoolSecret; any other length is fatal.
    if (!HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char *>(password.data()),
              password.size(), digest.data(), &length) ||
        length != digest.size())
        fatal_assertion("src/serverpool", __LINE__, "secret_of");
    return digest;
}

// In constant time: how long the comparison takes tells nothing of how much of it matched.
bool same_secret(const ServerPoolSecret &a, const ServerPoolSecret &b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A dropped connection is reset rather than closed in order: nobody reads the server's answer to a
// close, and TIME_WAIT would only hold the port.
void close_all(std::vector<SocketPtr> &doomed) {
    for (SocketPtr &socket : doomed) {
        net_linger_off(socket->fd);
        socket.reset();
    }
}

} // namespace

void serverpool_key_text(const ServerKey &key, std::string *out) {
    out->clear();
    // Protocol and host are folded to lower case, user and identity kept as given; shared
    // connections (owner -1) get an empty identity field, so their key ignores key.identity.
    append_field(out, key.protocol, true);
    append_field(out, key.host, true);
    append_int(out, key.port);
    append_field(out, key.user, false);
    append_int(out, key.owner);
    // Lengths are part of every field, so no two different keys make the same text.
    append_field(out, key.owner == -1 ? std::string_view() : key.identity, false);
}

bool serverpool_idle(const Socket *socket) {
    // A null socket, one flagged with an error, one that is Pending, or one with queued output
    // never counts as idle.
    if (!socket || socket->error || socket->Pending() || socket->out_length() > 0)
        return false;
    // One peek answers all a poll would: bytes waiting (stray, or a TLS close) are > 0, the peer's
    // close 0, a reset an error; only "nothing yet" leaves the connection idle. A system call a
    // reuse saved.
    char byte;
    ssize_t got;
    while ((got = recv(socket->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ServerPool::ServerPool() : clock_([] { return std::time(nullptr); }) {}

ServerPool::~ServerPool() {
    std::vector<SocketPtr> doomed;
    {
        std::lock_guard guard(lock_);
        // remove_unlocked moves each entry onto spare_, so the loop below frees every Entry, the
        // pooled ones included.
        while (age_.head)
            doomed.push_back(remove_unlocked(age_.head));
        while (spare_) {
            Entry *e = spare_;
            spare_ = e->age.next;
            delete e;
        }
    }
    close_all(doomed);
}

// L picks which of the entry's three Link members is used, so one body serves the age, same-key
// and same-owner lists.
template <ServerPool::Link ServerPool::Entry::*L> void ServerPool::push_back(List &list, Entry *e) {
    (e->*L).prev = list.tail;
    (e->*L).next = nullptr;
    if (list.tail)
        (list.tail->*L).next = e;
    else
        list.head = e;
    list.tail = e;
}

template <ServerPool::Link ServerPool::Entry::*L> void ServerPool::unlink(List &list, Entry *e) {
    Link &link = e->*L;
    if (link.prev)
        (link.prev->*L).next = link.next;
    else
        list.head = link.next;
    if (link.next)
        (link.next->*L).prev = link.prev;
    else
        list.tail = link.prev;
    // The link is cleared so no stale neighbour pointer remains on an entry waiting in spare_.
    link = Link();
}

SocketPtr ServerPool::remove_unlocked(Entry *e) {
    unlink<&Entry::age>(age_, e);
    // Precondition: e is in the pool, so its chain and, for a private owner, its by_owner_ list
    // exist. An emptied key chain stays in by_key_ until Clean erases it; an emptied owner list is
    // erased here.
    unlink<&Entry::same_key>(e->chain->second, e);
    if (e->owner != -1) {
        auto mine = by_owner_.find(e->owner);
        unlink<&Entry::same_owner>(mine->second, e);
        if (!mine->second.head)
            by_owner_.erase(mine);
    }
    count_--;
    SocketPtr socket = std::move(e->socket);
    e->chain = nullptr;
    // spare_ is a singly linked free list threaded through age.next. The socket goes back to the
    // caller, which closes it after releasing lock_.
    e->age.next = spare_;
    spare_ = e;
    return socket;
}

ServerPoolLimits ServerPool::limits() const { return limits_ ? limits_() : ServerPoolLimits{}; }

std::size_t ServerPool::size() {
    std::lock_guard guard(lock_);
    return count_;
}

void ServerPool::Add(SocketPtr socket, const ServerKey &key) {
    ServerPoolLimits limits = this->limits();
    if (!socket)
        return;
    // A disabled pool (size 0 or less) or a socket that cannot be reused gets reset-on-close and
    // is then destroyed when the by-value socket leaves scope.
    if (limits.size <= 0 || socket->error || socket->Pending() || socket->out_length() > 0) {
        net_linger_off(socket->fd);
        return;
    }
    if (key.owner != -1)
        putlog(LOG_DEBUG | LOG_NETWORK, "added secured socket [%d] to pool: %.*s:%d", key.owner,
               static_cast<int>(key.host.size()), key.host.data(), key.port);
    socket->ReleaseIdle();
    socket->ReportBytes();
    // thread_local reuses the text's buffer across calls; the text and the HMAC are both made
    // before lock_ is taken.
    static thread_local std::string text;
    serverpool_key_text(key, &text);
    ServerPoolSecret secret = secret_of(key.password);

    SocketPtr evicted;
    std::size_t warn = 0;
    {
        std::lock_guard guard(lock_);
        std::size_t c = count_;
        // c counts before the insertion, so at capacity the oldest entry of any owner makes room.
        // Example: size 50 with 50 pooled evicts one and warns at 50; a later Add at 50 evicts
        // without a warning until Clean sets warn_level_ back to 0.
        if (c >= static_cast<std::size_t>(limits.size)) {
            evicted = remove_unlocked(age_.head);
            if (static_cast<int>(c) != warn_level_) {
                warn_level_ = static_cast<int>(c);
                warn = c;
            }
        }
        Entry *e = spare_;
        if (e)
            spare_ = e->age.next;
        else
            e = new Entry;
        e->socket = std::move(socket);
        e->added = clock_();
        e->owner = key.owner;
        e->secret = secret;
        // Chains are found by the key text; a new chain copies the text into the map.
        auto chain = by_key_.find(std::string_view(text));
        if (chain == by_key_.end())
            chain = by_key_.emplace(text, List()).first;
        e->chain = &*chain;
        push_back<&Entry::age>(age_, e);
        push_back<&Entry::same_key>(chain->second, e);
        if (e->owner != -1)
            push_back<&Entry::same_owner>(by_owner_[e->owner], e);
        count_++;
        if (performance_log)
            performance_log->set_connection_pool_size(count_);
    }
    // The evicted socket is reset outside lock_, like every other removal.
    if (evicted) {
        net_linger_off(evicted->fd);
        evicted.reset();
    }
    if (warn)
        putlog(LOG_WARNING | LOG_NETWORK,
               "Connection Pool: size:%zu is inadequate, users accessing %.*s://%.*s:%s@%.*s:%d could report "
               "problems, consider increasing this, else reduce Connection Pool Timeout",
               warn, static_cast<int>(key.protocol.size()), key.protocol.data(), static_cast<int>(key.user.size()),
               key.user.data(), "*", static_cast<int>(key.host.size()), key.host.data(), key.port);
}

SocketPtr ServerPool::Find(const ServerKey &key) {
    // A disabled pool answers null without counting a hit or a miss.
    if (limits().size <= 0)
        return nullptr;
    static thread_local std::string text;
    serverpool_key_text(key, &text);
    ServerPoolSecret secret = secret_of(key.password);
    SocketPtr found;
    {
        std::lock_guard guard(lock_);
        auto chain = by_key_.find(std::string_view(text));
        Entry *e = chain != by_key_.end() ? chain->second.head : nullptr;
        // Entries on one chain differ only by password digest; the chain is oldest first, so the
        // oldest matching connection is handed out.
        while (e && !same_secret(e->secret, secret))
            e = e->same_key.next;
        if (e) {
            found = remove_unlocked(e);
            if (performance_log)
                performance_log->set_connection_pool_size(count_);
        }
    }
    putlog(LOG_DEBUG | LOG_NETWORK, found ? "Connection Pool: hit [%s] : %.*s://%.*s:*@%.*s:%d"
                                          : "Connection Pool: miss [%s]: %.*s://%.*s:*@%.*s:%d",
           kind(key.owner), static_cast<int>(key.protocol.size()), key.protocol.data(),
           static_cast<int>(key.user.size()), key.user.data(), static_cast<int>(key.host.size()), key.host.data(),
           key.port);
    if (found) {
        if (performance_log)
            performance_log->set_connection_pool_hit(1);
        statincr_poolhit();
    } else {
        statincr_poolmiss();
    }
    return found;
}

int ServerPool::CloseMyTunnel(int owner) {
    if (owner == -1)
        return 0;
    std::vector<SocketPtr> doomed;
    {
        std::lock_guard guard(lock_);
        auto mine = by_owner_.find(owner);
        if (mine == by_owner_.end())
            return 0;
        // remove_unlocked erases the owner's list with its last entry.
        for (Entry *e = mine->second.head, *next; e; e = next) {
            // next is read before remove_unlocked clears e's links, and mine is not used after the
            // last removal erases it.
            next = e->same_owner.next;
            doomed.push_back(remove_unlocked(e));
        }
        if (performance_log)
            performance_log->set_connection_pool_size(count_);
    }
    close_all(doomed);
    return static_cast<int>(doomed.size());
}

int ServerPool::Clean(bool all) {
    ServerPoolLimits limits = this->limits();
    std::vector<SocketPtr> doomed;
    std::size_t visited;
    {
        std::lock_guard guard(lock_);
        visited = count_;
        std::time_t now = clock_();
        // Over the size (the setting shrank): the oldest shared connections go first.
        std::size_t excess = limits.size > 0 && count_ > static_cast<std::size_t>(limits.size)
                                 ? count_ - static_cast<std::size_t>(limits.size)
                                 : 0;
        // A disabled pool treats every shared entry as excess. Example: size 10 with 14 entries
        // gives excess 4: the oldest shared entries go until 4 removals have been made, expired
        // ones counting among them, and later expired ones still go.
        if (limits.size <= 0)
            excess = count_;
        for (Entry *e = age_.head, *next; e; e = next) {
            next = e->age.next;
            // Private entries are never removed here, even with all set; they leave through Find,
            // eviction in Add, CloseMyTunnel or the destructor.
            if (e->owner != -1)
                continue;
            // Example: timeout 30 and added 100 make the entry expired from now 130 on.
            bool expired = now >= e->added + limits.timeout;
            if (!all && !expired && excess == 0)
                continue;
            doomed.push_back(remove_unlocked(e));
            if (excess)
                excess--;
        }
        // Chains left empty by Find and by the removals above; kept until now so that a key in
        // steady use costs no allocation per request.
        for (auto chain = by_key_.begin(); chain != by_key_.end();)
            chain = chain->second.head ? std::next(chain) : by_key_.erase(chain);
        warn_level_ = 0;
        if (performance_log)
            performance_log->set_connection_pool_size(count_);
    }
    close_all(doomed);
    if (visited)
        putlog(LOG_DEBUG | LOG_NETWORK, "connection pool: deleted: %zu of %zu connections", doomed.size(), visited);
    return static_cast<int>(doomed.size());
}

std::vector<ServerPoolRow> ServerPool::Rows() {
    std::vector<ServerPoolRow> rows;
    {
        std::lock_guard guard(lock_);
        rows.reserve(count_);
        for (Entry *e = age_.head; e; e = e->age.next) {
            ServerPoolRow row;
            row.owner = e->owner;
            row.added = e->added;
            rows.push_back(std::move(row));
            // row.user carries the whole key text until the loop below splits it; rows come oldest
            // first.
            rows.back().user = e->chain->first; // the key text, taken apart below
        }
    }
    // The key's fields are decoded after the mutex is released: only the copy was needed under it.
    for (ServerPoolRow &row : rows) {
        std::string key = std::move(row.user);
        std::string_view rest(key);
        row.user.clear();
        // Fields decode in the order serverpool_key_text wrote them, and the owner comes from the
        // entry; a truncated key stops decoding, leaving the later fields at their defaults and
        // user empty.
        if (!take_field(rest, &row.protocol) || !take_field(rest, &row.host) || !take_int(rest, &row.port))
            continue;
        take_field(rest, &row.user);
    }
    return rows;
}
