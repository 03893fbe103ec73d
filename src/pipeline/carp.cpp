#include "pipeline/carp.h"

#include <cstdint>

namespace {

std::uint32_t rotl(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// Bytes enter as signed values: a byte above 0x7F subtracts, as in the reference code that
// every member of an array must agree with.
std::uint32_t hash_text(const char *text) {
    std::uint32_t h = 0;
    for (const char *p = text; *p; p++)
        h +=
            rotl(h, 19) + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    return h;
}

std::uint32_t mix(std::uint32_t x) {
    return rotl(x * 0x62531966u, 21);
}

} // namespace

unsigned carp_hash(const char *url, const char *member, unsigned modulus) {
    std::uint32_t u = hash_text(url);
    std::uint32_t m = *member ? mix(hash_text(member)) : 0;
    std::uint32_t x = mix(u ^ m);
    return modulus ? x % modulus : x;
}
