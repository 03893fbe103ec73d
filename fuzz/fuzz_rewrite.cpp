// Rewrite rules over bodies from origins: fixed rules (captures, empty matches, anchors, a runaway
// pattern, variables) applied one after the other, as the filter applies them.
#include "filters/regsub.h"
#include "net/filebuf.h"
#include "runtime/settings.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

struct Rule {
    regex_sub_t pattern;
    SubReplacement replacement;
};

std::vector<Rule> &rules() {
    static std::vector<Rule> list = [] {
        daemonize = 1; // limit hits are logged: keep standard output quiet
        std::vector<Rule> made;
        const char *const table[][2] = {
            {"(foo)(bar)", "$2$1"}, {"a*", "<$0>"},  {"^x", "y"},       {"(?<=a)b|c$", "\\n"},
            {"(a+)+$", "z"},        {"\\s+", " "},   {"<[^>]*>", "@X@"}, {"(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)", "$9$12$$"},
        };
        for (const auto &row : table)
            made.push_back({reg_sub_compile(row[0], REG_SUB_OPTIONS, "fuzz"), SubReplacement(row[1])});
        return made;
    }();
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::map<std::string, std::string> variables{{"X", "$1\\r\\n@X@"}};
    Filebuf body;
    body.Add(reinterpret_cast<const char *>(data), size);
    for (const Rule &rule : rules())
        reg_replace(&body, *rule.pattern, &rule.replacement, variables);
    return 0;
}
