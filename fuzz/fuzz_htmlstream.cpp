// Response bodies through the HTML tree parser: whatever the markup, parsing never fails, and the
// tree does not depend on where the blocks of the body end.
#include "http/htmlstream.h"
#include "runtime/settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void dump(const htmlstream_node *node, std::string &out) {
    for (; node; node = node->next) {
        out += node->tag ? "<" + node->tag->name : node->text ? "\"" + *node->text : std::string("?");
        if (node->tag)
            for (const htmlstream_attribute *a = node->tag->attributes; a; a = a->next)
                out += " " + a->name + "=" + a->value;
        if (node->child) {
            out += '{';
            dump(node->child, out);
            out += '}';
        }
        out += '\n';
    }
}

std::string parse(const std::uint8_t *data, std::size_t size, std::size_t block) {
    HTMLStream stream;
    for (std::size_t at = 0; at < size; at += block)
        stream.Add(reinterpret_cast<const char *>(data) + at,
                   static_cast<unsigned>(size - at < block ? size - at : block));
    stream.Add(nullptr, 0);
    std::string out;
    dump(stream.root(), out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    daemonize = 1; // the nesting warning: keep standard output quiet
    if (size == 0)
        return 0;
    // The first byte picks a block size; the rest is the body.
    std::size_t block = 1 + data[0] % 64;
    std::string whole = parse(data + 1, size - 1, size);
    if (parse(data + 1, size - 1, block) != whole)
        std::abort();
    return 0;
}
