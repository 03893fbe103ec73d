/*
 * Tests the Blowfish helpers with fixed key, plaintext and ciphertext triples in hex. They cover
 * refused input, the 72-byte key cut, and the length, alphabet and stability of blowfish_encrypt
 * tokens. They also check that threads agree and that tokens are empty when the cipher cannot be
 * loaded. The hex helpers turn case strings into bytes and results back into hex, so a failure
 * prints readably.
 */
#include "admin/blowfish.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes two hex digits per byte. An odd trailing digit is ignored because the loop needs i + 1 in
// range, so "0A1" gives the single byte 0x0A.
std::string from_hex(const std::string &hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const unsigned char *bytes, std::size_t n) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < n; i++) {
        // %02X writes two upper-case digits, matching the case of the expected ciphers; digits
        // holds them plus the terminator.
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        out += digits;
    }
    return out;
}

// Returns "<failed>" when encryption is refused, so a refusal shows up as a mismatch in the
// compare rather than as random hex.
std::string ecb_hex(const std::string &key, const std::string &plain_hex) {
    std::string plain = from_hex(plain_hex);
    std::vector<unsigned char> out(plain.size());
    if (!blowfish_ecb_encrypt(key, reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                              out.data()))
        return "<failed>";
    return to_hex(out.data(), out.size());
}

} // namespace

TEST(Blowfish, KnownAnswers) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
        {"0000000000000000", "00000000000000000000000000000000", "4EF997456198DD784EF997456198DD78"},
    };
    // Keys are decoded from hex as well. The last case is two zero blocks, and ECB turns each one
    // into the first case's cipher.
    for (const auto &c : cases)
        EXPECT_EQ(ecb_hex(from_hex(c.key), c.plain), c.cipher) << c.key;

    unsigned char block[8] = {};
    // A call is refused for an empty key and for a length that is not a whole number of 8-byte
    // blocks.
    EXPECT_FALSE(blowfish_ecb_encrypt("", block, 8, block)) << "no key";
    EXPECT_FALSE(blowfish_ecb_encrypt("key", block, 7, block)) << "not whole blocks";
}

TEST(Blowfish, KeysBeyond72BytesAreCut) {
    std::string key;
    // 80 distinct printable bytes starting at '!', so removing any byte changes the key.
    for (int i = 0; i < 80; i++)
        key += static_cast<char>('!' + i);
    // Bytes past the 72nd change nothing, but the 72nd byte itself still counts.
    EXPECT_EQ(ecb_hex(key, "0123456789ABCDEF"), ecb_hex(key.substr(0, 72), "0123456789ABCDEF"));
    EXPECT_NE(ecb_hex(key.substr(0, 72), "0123456789ABCDEF"), ecb_hex(key.substr(0, 71), "0123456789ABCDEF"));
}

TEST(Blowfish, Token) {
    std::string zeros(8, '\0');
    // The first two known answers, right word first, lowest 6 bits first.
    EXPECT_EQ(blowfish_encrypt(zeros, zeros), "41NmhBFdZ-OB");
    EXPECT_EQ(blowfish_encrypt(std::string(8, '\xff'), std::string(8, '\xff')), "KusX4CV_mhRB");

    // A token has 12 characters per 8-byte block, with the text padded up to whole blocks. For
    // example, 9 bytes make 2 blocks and 24 characters, while 100 bytes make 13 blocks and 156
    // characters. Empty text gives an empty token.
    struct Case {
        std::string text;
        std::size_t length;
    } cases[] = {{"", 0}, {"a", 12}, {"abcdefgh", 12}, {"abcdefghi", 24}, {std::string(100, 'x'), 156}};
    for (const auto &c : cases) {
        std::string token = blowfish_encrypt("interface key", c.text);
        EXPECT_EQ(token.size(), c.length) << c.text;
        EXPECT_EQ(token.find_first_not_of(BLOWFISH_TOKEN_ALPHABET), std::string::npos) << token;
        EXPECT_EQ(blowfish_encrypt("interface key", c.text), token) << "stable";
    }
    // Short text is padded with zero bytes, so "abc" encrypts the same as "abc" followed by five
    // zero bytes.
    EXPECT_EQ(blowfish_encrypt("k", "abc"), blowfish_encrypt("k", std::string("abc\0\0\0\0\0", 8)));
    EXPECT_NE(blowfish_encrypt("key one", "admin:1700000000"),
              blowfish_encrypt("key two", "admin:1700000000"));
    // An 80-byte key is cut and used, not refused.
    EXPECT_EQ(blowfish_encrypt(std::string(80, 'k'), "admin").size(), 12u);
    // An empty key yields an empty token, not an error value.
    EXPECT_EQ(blowfish_encrypt("", "admin"), "");
}

// Four threads each encrypt the same text 200 times. Every thread must end on the token a single
// caller gets, so calls running at once must not disturb each other.
TEST(Blowfish, ConcurrentCallersAgree) {
    std::vector<std::string> tokens(4);
    std::vector<std::thread> threads;
    for (auto &token : tokens)
        threads.emplace_back([&token] {
            for (int i = 0; i < 200; i++)
                token = blowfish_encrypt("interface key", "admin:1700000000");
        });
    for (auto &thread : threads)
        thread.join();
    std::string expected = blowfish_encrypt("interface key", "admin:1700000000");
    EXPECT_EQ(expected.size(), 24u);
    for (const auto &token : tokens)
        EXPECT_EQ(token, expected);
}

TEST(BlowfishDeathTest, WithoutTheLegacyProviderEveryTokenIsEmpty) {
    // A fresh process: the cipher is loaded once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Pointing OPENSSL_MODULES at a missing folder keeps the legacy provider from loading. The
    // child exits 0 only if the token comes back empty.
    EXPECT_EXIT(
        {
            setenv("OPENSSL_MODULES", "/nonexistent", 1);
            std::exit(blowfish_encrypt("interface key", "admin").empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
