// URLs and URL text from requests, listings and configuration.
#include "http/url.h"
#include "net/dns.h"
#include "runtime/mem.h"

#include <cstdint>
#include <string>

// Runs one input through URL parsing and rebuilding, percent decoding and encoding, path fixing,
// path-to-URL conversion and the IP test; every returned buffer is freed and every result ignored,
// so only crashes, leaks and out-of-bounds reads show.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (URL *url = url_parse(text.c_str())) {
        xfree(url_create(url));
        url_free(url);
    }
    std::size_t decoded_length = 0;
    xfree(url_decode(text.c_str(), static_cast<unsigned>(size), &decoded_length));
    xfree(url_encode(text.c_str(), static_cast<unsigned>(size)));
    xfree(url_path_fix(text.c_str()));
    xfree(path_to_url(text.c_str()));
    isip(text.c_str());
    return 0;
}
