#include "config/regexp.h"

#include "runtime/log.h"
#include "runtime/assert.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <string>

static constexpr const char kModule[] = "src/regexp";

// Bounds of one match call. A configured pattern tested against a URL, a header or a page body
// stays far below them, while "(a+)+$" against 40 letters would need about 2^40 steps: at the
// match limit a call costs some milliseconds. The depth limit allows a group repeated 100,000
// times (a 200 kB body for a two-byte group); the heap limit caps the interpreter's backtracking
// frames of one call at 16 MiB whatever the pattern's captures.
static constexpr std::uint32_t kMatchLimit = 1000000;
static constexpr std::uint32_t kDepthLimit = 100000;
static constexpr std::uint32_t kHeapLimitKiB = 16384;

// ---- shared contexts ------------------------------------------------------------------------------

// Created once and only read afterwards, which PCRE2 allows from any number of threads.
static pcre2_compile_context *compile_context() {
    static pcre2_compile_context *context = [] {
        pcre2_compile_context *c = pcre2_compile_context_create(nullptr);
        if (!c)
            fatal_assertion(kModule, __LINE__, "compile_context", sizeof(void *));
        pcre2_set_newline(c, PCRE2_NEWLINE_LF);
        return c;
    }();
    return context;
}

static pcre2_match_context *match_context() {
    static pcre2_match_context *context = [] {
        pcre2_match_context *c = pcre2_match_context_create(nullptr);
        if (!c)
            fatal_assertion(kModule, __LINE__, "match_context", sizeof(void *));
        pcre2_set_match_limit(c, kMatchLimit);
        pcre2_set_depth_limit(c, kDepthLimit);
        pcre2_set_heap_limit(c, kHeapLimitKiB);
        return c;
    }();
    return context;
}

// ---- per-thread match data ------------------------------------------------------------------------

namespace {

// One match data block per thread, grown to the largest group count the thread has needed, so a
// match call allocates nothing once the thread has warmed up.
class ThreadMatchData {
public:
    ~ThreadMatchData() { release(); }

    // A block with at least `pairs` offset pairs.
    pcre2_match_data *get(std::size_t pairs) {
        if (data_ && pairs_ >= pairs)
            return data_;
        release();
        data_ = pcre2_match_data_create(static_cast<std::uint32_t>(pairs), nullptr);
        if (!data_)
            fatal_assertion(kModule, __LINE__, "ThreadMatchData::get", pairs * 2 * sizeof(PCRE2_SIZE));
        pairs_ = pairs;
        return data_;
    }
    // Drops the block, and with it the backtracking memory a runaway match left attached to it.
    void release() {
        pcre2_match_data_free(data_);
        data_ = nullptr;
        pairs_ = 0;
    }

private:
    pcre2_match_data *data_ = nullptr;
    std::size_t pairs_ = 0;
};

thread_local ThreadMatchData thread_match_data;

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
        return "error " + std::to_string(code);
    return reinterpret_cast<const char *>(buffer);
}

bool is_limit(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

} // namespace

// ---- compile --------------------------------------------------------------------------------------

Regex::Regex(pcre2_code *code, std::string_view pattern, std::string_view context)
    : code_(code), pattern_(pattern), context_(context), group_count_(0) {
    std::uint32_t count = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    group_count_ = count;
}

Regex::~Regex() {
    pcre2_code_free(code_);
}

Regex *Regex::build(std::string_view pattern, int flags, std::string_view context) {
    // NEVER_UTF keeps a "(*UTF)" in a pattern from turning on UTF checks of arbitrary subjects.
    std::uint32_t options = PCRE2_NEVER_UTF;
    if (flags & REGEXP_ICASE)
        options |= PCRE2_CASELESS;
    if (flags & REGEXP_MULTILINE)
        options |= PCRE2_MULTILINE;
    if (flags & REGEXP_DOTALL)
        options |= PCRE2_DOTALL;
    if (flags & REGEXP_EXTENDED)
        options |= PCRE2_EXTENDED;
    int code = 0;
    PCRE2_SIZE offset = 0;
    auto text = reinterpret_cast<PCRE2_SPTR>(pattern.data() ? pattern.data() : "");
    pcre2_code *compiled = pcre2_compile(text, pattern.size(), options, &code, &offset, compile_context());
    if (!compiled) {
        std::string message = error_text(code);
        putlog(LOG_ERROR, "failed to compile regular expression: \"%.*s\": %s at offset %zu, in %.*s",
               static_cast<int>(pattern.size()), pattern.data() ? pattern.data() : "", message.c_str(),
               static_cast<std::size_t>(offset), static_cast<int>(context.size()), context.data() ? context.data() : "");
        return nullptr;
    }
    // Without JIT support the interpreter runs the same pattern; nothing to report.
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return new Regex(compiled, pattern, context);
}

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern, int flags, std::string_view context) {
    return std::shared_ptr<const Regex>(build(pattern, flags, context));
}

