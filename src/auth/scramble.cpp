/*
 * Encrypts short secrets with AES-256-GCM under a key derived by HKDF-SHA256 from a key text, and
 * writes them as "v1:" followed by base64 of nonce, ciphertext and tag. The installation key text
 * is read from, or created in, a file beside the configuration file by scramble_init, then kept in
 * a mutex-guarded string where empty means no key. The installation functions copy that string
 * under the lock and encrypt or decrypt outside it, so a key installed later takes effect on the
 * next call. Without a key, or when a value does not decrypt, unscrambling logs an error and
 * yields an empty password.
 */
#include "auth/scramble.h"

#include "runtime/log.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view PREFIX = "v1:";
// Layout of the decoded blob: nonce, then ciphertext as long as the plain text, then tag. A
// 10-byte password gives 12 + 10 + 16 = 38 bytes, 52 base64 symbols, 55 characters with the
// prefix.
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
constexpr std::size_t KEY_LEN = 32;
// Length of a key text the proxy makes: 40 of 62 symbols, about 238 bits.
constexpr std::size_t KEY_TEXT_LEN = 40;
// A key file longer than this is not one of ours.
constexpr std::size_t KEY_FILE_MAX = 1024;

std::mutex installation_lock; // guards installation_key
// Readers copy it under installation_lock and never hold the lock while encrypting.
std::string installation_key; // empty: none

// Turns any key text into the 32-byte AES key through HKDF-SHA256 with fixed salt and info
// strings, so the same text always gives the same key. False when HKDF is unavailable or
// derivation fails.
bool derive(std::string_view text, unsigned char out[KEY_LEN]) {
    static const char salt[] = "korvane scrambled value";
    static const char info[] = "aes-256-gcm v1";
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return false;
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx)
        return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(text.data()), text.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt), sizeof salt - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info), sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    bool ok = EVP_KDF_derive(ctx, out, KEY_LEN, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// Base64 that accepts only what EVP_EncodeBlock writes: the standard alphabet, whole groups of
// four, "=" only at the end.
bool base64_strict_decode(std::string_view text, std::vector<unsigned char> *out) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        bool symbol = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '+' || ch == '/';
        if (ch == '=') {
            // '=' may only stand in the last two positions. The pad check below rejects any symbol
            // after it: "QQ=Q" and "Q=A=" both fail.
            if (i + 2 < text.size())
                return false;
            pad++;
        } else if (!symbol || pad) {
            return false;
        }
    }
    out->assign(text.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3 with pad 2, so the result
    // keeps 1 byte.
    if (n < 0 || static_cast<std::size_t>(n) < pad)
        return false;
    out->resize(static_cast<std::size_t>(n) - pad);
    return true;
}

std::string random_key_text() {
    static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string key;
    // Each round of 64 bytes keeps about 97% of them, so one round almost always fills the 40
    // symbols. A random source that fails gives an empty text, which the caller treats as an
    // error.
    while (key.size() < KEY_TEXT_LEN) {
        unsigned char bytes[64];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            return {};
        // 248 = 4 * 62: larger bytes are dropped so that every symbol is equally likely.
        for (unsigned char b : bytes)
            if (b < 248 && key.size() < KEY_TEXT_LEN)
                key += kSymbols[b % 62];
    }
    return key;
}

std::string errno_text(const char *call, const std::string &path) {
    return std::string(call) + " " + path + ": " + std::strerror(errno);
}

// Reads the key text of an existing file; false with *error when it is unusable.
bool read_key_file(const std::string &path, std::string *key, std::string *error) {
    // O_NOFOLLOW makes a symbolic link at the key path fail to open instead of being read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno_text("open", path);
        return false;
    }
    struct stat st {};
    std::string text;
    // Only a non-empty regular file of at most KEY_FILE_MAX bytes is read, and a short read counts
    // as failure.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<std::size_t>(st.st_size) <= KEY_FILE_MAX;
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size));
        ssize_t n = ::read(fd, text.data(), text.size());
        ok = n == st.st_size;
    }
    ::close(fd);
    // Trailing line ends are dropped, so the "key\n" written by scramble_key_load validates.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!ok || !scramble_key_valid(text)) {
        *error = path + " does not hold a key (letters, digits and underscores on one line)";
        return false;
    }
    // Permissions open to group or others only draw a warning; the key is still used.
    if (st.st_mode & 077)
        putlog(LOG_WARNING | LOG_SECURITY,
               "scramble: %s can be read by other users; it should have mode 0600", path.c_str());
    *key = std::move(text);
    return true;
}

} // namespace

// Accepts ASCII letters, digits and '_' only; the empty text is never a key.
bool scramble_key_valid(std::string_view key) {
    if (key.empty())
        return false;
    for (char ch : key)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'))
            return false;
    return true;
}

