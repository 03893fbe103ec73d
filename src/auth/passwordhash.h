// Passwords the proxy only checks (the literal Basic password of an access rule, the web interface
// password) are stored as a salted, slow hash, so that config.xml gives nobody the password:
//
//     "$pbkdf2-sha256$" iterations "$" salt (32 hex digits) "$" derived key (64 hex digits)
//
// PBKDF2-HMAC-SHA256 from OpenSSL, which the proxy links already. A value without that prefix is a
// password written in clear by an older installation: it is still accepted, and the access section
// replaces it by its hash when it compiles the rules, so the next save writes the hash.
//
// A hash costs about a fifth of a second of CPU on purpose, which must give a client no lever on
// the proxy: a correct password's verdict is remembered (keyed by a process secret, never the
// password), and failed logins are counted per client address, which is refused for a while once
// it has failed too often (LoginBackoff).
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// Iterations of a new hash (current advice for PBKDF2-HMAC-SHA256).
constexpr unsigned PASSWORD_HASH_ITERATIONS = 600000;

// The stored form of `plain` with a fresh random salt. A random source that fails is a fatal
// assertion.
std::string password_hash_make(std::string_view plain, unsigned iterations = PASSWORD_HASH_ITERATIONS);
// True when `stored` is in the hashed form (well formed or not: a value with the prefix is never
// taken for a password in clear).
bool password_hash_is(std::string_view stored);
// True when `given` is the password of `stored` (hashed, or in clear from an old file). Takes the
// same time whatever the position of a difference; a malformed hash matches nothing. No cache.
bool password_hash_verify(std::string_view stored, std::string_view given);
// password_hash_verify, remembering the verdicts of correct passwords for a while (bounded table)
// so that a client logged in does not pay a hash on every request.
bool password_check(std::string_view stored, std::string_view given);

// Failed logins per client address. An address may fail `free_failures` times in a row; each
// further failure refuses it for twice as long as the one before (1 s, 2 s, 4 s ... up to
// `longest`), counted from that failure. A success forgets the address. The table keeps at most
// `max_entries` addresses: the one whose last failure is the oldest makes room.
//
// Thread-safe (one mutex, held for no other lock). Times are passed in, in seconds on one clock.
class LoginBackoff {
public:
    struct Limits {
        std::size_t max_entries;
        unsigned free_failures;
        std::time_t longest;
    };

    explicit LoginBackoff(Limits limits) : limits_(limits) {}
    LoginBackoff(const LoginBackoff &) = delete;
    LoginBackoff &operator=(const LoginBackoff &) = delete;

    // True when `address` must not have a password checked at `now`.
    bool blocked(std::string_view address, std::time_t now);
    // Counts a failed login of `address` at `now`.
    void failed(std::string_view address, std::time_t now);
    // Forgets `address` after a login that succeeded.
    void succeeded(std::string_view address);
    // Addresses in the table.
    std::size_t size();

private:
    using Order = std::list<std::string>; // addresses, oldest failure first
    struct Entry {
        unsigned failures;
        std::time_t until; // refused before this time
        Order::iterator place;
    };

    const Limits limits_;
    std::mutex lock_; // guards table_ and order_
    std::unordered_map<std::string, Entry> table_;
    Order order_;
};

// The proxy's one table, shared by the Basic logins of access rules and the web interface login.
LoginBackoff &login_backoff();
