/*
 * Base64 in two independent codecs that share one alphabet table: a strict pair that returns
 * std::string or fails a whole decode with -1, and a lenient pair that fills caller buffers and
 * skips stray characters. Both decoders look up characters through kValues, so "=" is never a
 * digit and each decoder handles padding itself. basic_credentials builds on the strict encoder.
 */
#include "http/base64.h"

#include <array>
#include <cstring>

static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 outside it. "=" is -1 here: each caller decides what
// padding means to it.
static constexpr std::array<signed char, 256> kValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; i++)
        values[static_cast<unsigned char>(kDigits[i])] = static_cast<signed char>(i);
    return values;
}();

static int value_of(char c) {
    return kValues[static_cast<unsigned char>(c)];
}

// ---- the strict codec (Basic, NTLM) -------------------------------------------------------------

std::string to64frombits(const unsigned char *in, std::size_t length) {
    std::string out;
    // Exact output size, e.g. 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    // Each 3 bytes split into four 6-bit values, e.g. "Man" (0x4D 0x61 0x6E) gives 19, 22, 5, 46,
    // that is "TWFu".
    for (; length >= 3; length -= 3, in += 3) {
        out += kDigits[in[0] >> 2];
        out += kDigits[((in[0] << 4) & 0x30) | (in[1] >> 4)];
        out += kDigits[((in[1] << 2) & 0x3c) | (in[2] >> 6)];
        out += kDigits[in[2] & 0x3f];
    }
    // One leftover byte gives two digits and "==", e.g. "M" gives "TQ=="; two give three digits
    // and "=".
    if (length > 0) {
        out += kDigits[in[0] >> 2];
        int fragment = (in[0] << 4) & 0x30;
        if (length > 1)
            fragment |= in[1] >> 4;
        out += kDigits[fragment];
        out += length < 2 ? '=' : kDigits[(in[1] << 2) & 0x3c];
        out += '=';
    }
    return out;
}

int from64tobits(char *out, std::size_t out_size, const char *text) {
    if (text[0] == '+' && text[1] == ' ')
        text += 2;
    if (*text == '\r')
        return 0;

    std::size_t len = 0;
    char fourth;
    do {
        // Read one character at a time: a NUL ends the text and nothing after it may be read.
        int d[4];
        // Each character is tested before the next is read, so a NUL (value -1, not "=") returns
        // at once and the scan never passes it.
        for (int i = 0; i < 4; i++) {
            d[i] = value_of(text[i]);
            if (d[i] < 0 && !(i >= 2 && text[i] == '='))
                return -1;
        }
        char third = text[2];
        fourth = text[3];
        text += 4;

        std::size_t bytes = third == '=' ? 1 : fourth == '=' ? 2 : 3;
        // len never exceeds out_size, so this subtraction cannot wrap.
        if (bytes > out_size - len)
            return -1;
        out[len++] = static_cast<char>((d[0] << 2) | (d[1] >> 4));
        if (bytes > 1)
            out[len++] = static_cast<char>(((d[1] << 4) & 0xf0) | (d[2] >> 2));
        if (bytes > 2)
            out[len++] = static_cast<char>(((d[2] << 6) & 0xc0) | d[3]);
    } while (*text && *text != '\r' && fourth != '=');
    return static_cast<int>(len);
}

// ---- the lenient codec (Negotiate) --------------------------------------------------------------

int base64_encode(char *out, const unsigned char *in, std::size_t length, std::size_t out_size) {
    if (out_size == 0)
        return 0;
    std::size_t o = 0;
    // o counts every character, even those that do not fit, so the cut test below can see the full
    // length; a character is stored only while room for the NUL remains.
    auto put = [&](char c) {
        if (o + 1 < out_size)
            out[o] = c;
        o++;
    };
    for (; length >= 3; length -= 3, in += 3) {
        put(kDigits[in[0] >> 2]);
        put(kDigits[((in[0] << 4) & 0x30) | (in[1] >> 4)]);
        put(kDigits[((in[1] << 2) & 0x3c) | (in[2] >> 6)]);
        put(kDigits[in[2] & 0x3f]);
    }
    if (length > 0) {
        put(kDigits[in[0] >> 2]);
        put(kDigits[((in[0] << 4) & 0x30) | (length > 1 ? in[1] >> 4 : 0)]);
        put(length > 1 ? kDigits[(in[1] << 2) & 0x3c] : '=');
        put('=');
    }
    // Cut case: 3 bytes with out_size 4 give o = 4, 5 > 4, three characters and a NUL, and a
    // return of 4.
    if (o + 1 > out_size) {
        out[out_size - 1] = '\0';
        return static_cast<int>(out_size);
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

int base64_decode(unsigned char *out, const char *text, std::size_t out_size) {
    std::size_t written = 0;
    unsigned value = 0;
    int accepted = 0;
    int padding = 0; // "=" characters since the last character of the alphabet in this group
    for (; *text && written < out_size; text++) {
        int digit = value_of(*text);
        if (*text == '=') {
            digit = 0;
            padding++;
        } else if (digit < 0) {
            continue;
        } else {
            padding = 0;
        }
        // Four accepted characters fill 24 bits; byte i is taken from bit 16 - 8i, highest first.
        value = (value << 6) | static_cast<unsigned>(digit);
        if (++accepted < 4)
            continue;
        // n characters before the padding carry 6n bits, so floor(6n / 8) whole bytes: 3, 2, 1, 0.
        // The zero bits that "=" stands for are never a byte of the message.
        int bytes = (4 - padding) * 6 / 8;
        for (int i = 0; i < bytes && written < out_size; i++)
            out[written++] = static_cast<unsigned char>(value >> (16 - 8 * i));
        value = 0;
        accepted = 0;
        padding = 0;
    }
    return static_cast<int>(written);
}

std::size_t base64_encode_len(std::size_t n) {
    // Five bytes need 8 characters and the NUL: 9.
    return (n + 2) / 3 * 4 + 1;
}

std::size_t base64_decode_len(const char *text) {
    if (!text)
        return 0;
    std::size_t length = std::strlen(text);
    std::size_t bytes = length / 4 * 3;
    // Each trailing "=" takes off one byte, but never below 0, e.g. "TQ==" gives 3 - 2 = 1.
    for (std::size_t i = length; i > 0 && text[i - 1] == '='; i--) {
        if (bytes == 0)
            break;
        bytes--;
    }
    return bytes;
}

std::string basic_credentials(const std::string &user, const std::string &password) {
    std::string pair = user + ":" + password;
    return "Basic " + to64frombits(reinterpret_cast<const unsigned char *>(pair.data()), pair.size());
}
