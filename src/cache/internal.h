// Helpers the parts of the cache share (the object table, the stores, opening and closing); not for
// use outside src/cache/.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct CACHEMAP;
struct HEADER;

// The module name fatal assertions report for every part of the cache.
inline constexpr const char *kCacheModule = "src/cache.cpp";

// Keys become file names' sources and journal fields: control characters would forge records.
bool cache_key_valid(const std::string &key);
// A parsed header owned by the object and by every reader's copy of the pointer.
std::shared_ptr<const HEADER> cache_header_share(HEADER *h);
// Whether the object holds its whole body: a finished writer's header (and one read back from its
// file) announces what it holds. An object dropped after it was complete stays whole for those
// who already hold it (its mapping stays with their references); one whose writer failed does not.
bool cache_body_whole(const CACHEMAP *cm);
// The first `count` lower-case hex digits of a digest, and a NUL, into `out`.
void cache_hex_digits(const unsigned char *digest, int count, char *out);
// The MD5 of `n` bytes as `count` hex digits (at most 32); false when the library failed.
bool cache_md5_hex(const void *data, std::size_t n, int count, char *out);

// A response that names request headers in Vary is stored under the URL, a blank (which no request
// URL holds), the header names and a digest of the request's values of them, so that each set of
// values keeps its own copy and the key alone says, after a restart, what the URL varies on.
std::string cache_variant_key(const std::string &url, const std::string &names, const std::string &values);
// The URL part of a variant's key; empty for a key that is no variant.
std::string_view cache_variant_url(std::string_view key);
// The header names of a variant's key ("accept-encoding,accept-language").
std::string cache_variant_names(std::string_view key);
