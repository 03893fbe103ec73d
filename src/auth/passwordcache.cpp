/*
 * Remembers PAM verdicts for user and password pairs, so that a repeated check can be answered
 * without PAM. Records sit in a chained hash table keyed by user name and hold a salted SHA-256
 * digest of the password, never the password itself. The table-level functions take a table
 * explicitly and do no locking. The process-wide functions wrap them on password_cache under
 * password_cache_lock: shared for lookups, exclusive for changes. password_cache_start must run
 * before the cache answers anything, because until then every lookup returns 0 and updates are
 * dropped. A repeating timer then calls password_cache_clean to drop old records.
 */
#include "auth/passwordcache.h"

#include "runtime/log.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/settings.h"
#include "runtime/timers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>

static constexpr const char kModule[] = "src/password_cache";

namespace {

std::shared_mutex password_cache_lock;          // guards password_cache and its records
PASSWORD_CACHE_TABLE *password_cache = nullptr; // the process-wide table; null before start
// When this holds 0, now() uses the real clock; any other value freezes time for tests.
std::atomic<std::time_t> clock_for_test{0};

std::time_t now() {
    std::time_t fixed = clock_for_test.load(std::memory_order_relaxed);
    return fixed ? fixed : std::time(nullptr);
}

bool same_pair(const PASSWORD_CACHE *record, std::string_view user, std::string_view digest) {
    // The digest in constant time: how long a comparison takes must not tell how much of it matched.
    return record->user == user && record->digest.size() == digest.size() &&
           CRYPTO_memcmp(record->digest.data(), digest.data(), digest.size()) == 0;
}

// Random per process: equal passwords give different digests in different runs, and no table of
// precomputed digests applies.
const unsigned char *salt() {
    // The salt is made once per process on first use. A failed RAND_bytes is fatal rather than
    // falling back to a weaker salt.
    static unsigned char bytes[16];
    static std::once_flag once;
    std::call_once(once, [] {
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            fatal_assertion(kModule, __LINE__, "salt");
    });
    return bytes;
}

// Returns a reference to the bucket's head pointer, so callers can relink the chain in place. A
// null table is fatal.
PASSWORD_CACHE *&head_of(PASSWORD_CACHE_TABLE *table, std::string_view user, const char *function) {
    if (!table)
        fatal_assertion(kModule, __LINE__, function);
    return table->entries[password_cache_key(table->buckets, user)];
}

} // namespace

unsigned password_cache_key(int buckets, std::string_view user) {
    // An empty user always goes to bucket 0. The modulo needs buckets of at least 1, which
    // password_cache_create enforces.
    if (user.empty())
        return 0;
    std::uint32_t h = 0;
    for (char byte : user) {
        int c = static_cast<signed char>(byte);
        // The setting is added as unsigned: a large -P size wraps instead of overflowing an int.
        h += static_cast<std::uint32_t>(password_cachesize);
        // As a worked example, user "a" (97) with a -P size S gives S + 1940 + 24 + 6 = S + 1970,
        // taken modulo buckets.
        h += static_cast<std::uint32_t>(20 * c + (c >> 2) + (c >> 4));
    }
    return h % static_cast<unsigned>(buckets);
}

std::string password_cache_digest(std::string_view password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The digest is SHA-256 of the 16 salt bytes followed by the password, 32 bytes in all. The
    // same password gives the same digest within this process, which is what lookups rely on.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, salt(), 16) == 1 && EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        fatal_assertion(kModule, __LINE__, "password_cache_digest");
    return std::string(reinterpret_cast<const char *>(digest), length);
}

// ---- one table --------------------------------------------------------------------------------------

PASSWORD_CACHE_TABLE *password_cache_create(int buckets) {
    if (buckets < 1)
        fatal_assertion(kModule, __LINE__, "password_cache_create");
    // The bucket vector holds one null head per bucket, and every chain starts empty.
    PASSWORD_CACHE_TABLE *table = new (std::nothrow) PASSWORD_CACHE_TABLE;
    if (!table)
        fatal_assertion(kModule, __LINE__, "password_cache_create", sizeof *table);
    table->buckets = buckets;
    table->entries.assign(static_cast<std::size_t>(buckets), nullptr);
    return table;
}

void password_cache_free(PASSWORD_CACHE_TABLE *table) {
    if (!table)
        return;
    for (PASSWORD_CACHE *record : table->entries)
        while (record) {
            PASSWORD_CACHE *next = record->next;
            delete record;
            record = next;
        }
    delete table;
}

namespace {

PASSWORD_CACHE *search_digest(PASSWORD_CACHE_TABLE *table, std::string_view user, std::string_view digest) {
    for (PASSWORD_CACHE *record = head_of(table, user, "password_cache_search"); record;
         record = record->next)
        if (same_pair(record, user, digest))
            return record;
    return nullptr;
}

} // namespace

PASSWORD_CACHE *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view user,
                                      std::string_view password) {
    return search_digest(table, user, password_cache_digest(password));
}

