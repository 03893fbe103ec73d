/*
 * Compiles rule patterns, runs single searches that report the match and its captures, and parses
 * replacement texts into literal, capture and variable parts. expand() writes those parts to a
 * string or a Filebuf. reg_replace applies a pattern and a parsed replacement to every match in a
 * buffer, builds the result in a second buffer and swaps it in. Every search sees the text only up
 * to its first zero byte. Captures are views into the searched text, so they stay valid only as
 * long as that text does.
 */
#include "filters/regsub.h"

#include "net/filebuf.h"
#include "runtime/log.h"

#include <cstring>

// Bytes after an "@" searched for the "@" that closes a variable name (as in pages).
static constexpr std::size_t kVariableMax = 63;
// How far replacing may grow a text: an origin that repeats what a rule replaces with a long text
// must not make a worker hold hundreds of times the body.
static std::size_t growth_limit(std::size_t len) {
    // Example: a 1000-byte text may grow to 2000 + 1048576 = 1050576 bytes before replacing stops.
    return 2 * len + (std::size_t{1} << 20);
}

regex_sub_t reg_sub_compile(std::string_view pattern, int options, std::string_view context) {
    // An empty pattern yields null, never a regex that matches everywhere.
    if (pattern.empty())
        return nullptr;
    return Regex::compile(pattern, options, context);
}

namespace {

// The text a search sees: up to its first zero byte.
std::size_t searchable(const char *data, std::size_t len) {
    // memchr is skipped for an empty text. Example: "ab", a zero byte, "c" gives 2.
    const void *zero = len ? std::memchr(data, 0, len) : nullptr;
    return zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - data) : len;
}

// Captures of the last search as views into `subject`, reusing the thread's vectors.
void captures_fill(std::string_view subject, const std::vector<RegexSpan> &groups,
                   std::vector<std::string_view> *captures) {
    // A group that took no part in the match (begin < 0) becomes an empty view; resizing drops
    // captures left from an earlier search with more groups.
    captures->resize(groups.size());
    for (std::size_t i = 0; i < groups.size(); i++)
        (*captures)[i] = groups[i].begin < 0 ? std::string_view()
                                             : subject.substr(static_cast<std::size_t>(groups[i].begin),
                                                              static_cast<std::size_t>(groups[i].end - groups[i].begin));
}

char escaped(char c) {
    switch (c) {
    case 'a': return '\a';
    case 'e': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c; // "\\" among them
    }
}

} // namespace

bool reg_sub_exec(const Regex &compiled, std::string_view text, regmatch_sub_t *match) {
    static thread_local std::vector<RegexSpan> groups;
    // Offsets are relative to the truncated text, which starts where the given text does, so they
    // index the caller's text too.
    text = text.substr(0, searchable(text.data(), text.size()));
    if (compiled.find(text, &groups) != REGEX_MATCH)
        return false;
    match->start = static_cast<std::size_t>(groups[0].begin);
    match->end = static_cast<std::size_t>(groups[0].end);
    captures_fill(text, groups, &match->captures);
    return true;
}

// ---- the replacement ------------------------------------------------------------------------------

SubReplacement::SubReplacement(std::string_view text) {
    std::string literal;
    auto flush = [&] {
        if (!literal.empty())
            parts_.push_back({Kind::literal, std::move(literal), 0});
        literal.clear();
    };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '@') {
            // "@@" is a literal "@".
            if (i + 1 < n && text[i + 1] == '@') {
                literal += '@';
                i += 2;
                continue;
            }
            // A name runs to the next "@" within 63 bytes, or is cut at that limit. Example:
            // "@abc" at the end of the text is variable abc, and i steps past the end.
            std::size_t start = i + 1, limit = std::min(n, start + kVariableMax);
            std::size_t end = text.find('@', start);
            if (end == std::string_view::npos || end > limit)
                end = limit;
            // A lone "@" at the end gives an empty name and adds nothing.
            if (end > start) {
                flush();
                parts_.push_back({Kind::variable, std::string(text.substr(start, end - start)), 0});
            }
            i = end + 1; // past the closing "@"; an unclosed name also takes the byte after it
            continue;
        }
        if (c == '$') {
            // A trailing "$" and "$$" are a literal "$"; "$0" to "$9" name a capture by one digit
            // only, so "$12" is capture 1 followed by "2".
            if (i + 1 == n || text[i + 1] == '$') {
                literal += '$';
                i += 2;
            } else if (text[i + 1] >= '0' && text[i + 1] <= '9') {
                flush();
                parts_.push_back({Kind::capture, {}, text[i + 1] - '0'});
                i += 2;
            } else if (text[i + 1] == '@') {
                literal += '$';
                i += 1;
            } else {
                // Any other byte after "$" is dropped together with it.
                i += 2;
            }
            continue;
        }
        // A backslash passes the next byte through escaped(); a trailing backslash is dropped.
        if (c == '\\') {
            if (i + 1 < n)
                literal += escaped(text[i + 1]);
            i += 2;
            continue;
        }
        literal += c;
        i++;
    }
    flush();
}

