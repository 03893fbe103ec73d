// The web interface's login token: the login text enciphered with Blowfish under the interface's
// key, written in a URL-safe alphabet.
//
// Blowfish comes from OpenSSL's legacy provider, loaded once into a library context of our own so
// that nothing else in the process sees legacy algorithms. When the provider or the cipher cannot
// be had, that is logged once and every call fails: the interface then refuses every login.
// Every function may be called from any thread; each call keys its own cipher context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest key Blowfish can use (18 subkeys of 32 bits); longer keys are cut to this length, which
// is what the cipher would make of them anyway.
constexpr std::size_t BLOWFISH_KEY_MAX = 72;

// Alphabet of the token: 64 characters that URL encoding leaves alone.
constexpr char BLOWFISH_TOKEN_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Enciphers length bytes of in (a multiple of 8) into out, block by block (ECB), with Blowfish
// keyed with key. Returns false, out undefined, when the key is empty, length is not a multiple
// of 8, or the cipher is unavailable.
bool blowfish_ecb_encrypt(std::string_view key, const unsigned char *in, std::size_t length,
                          unsigned char *out);

// The token of text under key: text padded with zero bytes to a multiple of 8 (a text already of
// such a length gets no extra block), enciphered with blowfish_ecb_encrypt; each block read as two
// big-endian 32-bit words, left and right, and written as 12 characters: six for the right word,
// then six for the left, each the alphabet character of the word's lowest 6 bits before the word
// is shifted right by 6. 12 characters per block; "" for an empty text, and "" when the key is
// empty or the cipher is unavailable (callers refuse the login then).
std::string blowfish_encrypt(std::string_view key, std::string_view text);
