// Base64 (RFC 4648 alphabet, "=" padding) for the authentication headers.
//
// Two codecs with different tempers, each kept for the schemes that grew up with it:
// - to64frombits / from64tobits (Basic and NTLM): strict; any character outside the alphabet fails
//   the whole decode.
// - base64_encode / base64_decode (Negotiate): lenient; characters outside the alphabet are
//   skipped.
// Every function is reentrant. Input text comes from clients: no input makes these functions read
// past its NUL or write past the size they are given.
#pragma once

#include <cstddef>
#include <string>

// 4 characters per 3 bytes, the last group padded with "=" (1 byte: 2 characters and "==", 2
// bytes: 3 characters and "="). No bytes give "".
std::string to64frombits(const unsigned char *in, std::size_t length);
// The value of a Basic Authorization or Proxy-Authorization: "Basic " and the Base64 of
// "user:password".
std::string basic_credentials(const std::string &user, const std::string &password);

// Decodes NUL-terminated text into out, which is NOT NUL-terminated. A leading "+ " is skipped;
// text that starts with a carriage return gives 0. Groups of 4 characters are decoded while the
// group is whole and in the alphabet ("=" allowed third and fourth); decoding stops after a group
// that ends in "=" or is followed by NUL or a carriage return.
// Returns the number of bytes written, or -1 for a character outside the alphabet (bytes above
// 127 included), text that ends inside a group (so "" too), or output that would exceed out_size.
// On -1 the bytes of the groups decoded before stay in out.
int from64tobits(char *out, std::size_t out_size, const char *text);

// Encodes length bytes into out, always NUL-terminated within out_size (cut short when it does not
// fit). Returns the number of characters written without the NUL, or out_size when the text was
// cut (also for out_size 0, where nothing is written).
int base64_encode(char *out, const unsigned char *in, std::size_t length, std::size_t out_size);

// Decodes NUL-terminated text into out, skipping every character outside the alphabet. Each 4
// accepted characters give the bytes they carry: 3, or fewer when the group ends in "=" padding
// (padding never becomes an output byte); characters left over after the last whole group are
// dropped. Writes at most out_size bytes, not NUL-terminated. Returns the number written.
int base64_decode(unsigned char *out, const char *text, std::size_t out_size);

// Buffer size base64_encode needs for n bytes, NUL included: 4 * ceil(n / 3) + 1.
std::size_t base64_encode_len(std::size_t n);
// Bytes base64_decode gives for well-formed text: 3 * (strlen / 4) less the trailing "="
// characters, never below 0. Null text gives 0.
std::size_t base64_decode_len(const char *text);
