// carp_hash against scores computed by scripts/carp-vectors.py, an independent reading of the CARP
// v1.0 draft's hash functions (high bytes as signed chars, an empty member, the modulus).
#include "pipeline/carp.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string unhex(const std::string &hex) {
    if (hex == "-")
        return "";
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

TEST(Carp, MatchesTheDraftsHashFunctions) {
    std::ifstream in(KORVANE_SOURCE_DIR "/tests/unit/data/carp_vectors.txt");
    ASSERT_TRUE(in) << "tests/unit/data/carp_vectors.txt is missing (scripts/carp-vectors.py writes it)";
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string url, member;
        unsigned modulus = 0;
        unsigned long want = 0;
        ASSERT_TRUE(fields >> url >> member >> modulus >> want) << line;
        EXPECT_EQ(carp_hash(unhex(url).c_str(), unhex(member).c_str(), modulus), want) << line.substr(0, 120);
        any = true;
    }
    EXPECT_TRUE(any) << "no vectors read";
}
