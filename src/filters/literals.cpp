#include "filters/literals.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace {

unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The required literals of a sequence (one branch of an alternation), or of a group's
// alternatives. A result of nullopt means "nothing can be required": the caller must run the
// pattern always.
using Required = std::optional<std::vector<std::string>>;

class Reader {
public:
    Reader(std::string_view pattern, std::size_t min_length, bool extended)
        : p_(pattern), min_(min_length), extended_(extended) {}

    // The whole pattern.
    Required all() {
        Required r = alternatives(false);
        if (failed_ || pos_ != p_.size())
            return std::nullopt;
        return r;
    }

private:
    // Alternatives up to ")" (inside a group) or the end. Each must require a literal for the
    // alternation to require one of them: one branch without gives an empty set ("nothing").
    Required alternatives(bool in_group) {
        std::vector<std::string> set;
        bool every_branch = true;
        for (;;) {
            Required branch = sequence(in_group);
            if (failed_ || !branch)
                return fail();
            if (branch->empty())
                every_branch = false;
            set.insert(set.end(), branch->begin(), branch->end());
            if (pos_ < p_.size() && p_[pos_] == '|') {
                pos_++;
                continue;
            }
            return every_branch ? set : std::vector<std::string>{};
        }
    }

    // One branch: the best of its literal runs and required groups.
    Required sequence(bool in_group) {
        Required best;
        std::string run;
        auto offer = [&](Required candidate) {
            if (candidate && !candidate->empty() && score(*candidate) > (best ? score(*best) : 0))
                best = std::move(candidate);
        };
        auto end_run = [&] {
            if (run.size() >= min_)
                offer(std::vector<std::string>{run});
            run.clear();
        };
        while (pos_ < p_.size() && !failed_) {
            char c = p_[pos_];
            if (extended_ && (std::isspace(static_cast<unsigned char>(c)) || c == '#')) {
                // Extended patterns: blanks are no part of them, "#" starts a comment to the line's end.
                std::size_t end = c == '#' ? p_.find('\n', pos_) : pos_;
                pos_ = end == std::string_view::npos ? p_.size() : end + 1;
                continue;
            }
            if (c == '|' || c == ')') {
                if (c == ')' && !in_group)
                    fail();
                break;
            }
            // One atom: a literal byte (std::nullopt for anything else) or a group's requirement.
            std::optional<unsigned char> literal;
            Required group;
            bool is_group = false;
            if (c == '(') {
                if (pos_ + 1 < p_.size() && p_[pos_ + 1] == '?') {
                    // "(?:" is a plain group; options, look-arounds and the rest are not followed.
                    if (pos_ + 2 < p_.size() && p_[pos_ + 2] == ':')
                        pos_ += 3;
                    else
                        return fail();
                } else {
                    pos_++;
                }
                group = alternatives(true);
                if (failed_ || pos_ >= p_.size() || p_[pos_] != ')')
                    return fail();
                pos_++;
                is_group = true;
            } else if (c == '[') {
                skip_class();
            } else if (c == '\\') {
                if (pos_ + 1 >= p_.size())
                    return fail();
                unsigned char e = static_cast<unsigned char>(p_[pos_ + 1]);
                if (std::isalnum(e)) {
                    // \b, \s, \d, \x.., \1, \Q ...: no literal byte; letters that start longer
                    // escapes or back references make the pattern too hard to follow.
                    if (std::strchr("bBsSdDwWAzZGhHvVRN", e) == nullptr)
                        return fail();
                    pos_ += 2;
                } else {
                    literal = e;
                    pos_ += 2;
                }
            } else if (std::strchr(".^$", c)) {
                pos_++;
            } else if (std::strchr("*+?{", c)) {
                return fail(); // a quantifier without an atom
            } else {
                literal = static_cast<unsigned char>(c);
                pos_++;
            }
            if (failed_)
                return std::nullopt;
            // The atom's quantifier: optional ("?", "*", "{0"), repeated ("+", "{n"), or none.
            int quantified = quantifier();
            if (failed_)
                return std::nullopt;
            if (quantified == 0 && literal) {
                run.push_back(static_cast<char>(lower(*literal)));
                continue;
            }
            if (quantified == 1 && literal) {
                run.push_back(static_cast<char>(lower(*literal)));
                end_run(); // the byte is there, what follows it may be another copy
                continue;
            }
            end_run();
            if (is_group && quantified != 2)
                offer(std::move(group));
        }
        end_run();
        return best ? best : Required(std::vector<std::string>{});
    }

    // After an atom: 0 none, 1 repeated at least once, 2 optional. A lazy or possessive mark after
    // the quantifier is skipped.
    int quantifier() {
        if (pos_ >= p_.size())
            return 0;
        char c = p_[pos_];
        int kind = 0;
        if (c == '?' || c == '*') {
            kind = 2;
            pos_++;
        } else if (c == '+') {
            kind = 1;
            pos_++;
        } else if (c == '{') {
            std::size_t close = p_.find('}', pos_);
            if (close == std::string_view::npos || pos_ + 1 >= p_.size() || !std::isdigit(static_cast<unsigned char>(p_[pos_ + 1]))) {
                fail(); // a brace that may be a literal brace: not followed
                return 0;
            }
            kind = p_[pos_ + 1] == '0' ? 2 : 1;
            pos_ = close + 1;
        }
        if (kind && pos_ < p_.size() && (p_[pos_] == '?' || p_[pos_] == '+'))
            pos_++;
        return kind;
    }