std::shared_ptr<const Regex> condition_compile(std::string_view text, std::string_view context) {
    return text.empty() ? nullptr : Regex::compile(text, REGEXP_ICASE, context);
}

// ---- match ----------------------------------------------------------------------------------------

static void copy_groups(pcre2_match_data *data, std::size_t pairs, std::vector<RegexSpan> *groups) {
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
    groups->resize(pairs);
    for (std::size_t i = 0; i < pairs; i++) {
        bool set = ovector[2 * i] != PCRE2_UNSET;
        (*groups)[i].begin = set ? static_cast<std::ptrdiff_t>(ovector[2 * i]) : -1;
        (*groups)[i].end = set ? static_cast<std::ptrdiff_t>(ovector[2 * i + 1]) : -1;
    }
}

int Regex::run(std::string_view text, std::size_t start, std::vector<RegexSpan> *groups) const {
    // PCRE2 refuses a null subject even with length 0.
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data() ? text.data() : "");
    std::size_t pairs = groups ? group_count_ + 1 : 1;
    pcre2_match_data *data = thread_match_data.get(pairs);
    int rc = pcre2_match(code_, subject, text.size(), start, 0, data, match_context());
    // The JIT stack is small and fixed; the interpreter keeps its frames on the heap under the
    // depth and heap limits, so a deep but legitimate match still gets its answer.
    bool interpreted = rc == PCRE2_ERROR_JIT_STACKLIMIT;
    if (interpreted)
        rc = pcre2_match(code_, subject, text.size(), start, PCRE2_NO_JIT, data, match_context());
    if (rc >= 0 && groups)
        copy_groups(data, pairs, groups);
    if (is_limit(rc)) {
        putlog(LOG_ERROR, "regular expression \"%s\" in %s stopped at its limit (%s): no match from there",
               pattern_.c_str(), context_.c_str(), error_text(rc).c_str());
    } else if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        putlog(LOG_ERROR, "regular expression \"%s\" in %s failed to match: %s", pattern_.c_str(),
               context_.c_str(), error_text(rc).c_str());
    }
    // The block may keep the interpreter's frames; a worker should not hold megabytes for the
    // rest of its life because of one deep match.
    if (interpreted || is_limit(rc))
        thread_match_data.release();
    if (rc >= 0)
        return REGEX_MATCH;
    return rc == PCRE2_ERROR_NOMATCH ? REGEX_NO_MATCH : REGEX_FAILED;
}

bool Regex::matches(std::string_view text) const {
    return run(text, 0, nullptr) == REGEX_MATCH;
}

bool Regex::search(std::string_view text, std::size_t start, std::vector<RegexSpan> *groups) const {
    if (start > text.size())
        return false;
    return run(text, start, groups) == REGEX_MATCH;
}

int Regex::find(std::string_view text, std::vector<RegexSpan> *groups) const {
    return run(text, 0, groups);
}

// ---- C-style interface ----------------------------------------------------------------------------

const Regex *reg_compile(const char *pattern, int flags, const char *context) {
    return Regex::build(pattern ? pattern : "", flags, context ? context : "");
}

int reg_exec(const Regex *compiled, const char *text) {
    if (!compiled)
        return REGEXP_NOMATCH;
    return compiled->matches(text ? text : "") ? 0 : REGEXP_NOMATCH;
}

void reg_free(const Regex *compiled) {
    delete compiled;
}
