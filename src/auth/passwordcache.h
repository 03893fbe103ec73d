// The password cache: verdicts of earlier password checks, so that a Basic-authenticated request
// is answered from memory instead of asking PAM again.
//
// A record is keyed by user AND password, and a user may have several (one per password tried):
// a wrong password remembered as rejected never blocks the right one. The bucket is chosen from
// the user name alone, so every record of a user sits in one chain, oldest first; that is what lets
// a URL command drop the oldest record of a user. Passwords are never kept: a record holds a
// salted SHA-256 digest of its password (the salt is random per process), so a memory dump or a
// core file gives no password away.
//
// The table functions (password_cache_search ... password_cache_user_remove) take no lock. The
// process-wide table behind check_password_cache and the functions after it is guarded by
// password_cache_lock, a read-write lock private to passwordcache.cpp: lookups share it, every
// change takes it exclusively. password_cache_clean runs on the timer thread, which holds
// TIMERS::lock: the order is TIMERS::lock -> password_cache_lock, and nothing takes them the
// other way round.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Verdicts of the records.
enum : int {
    PASSWORD_ACCEPTED = 1,
    PASSWORD_REJECTED = 2,
};

// One remembered check. Owned by the chain of its bucket.
struct PASSWORD_CACHE {
    PASSWORD_CACHE *next; // later record of the same bucket; null at the end
    std::time_t time;     // creation (seconds), what expiry goes by
    std::string user;
    std::string digest; // password_cache_digest of the password
    int verdict;        // PASSWORD_ACCEPTED or PASSWORD_REJECTED
};

struct PASSWORD_CACHE_TABLE {
    int buckets;                           // at least 1
    std::vector<PASSWORD_CACHE *> entries; // head of each bucket's chain, oldest record first
};

// Bucket of user: 0 for the empty name; otherwise, over each byte c taken as a signed 8-bit
// value, h = h + password_cachesize + 20c + (c >> 2) + (c >> 4) in 32-bit unsigned arithmetic,
// and h % buckets. The size setting takes part in every step, so the bucket depends on it even
// when buckets is given. buckets is at least 1.
unsigned password_cache_key(int buckets, std::string_view user);
// The salted digest a record keeps of `password`.
std::string password_cache_digest(std::string_view password);

// ---- one table, no locking ----
// A table with `buckets` empty chains (a count below 1 is a fatal assertion). Owned by the caller;
// release it with password_cache_free, which also takes null.
PASSWORD_CACHE_TABLE *password_cache_create(int buckets);
void password_cache_free(PASSWORD_CACHE_TABLE *table);
// First record of the user's chain with this user and password (case-sensitive), or null. The
// record stays owned by the table.
PASSWORD_CACHE *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view user,
                                      std::string_view password);
// The record of this pair: the existing one unchanged, else a new one stamped now and appended at
// the end of the chain.
PASSWORD_CACHE *password_cache_insert(PASSWORD_CACHE_TABLE *table, std::string_view user,
                                      std::string_view password, int verdict);
// Unlinks and frees the first record of this pair, if any.
void password_cache_purge(PASSWORD_CACHE_TABLE *table, std::string_view user, std::string_view password);
// Frees every record created at or before now - age. Returns the number freed.
int password_cache_expire(PASSWORD_CACHE_TABLE *table, int age);
// Unlinks and frees the oldest record of user. Returns 1 when one was freed, else 0.
int password_cache_user_remove(PASSWORD_CACHE_TABLE *table, std::string_view user);

// ---- the process-wide table ----
// Creates the table with password_cachesize buckets (replacing any earlier one) and adds the
// repeating timer that runs password_cache_clean every password_cachexpire seconds. Called once by
// the start-up sequence; global->timers must exist.
void password_cache_start();
// Frees the table at an orderly stop; later calls see no table.
void password_cache_stop();
// Verdict for exactly this pair (PASSWORD_ACCEPTED or PASSWORD_REJECTED), or 0 when it has no
// record, there is no table, or authflag says the cache is not consulted (-P 0:0). Read lock,
// taken after the password is digested. Any thread.
int check_password_cache(std::string_view user, std::string_view password);
// Remembers the verdict for this pair, stamped now, replacing an earlier record of the pair; also
// when authflag is set. Does nothing without a table. Write lock. Any thread.
void update_password_cache(std::string_view user, std::string_view password, int verdict);
// Timer callback: frees the records older than password_cachexpire seconds. Write lock.
void password_cache_clean(void *arg);
// URL command: frees the oldest record of user. Returns -1 when there is no table, else 1 when a
// record was freed and 0 when the user had none. Write lock.
int password_cache_user_flush(std::string_view user);

// A fresh, empty process-wide table of password_cachesize buckets, without a timer. Tests only.
void password_cache_reset_for_test();
// Makes the cache read its clock as `now` (0 goes back to the system clock). Tests only.
void password_cache_clock_for_test(std::time_t now);
