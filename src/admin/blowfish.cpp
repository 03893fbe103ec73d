/*
 * Fetches Blowfish-ECB once per process in a private OpenSSL library context and turns zero-padded
 * text into 12 token characters per block. cipher() runs load_cipher under call_once and gives
 * every caller the same cipher, or null; blowfish_ecb_encrypt keys a fresh context on each call;
 * blowfish_encrypt pads the text, enciphers it in place and encodes it.
 */
#include "admin/blowfish.h"

#include "runtime/log.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

// Kept for the life of the process once loaded; the cipher is null when loading failed.
std::once_flag cipher_once;
OSSL_LIB_CTX *library = nullptr;
OSSL_PROVIDER *legacy_provider = nullptr;
OSSL_PROVIDER *default_provider = nullptr;
EVP_CIPHER *bf_ecb = nullptr;

void load_cipher() {
    library = OSSL_LIB_CTX_new();
    if (library) {
        legacy_provider = OSSL_PROVIDER_load(library, "legacy");
        default_provider = OSSL_PROVIDER_load(library, "default");
    }
    // The cipher is fetched only when both providers loaded. If either is missing, bf_ecb stays
    // null.
    if (legacy_provider && default_provider)
        bf_ecb = EVP_CIPHER_fetch(library, "BF-ECB", nullptr);
    if (!bf_ecb)
        putlog(
            LOG_ERROR | LOG_SECURITY,
            "blowfish: OpenSSL's legacy provider or its BF-ECB cipher is unavailable; web interface logins "
            "are refused");
}

const EVP_CIPHER *cipher() {
    // call_once makes concurrent first callers wait for a single load. After that, readers see the
    // stored pointer without locking.
    std::call_once(cipher_once, load_cipher);
    return bf_ecb;
}

std::uint32_t big_endian_word(const unsigned char *p) {
    // The four bytes 01 02 03 04 give 0x01020304.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void append_word(std::string &out, std::uint32_t word) {
    // Six characters carry 36 bits, so the sixth takes only the word's top 2 bits. For example,
    // 0x3F gives "_AAAAA".
    for (int i = 0; i < 6; i++, word >>= 6)
        out += BLOWFISH_TOKEN_ALPHABET[word & 63];
}

} // namespace

bool blowfish_ecb_encrypt(std::string_view key, const unsigned char *in, std::size_t length,
                          unsigned char *out) {
    const EVP_CIPHER *bf = cipher();
    // The provider takes any key length, 0 included, and then reads a key byte that is not there.
    if (!bf || key.empty() || length % 8 != 0)
        return false;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    // The key length must be set after the cipher is chosen and before the key is given, hence two
    // init calls. Keys longer than 72 bytes are cut to 72.
    bool ok = context && EVP_EncryptInit_ex2(context, bf, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(context,
                                            static_cast<int>(std::min(key.size(), BLOWFISH_KEY_MAX))) == 1 &&
              EVP_EncryptInit_ex2(context, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                  nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, 0) == 1;
    // EVP counts in int: long texts go through in slices.
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    for (std::size_t done = 0; ok && done < length;) {
        int slice = static_cast<int>(std::min(length - done, kSlice));
        int written = 0;
        // Padding is off and every slice is a multiple of 8 bytes, so ECB writes whole blocks at
        // once. Any other count is treated as a failure.
        ok = EVP_EncryptUpdate(context, out + done, &written, in + done, slice) == 1 && written == slice;
        done += static_cast<std::size_t>(slice);
    }
    EVP_CIPHER_CTX_free(context);
    return ok;
}

std::string blowfish_encrypt(std::string_view key, std::string_view text) {
    if (text.empty())
        return "";
    std::string blocks(text);
    // The text is rounded up to whole 8-byte blocks: 5 bytes become 8, and 16 bytes stay 16.
    blocks.resize((text.size() + 7) / 8 * 8, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(blocks.data());
    // The cipher runs in place, with in and out pointing at the same buffer.
    if (!blowfish_ecb_encrypt(key, bytes, blocks.size(), bytes))
        return "";
    std::string token;
    token.reserve(blocks.size() / 8 * 12);
    for (std::size_t i = 0; i < blocks.size(); i += 8) {
        // The right word (bytes 4 to 7) is written first, then the left word; a 16-byte text gives
        // 24 characters.
        append_word(token, big_endian_word(bytes + i + 4));
        append_word(token, big_endian_word(bytes + i));
    }
    return token;
}
