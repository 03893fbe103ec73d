// Compressed bodies from origins: gzip members, deflate, brotli and zstd streams, and a body of two
// layers, with the output cap.
#include "net/filebuf.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    for (const char *coding : {"gzip", "deflate", "br", "zstd", "br, gzip"}) {
        Filebuf body;
        body.Add(reinterpret_cast<const char *>(data), size);
        body.Decode(coding, 1 << 20);
    }
    return 0;
}
