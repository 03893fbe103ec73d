// Search and replace with regular expressions: the engine of the rewrite and redirect rules.
//
// A rule is a pattern (compiled once, through the one PCRE2 wrapper) and a replacement text in
// which "$d" stands for capture d, "\n" and the like for control characters, and "@NAME@" for a
// connection's template variable. Variable values are inserted as literal text: a value that
// came from a client ("\r\n", "$1", "@X@") stays what it is and can never add a header line or
// pull in a capture.
//
// Every search starts a new subject at the scan position, so "^" matches there and look-behind
// sees nothing before it: "^x" replaces all three letters of "xxx". Searches end at the first
// zero byte of a text, but what follows it is kept.
#pragma once

#include "config/regexp.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Filebuf;

// The option bits rewrite and redirect rules compile their patterns with: caseless, multi-line,
// dot-all and extended.
constexpr int REG_SUB_OPTIONS = REGEXP_ICASE | REGEXP_MULTILINE | REGEXP_DOTALL | REGEXP_EXTENDED;

// A compiled substitution pattern; shared read-only between threads.
using regex_sub_t = std::shared_ptr<const Regex>;

// Compiles pattern with the REGEXP_* option bits; null (logged with `context`, e.g. "section
// rewrite, entry 3") when it does not compile or is empty.
regex_sub_t reg_sub_compile(std::string_view pattern, int options, std::string_view context);

// One match: where it lies in the text searched and every capture (the whole match first). Views
// into that text, valid while it is.
struct regmatch_sub_t {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::string_view> captures; // a capture that took no part is empty
};

// Searches the whole text from offset 0 (up to its first zero byte). True with *match filled on a
// match; false on no match and on a limit hit (logged).
bool reg_sub_exec(const Regex &compiled, std::string_view text, regmatch_sub_t *match);

// A replacement text parsed once: literal runs, capture references and variable references.
class SubReplacement {
public:
    // Parses the administrator's text:
    //   "$$", and a "$" at the very end, give "$"; "$" and one digit d give capture d (nothing when
    //   the match has no capture d); "$" and any other character give nothing (both consumed),
    //   except before "@", where the "$" stays and the "@" starts a variable;
    //   "\\", "\a", "\e", "\f", "\n", "\r", "\t" give backslash, BEL, ESC, form feed, line feed,
    //   carriage return and tab; "\" and any other character give that character; a "\" at the very
    //   end gives nothing;
    //   "@@" gives "@"; "@NAME@" gives the variable NAME's value, as literal text (a name runs to the
    //   next "@" within 63 bytes; without one there the reference takes those bytes and the next).
    explicit SubReplacement(std::string_view text);

    // Appends the expansion for one match: captures[d] for capture d, variables by name (an absent
    // one gives nothing).
    void expand(const std::vector<std::string_view> &captures, const std::map<std::string, std::string> &variables,
                std::string *out) const;
    // The same into a Filebuf.
    void expand(const std::vector<std::string_view> &captures, const std::map<std::string, std::string> &variables,
                Filebuf *out) const;

    bool empty() const { return parts_.empty(); }
    // Whether it refers to a template variable (the caller then fills in the connection's).
    bool uses_variables() const {
        for (const Part &part : parts_)
            if (part.kind == Kind::variable)
                return true;
        return false;
    }

private:
    enum class Kind { literal, capture, variable };
    struct Part {
        Kind kind;
        std::string text; // literal text, or the variable's name
        int capture;      // capture number
    };
    std::vector<Part> parts_;
};

// The expanded replacement for one match (one-off use; rules keep a SubReplacement).
std::string reg_sub_parse(const regmatch_sub_t &match, std::string_view replacement,
                          const std::map<std::string, std::string> &variables);

// Replaces every match of compiled in the buffer by the replacement (null: nothing), each search a
// new subject at the scan position; after an empty match the scan moves one byte on, and an empty
// match right where the previous match ended is not replaced. The buffer is copied only when a
// match is replaced; bytes after the first zero byte (a header's terminating zero among them) are
// kept as they were. A limit hit, or a text grown past twice its size and a megabyte, ends the
// replacing there (logged): the rest of the text is copied unchanged. Returns the number of
// replacements.
int reg_replace(Filebuf *buffer, const Regex &compiled, const SubReplacement *replacement,
                const std::map<std::string, std::string> &variables);