std::string scramble(std::string_view key, std::string_view plain) {
    unsigned char aes[KEY_LEN];
    // An empty return means failure: bad key, plain text over SCRAMBLE_PLAIN_MAX, or no derived
    // key.
    if (!scramble_key_valid(key) || plain.size() > SCRAMBLE_PLAIN_MAX || !derive(key, aes))
        return {};
    std::vector<unsigned char> blob(NONCE_LEN + plain.size() + TAG_LEN);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    bool ok =
        ctx && RAND_bytes(blob.data(), NONCE_LEN) == 1 &&
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, aes, blob.data()) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char *>(PREFIX.data()), 2) == 1 &&
        EVP_EncryptUpdate(ctx, blob.data() + NONCE_LEN, &n,
                          reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, blob.data() + NONCE_LEN + n, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, blob.data() + NONCE_LEN + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(aes, sizeof aes);
    if (!ok)
        return {};
    std::string out(PREFIX);
    // Four symbols per three bytes rounded up, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. Only len symbols are appended.
    std::string encoded(4 * ((blob.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()), blob.data(),
                              static_cast<int>(blob.size()));
    out.append(encoded.data(), static_cast<std::size_t>(len));
    return out;
}

bool unscramble(std::string_view key, std::string_view stored, std::string *plain) {
    // Cleared first so every false return leaves *plain empty.
    plain->clear();
    std::vector<unsigned char> blob;
    if (stored.substr(0, PREFIX.size()) != PREFIX ||
        !base64_strict_decode(stored.substr(PREFIX.size()), &blob) || blob.size() < NONCE_LEN + TAG_LEN)
        return false;
    unsigned char aes[KEY_LEN];
    if (!scramble_key_valid(key) || !derive(key, aes))
        return false;
    std::size_t length = blob.size() - NONCE_LEN - TAG_LEN;
    std::string out(length, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, aes, blob.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char *>(PREFIX.data()), 2) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n, blob.data() + NONCE_LEN,
                          static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, blob.data() + NONCE_LEN + length) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(aes, sizeof aes);
    if (!ok) {
        // Bytes decrypted before the tag check failed are wiped before returning.
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    *plain = std::move(out);
    return true;
}

bool scramble_key_load(const std::string &path, std::string *key, std::string *error) {
    struct stat st {};
    // An existing path, or a failure other than ENOENT, goes to read_key_file, which reports the
    // problem. A new key is made only when nothing is there.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return read_key_file(path, key, error);

    std::string text = random_key_text();
    if (text.empty()) {
        *error = "no random bytes for a new key";
        return false;
    }
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data()); // O_EXCL, mode 0600
    if (fd < 0) {
        *error = errno_text("mkstemp", temporary);
        return false;
    }
    std::string line = text + "\n";
    bool written = ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                   ::fsync(fd) == 0;
    ::close(fd);
    // link() never replaces a name: a key made meanwhile by someone else stays, and is read below.
    int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
    // Kept before unlink can overwrite errno.
    int link_errno = errno;
    ::unlink(temporary.c_str());
    if (!written) {
        *error = "cannot write " + temporary;
        return false;
    }
    // EEXIST means another process linked its key first; that file is read at the end instead of
    // ours.
    if (linked != 0 && link_errno != EEXIST) {
        errno = link_errno;
        *error = errno_text("link", path);
        return false;
    }
    if (linked == 0) {
        putlog(LOG_SECURITY, "scramble: made the installation key %s", path.c_str());
        *key = std::move(text);
        return true;
    }
    return read_key_file(path, key, error);
}

// The key file lives in the directory of the configuration file. "/etc/p/config.xml" gives
// "/etc/p/" plus SCRAMBLE_KEY_FILE, and "config.xml" gives "./" plus it. With no file name, or a
// failed load, the current key stays as it was.
void scramble_init(const std::string &config_file) {
    if (config_file.empty())
        return;
    std::size_t slash = config_file.rfind('/');
    std::string directory = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : config_file.substr(0, slash);
    std::string key, error;
    if (!scramble_key_load(directory + "/" + SCRAMBLE_KEY_FILE, &key, &error)) {
        putlog(LOG_ERROR | LOG_SECURITY,
               "scramble: no installation key (%s): scrambled passwords read as empty", error.c_str());
        return;
    }
    std::lock_guard guard(installation_lock);
    installation_key = std::move(key);
}

bool scramble_installation_ready() {
    std::lock_guard guard(installation_lock);
    return !installation_key.empty();
}

// Returns an empty string when no key is installed or scramble fails.
std::string scramble_installation(std::string_view plain) {
    std::string key;
    {
        std::lock_guard guard(installation_lock);
        key = installation_key;
    }
    return key.empty() ? std::string() : scramble(key, plain);
}

std::string unscramble_installation(std::string_view stored, const std::string &what) {
    // An empty stored value stays empty without logging.
    if (stored.empty())
        return {};
    std::string key;
    {
        std::lock_guard guard(installation_lock);
        key = installation_key;
    }
    std::string plain;
    if (key.empty()) {
        putlog(LOG_ERROR | LOG_SECURITY, "scramble: %s: no installation key, the password reads as empty",
               what.c_str());
    } else if (!unscramble(key, stored, &plain)) {
        putlog(LOG_ERROR | LOG_SECURITY,
               "scramble: %s is not a value scrambled with this installation's key (make it on the page "
               "\"Encrypt password\"); the password reads as empty",
               what.c_str());
    }
    return plain;
}

// Installs a key text without a file or validation; an empty text leaves the cache keyless.
void scramble_installation_key_for_test(std::string_view key) {
    std::lock_guard guard(installation_lock);
    installation_key = std::string(key);
}
