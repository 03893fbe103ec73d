// Chunk-size lines of chunked bodies.
#include "http/chunked.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::uint64_t chunk = 0;
    // Only surviving the parse matters here; both its result and the parsed size are discarded.
    chunk_size_parse(reinterpret_cast<const char *>(data), size, &chunk);
    return 0;
}
