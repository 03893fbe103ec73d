/*
 * Tests two base64 codecs. The strict pair `to64frombits`/`from64tobits` stops at padding and
 * reports bad input with -1. The lenient pair `base64_encode`/`base64_decode` bounds output by a
 * buffer size and skips characters outside the alphabet. The length helpers are tested too. Decode
 * cases record the bytes written as well as the result, because output is written group by group
 * before a failure is found.
 */
#include "http/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Covers all 256 byte values, so round trips touch every index of the alphabet.
std::string all_byte_values() {
    std::string s;
    for (int i = 0; i < 256; i++)
        s += static_cast<char>(i);
    return s;
}

} // namespace

TEST(Base64Strict, Encode) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe", 2), "//4="},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to64frombits(bytes(c.in), c.in.size()), c.out) << c.in;
}

// Decoding writes whole groups only. With `out_size` 5, "foo" fits but the next 3 bytes do not, so
// the call returns -1 after writing 3 bytes. A leading "+ " is skipped, a CR or LF ends the text,
// and padding stops decoding even when more groups follow.
TEST(Base64Strict, Decode) {
    struct Case {
        const char *text;
        std::size_t out_size;
        int result;
        std::string written; // what out holds afterwards, also on -1
    } cases[] = {
        {"Zm9vYmFy", 64, 6, "foobar"},
        {"YWJjZGU=", 64, 5, "abcde"},
        {"Zg==", 64, 1, "f"},
        {"Zg=x", 64, 1, "f"},     // "=" third: one byte, and the group does not end in "="
        {"+ Zm9v", 64, 3, "foo"}, // the prefix of a continued SASL line
        {"\rZm9v", 64, 0, ""},
        {"Zm9v\r\nYmFy", 64, 3, "foo"},
        {"Zg==Zm9v", 64, 1, "f"}, // padding ends the text
        {"Zm9vYmFy", 6, 6, "foobar"},
        {"Zm9vYmFy", 5, -1, "foo"}, // never past out_size
        {"Zm9vYm", 64, -1, "foo"},  // ends inside a group
        {"", 64, -1, ""},
        {"Z!9v", 64, -1, ""},
        {"=m9v", 64, -1, ""},
        {"Zm9v\xc3\xa9xx", 64, -1, "foo"},
    };
    for (const auto &c : cases) {
        // The buffer is zero-filled so that `strlen` stops right after the bytes that were
        // written.
        char out[64] = {};
        EXPECT_EQ(from64tobits(out, c.out_size, c.text), c.result) << c.text;
        EXPECT_EQ(std::string(out, std::strlen(out)), c.written) << c.text;
    }
}

TEST(Base64Strict, RoundTripsEveryByteValue) {
    std::string data = all_byte_values();
    std::string text = to64frombits(bytes(data), data.size());
    char out[256];
    ASSERT_EQ(from64tobits(out, sizeof out, text.c_str()), 256);
    EXPECT_EQ(std::string(out, 256), data);
}

// The return value is the full encoded length while it fits, and `out_size` once the output is
// cut. The text is always NUL-terminated inside the buffer. With `out_size` 8, only 7 characters
// plus the NUL fit. A zero size writes nothing.
TEST(Base64Lenient, EncodeTerminatesWithinTheBuffer) {
    struct Case {
        std::string in;
        std::size_t out_size;
        int result;
        std::string out;
    } cases[] = {
        {"foobar", 64, 8, "Zm9vYmFy"},
        {"foob", 64, 8, "Zm9vYg=="},
        {"fooba", 9, 8, "Zm9vYmE="}, // exactly fits with its NUL
        {"foobar", 8, 8, "Zm9vYmF"}, // cut: returns out_size
        {"f", 1, 1, ""},
        {"", 64, 0, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        // The buffer is filled with 'x' so that a missing terminator would show up in the compared
        // string.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(base64_encode(out, bytes(c.in), c.in.size(), c.out_size), c.result) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
    char untouched = 'x';
    EXPECT_EQ(base64_encode(&untouched, bytes("f"), 1, 0), 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(Base64Lenient, DecodeSkipsForeignCharactersAndPadding) {
    struct Case {
        const char *text;
        std::size_t out_size;
        std::string out;
    } cases[] = {
        {"Zm9vYmFy", 64, "foobar"},
        {"Zm9v\r\n Ym\tFy", 64, "foobar"},
        {"Zm9vYg==", 64, "foob"},
        {"Zm9vYmE=", 64, "fooba"},
        {"Zm9vYmFy", 4, "foob"},
        {"Zm9vYm", 64, "foo"}, // the unfinished group is dropped
        {"Zg==Zm8=", 64, "ffo"},
        {"", 64, ""},
    };
    for (const auto &c : cases) {
        unsigned char out[64] = {};
        int n = base64_decode(out, c.text, c.out_size);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.out) << c.text;
    }

    std::string data = all_byte_values();
    char text[400];
    // 256 bytes make 86 groups of up to 3 bytes, and 86 × 4 = 344 characters.
    ASSERT_EQ(base64_encode(text, bytes(data), data.size(), sizeof text), 344);
    unsigned char out[256];
    ASSERT_EQ(base64_decode(out, text, sizeof out), 256);
    EXPECT_EQ(std::memcmp(out, data.data(), 256), 0);
}

// `base64_encode_len` counts the NUL, so 4 bytes need 2 groups, 8 characters, 9 in all.
// `base64_decode_len` subtracts padding: "Zm9vYg==" is 2 groups, or 6 bytes, minus 2 pad
// characters, giving 4.
TEST(Base64Lenient, Lengths) {
    EXPECT_EQ(base64_encode_len(0), 1u);
    EXPECT_EQ(base64_encode_len(1), 5u);
    EXPECT_EQ(base64_encode_len(3), 5u);
    EXPECT_EQ(base64_encode_len(4), 9u);
    EXPECT_EQ(base64_decode_len("Zm9vYmFy"), 6u);
    EXPECT_EQ(base64_decode_len("Zm9vYg=="), 4u);
    EXPECT_EQ(base64_decode_len("=="), 0u);
    EXPECT_EQ(base64_decode_len(""), 0u);
    EXPECT_EQ(base64_decode_len(nullptr), 0u);
}
