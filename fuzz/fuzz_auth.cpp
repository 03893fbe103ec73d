// Credentials and web interface arguments from clients: Basic and Negotiate Base64, CGI arguments,
// listener patterns.
#include "admin/cgi.h"
#include "auth/access.h"
#include "http/base64.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    char decoded[8192];
    from64tobits(decoded, sizeof decoded, text.c_str());
    from64tobits(decoded, 7, text.c_str());
    unsigned char raw[4096];
    base64_decode(raw, text.c_str(), sizeof raw);
    std::string encoded = to64frombits(data, size);
    from64tobits(decoded, sizeof decoded, encoded.c_str());
    CGIMap args(text);
    args.get("username");
    access_interface_matches(text, "127.0.0.1", 8080);
    return 0;
}
