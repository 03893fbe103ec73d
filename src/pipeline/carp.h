// The member-selection hash of the Cache Array Routing Protocol (without load factors): which member
// of an array of caches holds a URL. Bytes count as signed, as the protocol's reference code has it.
#pragma once

// The score of `member` for `url`; with a non-zero `modulus` the score modulo it. An empty member
// hashes to 0 before the combination.
unsigned carp_hash(const char *url, const char *member, unsigned modulus);