void SubReplacement::expand(const std::vector<std::string_view> &captures,
                            const std::map<std::string, std::string> &variables, std::string *out) const {
    for (const Part &part : parts_) {
        switch (part.kind) {
        case Kind::literal: out->append(part.text); break;
        case Kind::capture:
            // A capture number beyond what the search returned, or an unknown variable, adds
            // nothing.
            if (static_cast<std::size_t>(part.capture) < captures.size())
                out->append(captures[static_cast<std::size_t>(part.capture)]);
            break;
        case Kind::variable: {
            auto found = variables.find(part.text);
            if (found != variables.end())
                out->append(found->second);
            break;
        }
        }
    }
}

void SubReplacement::expand(const std::vector<std::string_view> &captures,
                            const std::map<std::string, std::string> &variables, Filebuf *out) const {
    for (const Part &part : parts_) {
        switch (part.kind) {
        case Kind::literal: out->Add(part.text.data(), part.text.size()); break;
        case Kind::capture:
            if (static_cast<std::size_t>(part.capture) < captures.size()) {
                std::string_view capture = captures[static_cast<std::size_t>(part.capture)];
                out->Add(capture.data(), capture.size());
            }
            break;
        case Kind::variable: {
            auto found = variables.find(part.text);
            if (found != variables.end())
                out->Add(found->second.data(), found->second.size());
            break;
        }
        }
    }
}

std::string reg_sub_parse(const regmatch_sub_t &match, std::string_view replacement,
                          const std::map<std::string, std::string> &variables) {
    std::string out;
    // The replacement text is parsed again on every call.
    SubReplacement(replacement).expand(match.captures, variables, &out);
    return out;
}

// ---- replacing ------------------------------------------------------------------------------------

int reg_replace(Filebuf *buffer, const Regex &compiled, const SubReplacement *replacement,
                const std::map<std::string, std::string> &variables) {
    static thread_local std::vector<RegexSpan> groups;
    static thread_local std::vector<std::string_view> captures;
    const char *data = buffer->data();
    std::size_t len = buffer->len();
    std::size_t subject_len = searchable(data, len);
    Filebuf out;
    int count = 0;
    std::size_t pos = 0;
    bool after_match = false; // the scan position is where a non-empty match ended
    // pos <= subject_len lets an empty match at the very end be replaced once.
    while (pos <= subject_len) {
        // Tested before each search after the first replacement; breaking keeps what was built,
        // and the untouched rest is appended below.
        if (count > 0 && out.len() > growth_limit(len)) {
            putlog(LOG_ERROR | LOG_REWRITE, "replacing \"%s\" in %s stopped: the text grew past %zu bytes",
                   compiled.pattern().c_str(), compiled.context().c_str(), growth_limit(len));
            break; // the rest stays as it is
        }
        std::string_view subject(data + pos, subject_len - pos);
        if (compiled.find(subject, &groups) != REGEX_MATCH)
            break; // no match, or a limit hit (logged): the rest stays as it is
        std::size_t begin = pos + static_cast<std::size_t>(groups[0].begin);
        std::size_t end = pos + static_cast<std::size_t>(groups[0].end);
        bool empty = begin == end;
        // An empty match exactly where a non-empty one ended is not replaced. Example: "b*" with
        // replacement R on "abc" gives "RaRcR".
        if (!(empty && after_match && begin == pos)) {
            if (count == 0) {
                // One output, reserved to the input's size, for every replacement of this text.
                out.Resize(len);
                out.Resize(0);
            }
            out.Add(data + pos, begin - pos);
            // A null replacement deletes each match.
            if (replacement) {
                captures_fill(subject, groups, &captures);
                replacement->expand(captures, variables, &out);
            }
            count++;
        } else {
            out.Add(data + pos, begin - pos);
        }
        if (!empty) {
            pos = end;
            after_match = true;
            continue;
        }
        // An empty match: step over one byte, or stop at the end of the text.
        if (end >= subject_len) {
            pos = end;
            break;
        }
        // After an empty match the next byte is copied and stepped over so the search advances.
        out.Add(data + end, 1);
        pos = end + 1;
        after_match = false;
    }
    // With no replacement the buffer is left untouched.
    if (count == 0)
        return 0;
    // Everything after the last match is copied, including any bytes from the first zero byte on,
    // which no search saw.
    out.Add(data + pos, len - pos);
    buffer->Swap(&out);
    return count;
}
