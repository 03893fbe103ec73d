// The web interface's login sessions: the "login" cookie carries a random session id, looked up in
// a bounded table on the server. Nothing in the cookie is derived from the user's password, a
// stolen cookie stops working when its session expires or ends, and no page needs the password
// in clear after the login.
//
// A session belongs to an interface user and a fingerprint of the credentials it logged in with
// (made by the caller; this table only compares it): a request whose access rule now holds other
// credentials does not find the session valid.
//
// Thread-safe: one mutex guards the whole table and is never held while another lock is taken.
// Times are passed in (seconds on any monotonic or wall clock, the same for every call), so that
// tests drive the clock.
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// Bytes of randomness in a session id (written as twice as many hex digits).
constexpr std::size_t LOGIN_SESSION_ID_BYTES = 32;

class LoginSessions {
public:
    struct Limits {
        std::size_t max_entries; // the least recently used session makes room beyond this
        std::time_t idle;        // a session unused this long has ended
        std::time_t absolute;    // a session this old has ended, however busy
    };

    explicit LoginSessions(Limits limits) : limits_(limits) {}
    LoginSessions(const LoginSessions &) = delete;
    LoginSessions &operator=(const LoginSessions &) = delete;

    // Opens a session for `user`, whose credentials have `fingerprint`, at `now`; returns its id:
    // lower-case hex of LOGIN_SESSION_ID_BYTES random bytes. A random source that fails is a
    // fatal assertion.
    std::string open(std::string_view user, std::string_view fingerprint, std::time_t now);
    // True when `id` names a session of `user` with `fingerprint` that has not ended at `now`; its
    // idle time then starts again. A session found ended is removed.
    bool use(std::string_view id, std::string_view user, std::string_view fingerprint, std::time_t now);
    // Ends the session `id` (nothing when there is none).
    void close(std::string_view id);
    // Ends every session of `user`; returns how many there were.
    std::size_t close_user(std::string_view user);
    // Sessions in the table, ended ones not yet removed included.
    std::size_t size();

private:
    using Order = std::list<std::string>; // ids, least recently used first
    struct Session {
        std::string user;
        std::string fingerprint;
        std::time_t opened;
        std::time_t used;
        Order::iterator place;
    };
    using Table = std::unordered_map<std::string, Session>;

    void erase_unlocked(Table::iterator it);

    const Limits limits_;
    std::mutex lock_; // guards table_ and order_
    Table table_;
    Order order_;
};
