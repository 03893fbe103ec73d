#include "filters/literals.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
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
    Reader(std::string_view pattern, std::size_t min_length) : p_(pattern), min_(min_length) {}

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
    std::size_t pos_ = 0;
    bool failed_ = false;
};

} // namespace

std::vector<std::string> pattern_literals(std::string_view pattern, std::size_t min_length) {
    if (min_length == 0)
        min_length = 1;
    Required r = Reader(pattern, min_length).all();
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

// ---- the automaton ------------------------------------------------------------------------------

void LiteralSet::add(std::string_view literal, std::uint32_t group) {
    if (!literal.empty())
        literals_.push_back({std::string(literal), group});
}

void LiteralSet::build() {
    // Byte classes: every byte that occurs in a literal (both letter cases) has its own.
    std::memset(class_of_, 0, sizeof class_of_);
    classes_ = 1;
    for (const Literal &l : literals_)
        for (unsigned char c : l.text)
            if (class_of_[c] == 0)
                class_of_[c] = static_cast<std::uint8_t>(classes_++);
    // The trie, in next_ with -1 for "no edge yet".
    std::vector<std::vector<std::uint32_t>> outputs(1);
    next_.assign(static_cast<std::size_t>(classes_), -1);
    for (const Literal &l : literals_) {
        std::int32_t state = 0;
        for (unsigned char c : l.text) {
            std::size_t at = static_cast<std::size_t>(state) * classes_ + class_of_[c];
            if (next_[at] < 0) {
                next_[at] = static_cast<std::int32_t>(outputs.size());
                outputs.emplace_back();
                next_.resize(next_.size() + static_cast<std::size_t>(classes_), -1);
            }
            state = next_[at];
        }
        outputs[static_cast<std::size_t>(state)].push_back(l.group);
    }
    // Breadth first: failure links turn the trie into a complete automaton, and every state takes
    // the outputs of the longest suffix that is also a state.
    std::vector<std::int32_t> fail(outputs.size(), 0);
    std::deque<std::int32_t> queue;
    for (int k = 0; k < classes_; k++) {
        std::int32_t &to = next_[static_cast<std::size_t>(k)];
        if (to < 0)
            to = 0;
        else {
            fail[static_cast<std::size_t>(to)] = 0;
            queue.push_back(to);
        }
    }
    while (!queue.empty()) {
        std::int32_t s = queue.front();
        queue.pop_front();
        const std::vector<std::uint32_t> &inherited = outputs[static_cast<std::size_t>(fail[static_cast<std::size_t>(s)])];
        std::vector<std::uint32_t> &own = outputs[static_cast<std::size_t>(s)];
        own.insert(own.end(), inherited.begin(), inherited.end());
        for (int k = 0; k < classes_; k++) {
            std::size_t at = static_cast<std::size_t>(s) * classes_ + k;
            std::int32_t via_fail = next_[static_cast<std::size_t>(fail[static_cast<std::size_t>(s)]) * classes_ + k];
            if (next_[at] < 0) {
                next_[at] = via_fail;
            } else {
                fail[static_cast<std::size_t>(next_[at])] = via_fail;
                queue.push_back(next_[at]);
            }
        }
    }
    out_start_.assign(outputs.size() + 1, 0);
    out_.clear();
    for (std::size_t s = 0; s < outputs.size(); s++) {
        std::sort(outputs[s].begin(), outputs[s].end());
        outputs[s].erase(std::unique(outputs[s].begin(), outputs[s].end()), outputs[s].end());
        out_start_[s] = static_cast<std::uint32_t>(out_.size());
        out_.insert(out_.end(), outputs[s].begin(), outputs[s].end());
    }
    out_start_[outputs.size()] = static_cast<std::uint32_t>(out_.size());
    // Upper-case letters take the class of their lower-case letter.
    for (int c = 'A'; c <= 'Z'; c++)
        class_of_[c] = class_of_[c - 'A' + 'a'];
}

void LiteralSet::search(std::string_view text, std::vector<std::uint8_t> *found) const {
    if (literals_.empty())
        return;
    const std::int32_t *next = next_.data();
    const std::uint32_t *start = out_start_.data();
    std::int32_t state = 0;
    for (unsigned char c : text) {
        state = next[static_cast<std::size_t>(state) * classes_ + class_of_[c]];
        for (std::uint32_t i = start[state], end = start[state + 1]; i < end; i++)
            (*found)[out_[i]] = 1;
    }
}