PASSWORD_CACHE *password_cache_insert(PASSWORD_CACHE_TABLE *table, std::string_view user,
                                      std::string_view password, int verdict) {
    std::string digest = password_cache_digest(password);
    PASSWORD_CACHE **link = &head_of(table, user, "password_cache_insert");
    // When the pair is already present, the existing record is returned with its old verdict and
    // time. update_password_cache purges first for that reason.
    for (; *link; link = &(*link)->next)
        if (same_pair(*link, user, digest))
            return *link;
    PASSWORD_CACHE *record = new (std::nothrow) PASSWORD_CACHE;
    if (!record)
        fatal_assertion(kModule, __LINE__, "password_cache_insert", sizeof *record);
    record->next = nullptr;
    record->time = now();
    record->user = user;
    record->digest = std::move(digest);
    record->verdict = verdict;
    *link = record;
    return record;
}

void password_cache_purge(PASSWORD_CACHE_TABLE *table, std::string_view user, std::string_view password) {
    std::string digest = password_cache_digest(password);
    // Only the first matching record is removed. Insert never adds a second one for the same pair,
    // so that first match is the only one.
    for (PASSWORD_CACHE **link = &head_of(table, user, "password_cache_purge"); *link; link = &(*link)->next)
        if (same_pair(*link, user, digest)) {
            PASSWORD_CACHE *record = *link;
            *link = record->next;
            delete record;
            return;
        }
}

int password_cache_expire(PASSWORD_CACHE_TABLE *table, int age) {
    if (!table)
        fatal_assertion(kModule, __LINE__, "password_cache_expire");
    // Records with a time at or before the limit are freed. For example, with the clock at 1000
    // and an age of 300, the limit is 700: a record from 700 goes and one from 701 stays.
    std::time_t limit = now() - age;
    int freed = 0;
    for (PASSWORD_CACHE *&head : table->entries)
        for (PASSWORD_CACHE **link = &head; *link;) {
            PASSWORD_CACHE *record = *link;
            // On a kept record, link moves to its next field. On a freed one, link stays put,
            // because *link already points at the successor.
            if (record->time > limit) {
                link = &record->next;
                continue;
            }
            *link = record->next;
            delete record;
            freed++;
        }
    return freed;
}

// Removes only the first record of this user in its bucket and returns 1. Other passwords stored
// for the same user remain.
int password_cache_user_remove(PASSWORD_CACHE_TABLE *table, std::string_view user) {
    for (PASSWORD_CACHE **link = &head_of(table, user, "password_cache_user_remove"); *link;
         link = &(*link)->next)
        if ((*link)->user == user) {
            PASSWORD_CACHE *record = *link;
            *link = record->next;
            delete record;
            return 1;
        }
    return 0;
}

// ---- the process-wide table ---------------------------------------------------------------------

static void replace_table(PASSWORD_CACHE_TABLE *table) {
    PASSWORD_CACHE_TABLE *old;
    {
        std::unique_lock guard(password_cache_lock);
        old = password_cache;
        password_cache = table;
    }
    // The old table is freed once the lock is released. Readers take the lock, so after the swap
    // none can reach the old table, and the freeing does not hold up other threads.
    password_cache_free(old);
}

void password_cache_start() {
    if (!global || !global->timers)
        fatal_assertion(kModule, __LINE__, "password_cache_start");
    // The table's size is password_cachesize, the same setting password_cache_key adds into every
    // hash.
    replace_table(password_cache_create(password_cachesize));
    timers_add(global->timers, password_cachexpire, TIMER_REPEAT, password_cache_clean, nullptr);
}

void password_cache_stop() {
    replace_table(nullptr);
}

void password_cache_reset_for_test() {
    replace_table(password_cache_create(password_cachesize));
}

void password_cache_clock_for_test(std::time_t now) {
    clock_for_test.store(now, std::memory_order_relaxed);
}

int check_password_cache(std::string_view user, std::string_view password) {
    // While authflag is set, the cache is bypassed and always answers 0.
    if (authflag)
        return 0;
    // The digest is computed before the lock is taken, so hashing does not block writers.
    std::string digest = password_cache_digest(password);
    std::shared_lock guard(password_cache_lock);
    if (!password_cache)
        return 0;
    const PASSWORD_CACHE *record = search_digest(password_cache, user, digest);
    // 0 means no record. Otherwise the stored verdict is returned, read while the shared lock is
    // still held.
    return record ? record->verdict : 0;
}

void update_password_cache(std::string_view user, std::string_view password, int verdict) {
    std::unique_lock guard(password_cache_lock);
    if (!password_cache)
        return;
    // Purge first: insert keeps an existing record as it is, and the new verdict and time must win.
    password_cache_purge(password_cache, user, password);
    password_cache_insert(password_cache, user, password, verdict);
}

void password_cache_clean(void *) {
    int freed;
    {
        std::unique_lock guard(password_cache_lock);
        if (!password_cache)
            return;
        // The age passed here is password_cachexpire, the same setting password_cache_start uses
        // for the timer.
        freed = password_cache_expire(password_cache, password_cachexpire);
    }
    if (freed > 0)
        putlog(LOG_DEBUG | LOG_SECURITY, "password cache: %d records expired", freed);
}

int password_cache_user_flush(std::string_view user) {
    std::unique_lock guard(password_cache_lock);
    if (!password_cache)
        return -1;
    // -1 without a table. Otherwise 1 when a record of the user was removed and 0 when none was
    // found.
    return password_cache_user_remove(password_cache, user);
}
