// Regular expressions: the one wrapper of PCRE2 (8-bit, no UTF, newline LF) that every configured
// pattern goes through.
//
// A pattern is compiled once, in the owning section's update(); the compiled Regex is immutable
// and may be matched from any number of threads at once. Matching is bounded: a pattern and
// subject that would backtrack without end stop at a match, depth or heap limit, count as no
// match and leave an error line with the pattern in the log. A match call allocates nothing once
// its thread has matched a pattern with as many groups (each thread keeps its own match data).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

// Flags of Regex::compile and reg_compile.
// The substitution patterns of the rewrite and redirect rules pass all four (15).
enum : int {
    REGEXP_ICASE = 1,     // match without regard to letter case; every condition passes it
    REGEXP_MULTILINE = 2, // "^" and "$" also match at line feeds inside the subject
    REGEXP_DOTALL = 4,    // "." also matches a line feed
    REGEXP_EXTENDED = 8,  // white space and "#" comments in the pattern are ignored
};

// Results of Regex::find.
enum : int {
    REGEX_FAILED = -1, // a limit was hit (or matching failed): logged; nothing is known
    REGEX_NO_MATCH = 0,
    REGEX_MATCH = 1,
};

// reg_exec's result when the pattern does not match (0 means it does).
constexpr int REGEXP_NOMATCH = 1;

// Byte offsets [begin, end) of one capture group in the subject; both -1 when the group took no
// part in the match.
struct RegexSpan {
    std::ptrdiff_t begin = -1;
    std::ptrdiff_t end = -1;
};

class Regex {
public:
    // Compiles pattern (JIT where the platform allows). Returns null when it does not compile, after
    // logging "failed to compile regular expression: ..." with the pattern, PCRE2's message and
    // offset, and `context` (where the pattern comes from, e.g. "section url-filtering, entry 3").
    static std::shared_ptr<const Regex> compile(std::string_view pattern, int flags,
                                                std::string_view context);

    ~Regex();
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    // True when the pattern matches somewhere in text. A limit hit or a matching error is logged
    // and gives false. Thread-safe.
    bool matches(std::string_view text) const;
    // Searches text from byte offset start (lookbehind and "^" still see the whole text). On a
    // match fills (*groups)[0..group_count()] with the whole match and each capture group and
    // returns true; otherwise returns false and leaves *groups unspecified. A start beyond the text
    // gives false. Limits as for matches(). Thread-safe.
    bool search(std::string_view text, std::size_t start, std::vector<RegexSpan> *groups) const;
    // As search from offset 0, but tells a limit hit (REGEX_FAILED, logged) from no match, for
    // callers that must not go on as if the rest of the text held no match.
    int find(std::string_view text, std::vector<RegexSpan> *groups) const;

    // Number of capture groups in the pattern (group 0, the whole match, not counted).
    std::size_t group_count() const { return group_count_; }
    const std::string &pattern() const { return pattern_; }
    // Where the pattern comes from (a section, entry and field), for log lines.
    const std::string &context() const { return context_; }

private:
    Regex(pcre2_real_code_8 *code, std::string_view pattern, std::string_view context);
    friend const Regex *reg_compile(const char *pattern, int flags, const char *context);
    static Regex *build(std::string_view pattern, int flags, std::string_view context);
    // Matches text from start (at most text.size()), filling *groups when groups is not null;
    // logs limit hits and errors. Returns REGEX_MATCH, REGEX_NO_MATCH or REGEX_FAILED.
    int run(std::string_view text, std::size_t start, std::vector<RegexSpan> *groups) const;

    pcre2_real_code_8 *code_; // owned; never changed after construction
    std::string pattern_;     // the source text, for log lines
    std::string context_;     // where the pattern comes from, for log lines
    std::size_t group_count_;
};

// A condition of a configured entry: text compiled without regard to letter case; null when the
// text is empty (no condition) or does not compile (logged with `context`).
std::shared_ptr<const Regex> condition_compile(std::string_view text, std::string_view context);

// C-style interface for conditions. Compiles pattern as Regex::compile does; returns an owned
// object to release with reg_free, or null (logged) when it does not compile.
const Regex *reg_compile(const char *pattern, int flags, const char *context);
// 0 when compiled matches somewhere in text, REGEXP_NOMATCH otherwise (also for a null compiled,
// an absent condition, and for a limit hit). A null text reads as empty. Thread-safe.
int reg_exec(const Regex *compiled, const char *text);
// Releases what reg_compile returned; null is allowed.
void reg_free(const Regex *compiled);
