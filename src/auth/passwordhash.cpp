#include "auth/passwordhash.h"

#include "runtime/assert.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>

static constexpr const char kModule[] = "src/passwordhash";
static constexpr std::string_view kPrefix = "$pbkdf2-sha256$";
static constexpr std::size_t SALT_BYTES = 16;
static constexpr std::size_t KEY_BYTES = 32;
// Bounds on the iterations a stored value may ask for: a value edited by hand must neither make
// every login hang nor pass for a hash that costs nothing.
static constexpr unsigned ITERATIONS_MIN = 1000;
static constexpr unsigned ITERATIONS_MAX = 10000000;
// Verdicts of correct passwords remembered: as long as the password cache keeps its records by
// default, and for as many logins as a large site has at once.
static constexpr std::time_t VERIFIED_LIFETIME = 600;
static constexpr std::size_t VERIFIED_MAX = 4096;

namespace {

std::string hex(const unsigned char *bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

// Exactly 2 * n lower-case hex digits into `out`.
bool unhex(std::string_view text, unsigned char *out, std::size_t n) {
    if (text.size() != 2 * n)
        return false;
    for (std::size_t i = 0; i < n; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

void derive(std::string_view plain, const unsigned char *salt, unsigned iterations, unsigned char *key) {
    if (PKCS5_PBKDF2_HMAC(plain.data(), static_cast<int>(plain.size()), salt, SALT_BYTES,
                          static_cast<int>(iterations), EVP_sha256(), KEY_BYTES, key) != 1)
        fatal_assertion(kModule, __LINE__, "derive");
}

struct Parsed {
    unsigned iterations = 0;
    unsigned char salt[SALT_BYTES];
    unsigned char key[KEY_BYTES];
};

bool parse(std::string_view stored, Parsed *p) {
    std::string_view rest = stored.substr(kPrefix.size());
    std::size_t d1 = rest.find('$');
    if (d1 == std::string_view::npos || d1 == 0 || d1 > 8)
        return false;
    unsigned long iterations = 0;
    for (char ch : rest.substr(0, d1)) {
        if (ch < '0' || ch > '9')
            return false;
        iterations = iterations * 10 + static_cast<unsigned>(ch - '0');
    }
    if (iterations < ITERATIONS_MIN || iterations > ITERATIONS_MAX)
        return false;
    p->iterations = static_cast<unsigned>(iterations);
    rest.remove_prefix(d1 + 1);
    std::size_t d2 = rest.find('$');
    return d2 != std::string_view::npos && unhex(rest.substr(0, d2), p->salt, SALT_BYTES) &&
           unhex(rest.substr(d2 + 1), p->key, KEY_BYTES);
}

// Remembered verdicts of correct passwords. The key is an HMAC, under a secret drawn at start, of
// the stored value and the password: the table tells nothing without the process's memory.
class Verified {
public:
    Verified() {
        if (RAND_bytes(secret_, sizeof secret_) != 1)
            fatal_assertion(kModule, __LINE__, "Verified");
    }

    std::string key(std::string_view stored, std::string_view given) const {
        std::string material = std::to_string(stored.size());
        material.append(":").append(stored).append(given);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        HMAC(EVP_sha256(), secret_, sizeof secret_, reinterpret_cast<const unsigned char *>(material.data()),
             material.size(), mac, &n);
        OPENSSL_cleanse(material.data(), material.size());
        return std::string(reinterpret_cast<const char *>(mac), n);
    }

    bool has(const std::string &k, std::time_t now) {
        std::lock_guard guard(lock_);
        auto it = table_.find(k);
        return it != table_.end() && now < it->second;
    }

    void add(const std::string &k, std::time_t now) {
        std::lock_guard guard(lock_);
        // Oldest first; each key is in order_ once, from its insertion until it leaves the table.
        while (!order_.empty()) {
            auto it = table_.find(order_.front());
            if (it->second > now && table_.size() < VERIFIED_MAX)
                break;
            table_.erase(it);
            order_.pop_front();
        }
        auto [it, added] = table_.insert_or_assign(k, now + VERIFIED_LIFETIME);
        if (added)
            order_.push_back(k);
    }

private:
    unsigned char secret_[32];
    std::mutex lock_;                                    // guards table_ and order_
    std::unordered_map<std::string, std::time_t> table_; // key -> end of its life
    std::deque<std::string> order_;                      // keys, oldest first
};

Verified &verified() {
    static Verified table;
    return table;
}

} // namespace

std::string password_hash_make(std::string_view plain, unsigned iterations) {
    Parsed p;
    if (RAND_bytes(p.salt, sizeof p.salt) != 1)
        fatal_assertion(kModule, __LINE__, "password_hash_make");
    iterations = std::clamp(iterations, ITERATIONS_MIN, ITERATIONS_MAX);
    derive(plain, p.salt, iterations, p.key);
    return std::string(kPrefix) + std::to_string(iterations) + "$" + hex(p.salt, SALT_BYTES) + "$" +
           hex(p.key, KEY_BYTES);
}

bool password_hash_is(std::string_view stored) {
    return stored.substr(0, kPrefix.size()) == kPrefix;
}

bool password_hash_verify(std::string_view stored, std::string_view given) {
    unsigned char want[KEY_BYTES], got[KEY_BYTES];
    if (!password_hash_is(stored)) {
        // In clear: digests of equal length compared whole, so neither the length of the password
        // nor the place of the first difference shows in the time taken.
        SHA256(reinterpret_cast<const unsigned char *>(stored.data()), stored.size(), want);
        SHA256(reinterpret_cast<const unsigned char *>(given.data()), given.size(), got);
        return CRYPTO_memcmp(want, got, KEY_BYTES) == 0;
    }
    Parsed p;
    if (!parse(stored, &p))
        return false;
    derive(given, p.salt, p.iterations, got);
    return CRYPTO_memcmp(p.key, got, KEY_BYTES) == 0;
}

bool password_check(std::string_view stored, std::string_view given) {
    if (!password_hash_is(stored))
        return password_hash_verify(stored, given);
    const std::time_t now = std::time(nullptr);
    Verified &table = verified();
    std::string k = table.key(stored, given);
    if (table.has(k, now))
        return true;
    if (!password_hash_verify(stored, given))
        return false;
    table.add(k, now);
    return true;
}

// ---- LoginBackoff ----------------------------------------------------------------------------------

bool LoginBackoff::blocked(std::string_view address, std::time_t now) {
    std::lock_guard guard(lock_);
    auto it = table_.find(std::string(address));
    return it != table_.end() && now < it->second.until;
}

void LoginBackoff::failed(std::string_view address, std::time_t now) {
    std::lock_guard guard(lock_);
    auto it = table_.find(std::string(address));
    if (it == table_.end()) {
        while (!order_.empty() && table_.size() >= limits_.max_entries) {
            table_.erase(order_.front());
            order_.pop_front();
        }
        order_.emplace_back(address);
        it = table_.emplace(std::string(address), Entry{0, 0, std::prev(order_.end())}).first;
    } else {
        order_.splice(order_.end(), order_, it->second.place);
    }
    Entry &e = it->second;
    e.failures++;
    if (e.failures > limits_.free_failures) {
        unsigned beyond = std::min(e.failures - limits_.free_failures - 1, 30u);
        std::time_t wait = std::min<std::time_t>(std::time_t{1} << beyond, limits_.longest);
        e.until = now + wait;
    }
}

void LoginBackoff::succeeded(std::string_view address) {
    std::lock_guard guard(lock_);
    auto it = table_.find(std::string(address));
    if (it == table_.end())
        return;
    order_.erase(it->second.place);
    table_.erase(it);
}

std::size_t LoginBackoff::size() {
    std::lock_guard guard(lock_);
    return table_.size();
}

LoginBackoff &login_backoff() {
    // Five tries in a row are free (typing errors); then a client waits up to a minute between
    // tries. 4096 addresses of some 100 bytes each bound the memory an address sweep can take.
    static LoginBackoff table({4096, 5, 60});
    return table;
}