    void skip_class() {
        pos_++; // "["
        if (pos_ < p_.size() && p_[pos_] == '^')
            pos_++;
        if (pos_ < p_.size() && p_[pos_] == ']')
            pos_++; // a "]" first is a member
        while (pos_ < p_.size() && p_[pos_] != ']') {
            if (p_[pos_] == '\\')
                pos_++;
            else if (p_[pos_] == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
                std::size_t close = p_.find(":]", pos_ + 2);
                if (close == std::string_view::npos)
                    break;
                pos_ = close + 1;
            }
            pos_++;
        }
        if (pos_ >= p_.size()) {
            fail();
            return;
        }
        pos_++; // "]"
    }

    // How selective a set is: its shortest literal (a long rare word beats a short common one).
    static std::size_t score(const std::vector<std::string> &set) {
        std::size_t shortest = SIZE_MAX;
        for (const std::string &s : set)
            shortest = std::min(shortest, s.size());
        return shortest;
    }

    Required fail() {
        failed_ = true;
        return std::nullopt;
    }

    std::string_view p_;
    std::size_t min_;
    bool extended_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

} // namespace

std::vector<std::string> pattern_literals(std::string_view pattern, std::size_t min_length, bool extended) {
    if (min_length == 0)
        min_length = 1;
    Required r = Reader(pattern, min_length, extended).all();
    if (!r)
        return {};
    // Every alternative must have given a literal long enough; an empty one means some branch
    // requires nothing.
    for (const std::string &s : *r)
        if (s.size() < min_length)
            return {};
    std::sort(r->begin(), r->end());
    r->erase(std::unique(r->begin(), r->end()), r->end());
    return *r;
}

// ---- searching many literals at once -------------------------------------------------------------

namespace {

struct LowerTable {
    unsigned char to[256];
    LowerTable() {
        for (int c = 0; c < 256; c++)
            to[c] = lower(static_cast<unsigned char>(c));
    }
};
const LowerTable kLower;

// The hash of three lowered bytes, packed as 0x00aabbcc.
inline std::uint32_t hash3(std::uint32_t key, unsigned bits) {
    return (key * 0x9E3779B1u) >> (32 - bits);
}

} // namespace

void LiteralSet::add(std::string_view literal, std::uint32_t group) {
    if (literal.size() >= 3)
        literals_.push_back({std::string(literal), group});
}

void LiteralSet::build() {
    auto key_of = [](const std::string &text) {
        return hash3(static_cast<std::uint32_t>(kLower.to[static_cast<unsigned char>(text[0])]) << 16 |
                         static_cast<std::uint32_t>(kLower.to[static_cast<unsigned char>(text[1])]) << 8 |
                         kLower.to[static_cast<unsigned char>(text[2])],
                     kBits);
    };
    std::stable_sort(literals_.begin(), literals_.end(),
                     [&](const Literal &a, const Literal &b) { return key_of(a.text) < key_of(b.text); });
    bitmap_.assign((std::size_t{1} << kBits) / 64, 0);
    start_.assign((std::size_t{1} << kBits) + 1, 0);
    for (const Literal &l : literals_) {
        std::uint32_t h = key_of(l.text);
        bitmap_[h / 64] |= std::uint64_t{1} << (h % 64);
        start_[h + 1]++;
    }
    for (std::size_t h = 1; h < start_.size(); h++)
        start_[h] += start_[h - 1];
}

void LiteralSet::search(std::string_view text, std::vector<std::uint8_t> *found) const {
    std::size_t n = text.size();
    if (literals_.empty() || n < 3)
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *to = kLower.to;
    const std::uint64_t *bitmap = bitmap_.data();
    std::uint32_t key = static_cast<std::uint32_t>(to[p[0]]) << 8 | to[p[1]];
    for (std::size_t i = 0; i + 3 <= n; i++) {
        key = ((key << 8) | to[p[i + 2]]) & 0xffffff;
        std::uint32_t h = hash3(key, kBits);
        if (!((bitmap[h / 64] >> (h % 64)) & 1))
            continue;
        for (std::uint32_t k = start_[h]; k < start_[h + 1]; k++) {
            const Literal &l = literals_[k];
            if ((*found)[l.group] || l.text.size() > n - i)
                continue;
            std::size_t j = 3;
            while (j < l.text.size() && to[p[i + j]] == static_cast<unsigned char>(l.text[j]))
                j++;
            // The first three bytes share the hash, not necessarily the bytes.
            if (j == l.text.size() && to[p[i]] == static_cast<unsigned char>(l.text[0]) &&
                to[p[i + 1]] == static_cast<unsigned char>(l.text[1]) &&
                to[p[i + 2]] == static_cast<unsigned char>(l.text[2]))
                (*found)[l.group] = 1;
        }
    }
}
