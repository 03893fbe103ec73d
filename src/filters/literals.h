// Finding many keywords in one pass: the prefilter of the keyword filter.
//
// Most keyword patterns hold a run of plain letters every match must contain ("casino" in
// "\bonline\s+casino\b", one of "viagra" and "cialis" in "(viagra|cialis)"). Such literals of every
// pattern are searched together in one pass over a body (an Aho-Corasick automaton, letter case
// ignored as the patterns ignore it); a pattern whose literals do not occur cannot match and is not
// run at all. Matching itself stays with the patterns: a literal found only makes its pattern a
// candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The literals one of which every match of a caseless pattern contains, lowered; empty when none
// can be told (a literal shorter than `min_length`, inline options, look-arounds, back references:
// the pattern is then always run). Sound rather than complete: anything it does not understand
// makes the pattern a candidate. `extended`: the pattern is compiled extended (blanks ignored, "#"
// comments), as substitution patterns are.
std::vector<std::string> pattern_literals(std::string_view pattern, std::size_t min_length = 3,
                                          bool extended = false);

// A fixed set of literals, each belonging to a group (a keyword entry), searched together: every
// position of a text is looked up by its first three bytes (lowered) in a small bitmap of hashes,
// and only where a bit is set are the literals of that hash compared. Built once; searched from any
// number of threads.
class LiteralSet {
public:
    // Adds a literal (lowered, at least 3 bytes; shorter ones are ignored) for group `group`.
    void add(std::string_view literal, std::uint32_t group);
    // Builds the tables over what was added; call once, before search.
    void build();
    bool empty() const { return literals_.empty(); }

    // Sets found[g] to 1 for every group one of whose literals occurs in text (letter case
    // ignored). `found` must hold at least as many elements as the highest group plus one.
    void search(std::string_view text, std::vector<std::uint8_t> *found) const;

private:
    static constexpr unsigned kBits = 16; // bitmap of 2^16 hashes: 8 KiB, kept in the first-level cache
    struct Literal {
        std::string text;
        std::uint32_t group;
    };
    std::vector<Literal> literals_;        // sorted by hash once built
    std::vector<std::uint64_t> bitmap_;    // hash -> some literal starts so
    std::vector<std::uint32_t> start_;     // hash -> its first literal in literals_ (size 2^16 + 1)
};
