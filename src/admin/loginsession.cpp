/*
 * Keeps the interface's login sessions in a hash table keyed by a random hex id, with a list that
 * orders the ids from least to most recently used. Each Session stores its own position in that
 * list, so use can move it to the back and erase_unlocked can remove both entries without a
 * search. Every public method takes the one mutex, and erase_unlocked expects the caller to hold
 * it.
 */
#include "admin/loginsession.h"

#include "runtime/assert.h"

#include <openssl/rand.h>

#include <iterator>

std::string LoginSessions::open(std::string_view user, std::string_view fingerprint, std::time_t now) {
    unsigned char bytes[LOGIN_SESSION_ID_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        fatal_assertion("src/interface", __LINE__, "LoginSessions::open");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    std::lock_guard guard(lock_);
    // Eviction runs before the insert, so a full table drops its least recently used session
    // first. The order_ check ends the loop once nothing is left, even when max_entries is 0.
    while (!order_.empty() && table_.size() >= limits_.max_entries)
        erase_unlocked(table_.find(order_.front()));
    order_.push_back(id);
    table_.emplace(id,
                   Session{std::string(user), std::string(fingerprint), now, now, std::prev(order_.end())});
    return id;
}

bool LoginSessions::use(std::string_view id, std::string_view user, std::string_view fingerprint,
                        std::time_t now) {
    std::lock_guard guard(lock_);
    auto it = table_.find(std::string(id));
    if (it == table_.end())
        return false;
    Session &s = it->second;
    // A clock stepped back counts as no time passed, never as a session made young again.
    bool ended = now - s.used >= limits_.idle || now - s.opened >= limits_.absolute;
    if (ended) {
        erase_unlocked(it);
        return false;
    }
    // A mismatch leaves the session in place and untouched.
    if (s.user != user || s.fingerprint != fingerprint)
        return false;
    if (now > s.used)
        s.used = now;
    // splice relinks the node without invalidating s.place, so the stored iterator stays valid.
    order_.splice(order_.end(), order_, s.place);
    return true;
}

void LoginSessions::close(std::string_view id) {
    std::lock_guard guard(lock_);
    auto it = table_.find(std::string(id));
    if (it != table_.end())
        erase_unlocked(it);
}

std::size_t LoginSessions::close_user(std::string_view user) {
    std::lock_guard guard(lock_);
    std::size_t closed = 0;
    // next is taken first because erasing invalidates the erased element's iterator.
    for (auto it = table_.begin(); it != table_.end();) {
        auto next = std::next(it);
        if (it->second.user == user) {
            erase_unlocked(it);
            closed++;
        }
        it = next;
    }
    return closed;
}

std::size_t LoginSessions::size() {
    std::lock_guard guard(lock_);
    return table_.size();
}

void LoginSessions::erase_unlocked(Table::iterator it) {
    order_.erase(it->second.place);
    table_.erase(it);
}
