/*
 * Builds the rewrite rules from the section's fields and applies them to a transaction's texts.
 * update() types each entry once into an immutable RewriteRules: it compiles the search pattern
 * and MIME condition, parses the replacement, and then publishes the set. Readers take a shared
 * copy through rules_get(), and the atomic enabled_ lets an idle filter return after a single
 * load. Four of the five processors go through rewrite() into rewrite_do(), which runs each
 * applicable rule in section order through reg_replace on the buffer. The fifth,
 * rewrite_buffcheck, goes into check_match(), which uses the same applies() test but changes
 * nothing.
 */
#include "filters/rewrite.h"

#include "config/profilematch.h"
#include "http/header.h"
#include "net/filebuf.h"
#include "pipeline/registry.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "session/record.h"

#include <cstring>

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout RewriteSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
};

// The first number of each layout row is the index update() reads as f[0] to f[6], so reordering
// or inserting a field here means changing those reads too.
const FieldLayout RewriteSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},  {1, "comment", FIELD_STRING},     {2, "profiles", FIELD_STRING_LIST},
    {3, "mime", FIELD_STRING},   {4, "pattern", FIELD_STRING},     {5, "replacement", FIELD_STRING},
    {6, "applyto", FIELD_STRING_SELECT_MANY},
};

std::span<const FieldLayout> RewriteSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> RewriteSection::entry_layout() {
    return ENTRY;
}

RewriteSection *rewrite_section = nullptr;

// rules_ starts as an empty, non-null set, so rules_get() callers can dereference it even before
// the first update().
RewriteSection::RewriteSection() : Section("rewrite", LOCK_RW), rules_(std::make_shared<const RewriteRules>()) {
    layout_require(GLOBALS, ENTRY);
    // Registration order is execution order within a kind: the body rules ask for the body before
    // the keyword filter does.
    processors.Add(rewrite_reqmod, processor_kind::reqmod);
    processors.Add(rewrite_respmod, processor_kind::respmod);
    processors.Add(rewrite_buffcheck, processor_kind::buffcheck);
    processors.Add(rewrite_reqheader, processor_kind::reqheader);
    processors.Add(rewrite_respheader, processor_kind::respheader);
}

// Builds the new set on the side and swaps it in last, so a reader still holding the old pointer
// sees a complete set. An entry whose pattern fails to compile is still kept, with a null search,
// so later entries keep the indices the log lines name.
void RewriteSection::update() {
    auto rules = std::make_shared<RewriteRules>();
    rules->enabled = globals[0].value != 0;
    int index = 0;
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        std::string context = "section rewrite, entry " + std::to_string(index);
        Rewrite r;
        r.index = index++;
        r.enabled = f[0].value != 0;
        r.comment = f[1].text;
        r.profiles = f[2].strings;
        r.mime = f[3].text;
        r.mime_pattern = condition_compile(r.mime, context + ", field mime");
        r.pattern = f[4].text;
        r.search = reg_sub_compile(r.pattern, REG_SUB_OPTIONS, context);
        r.replacement = f[5].text;
        r.sub = std::make_shared<const SubReplacement>(r.replacement);
        r.applyto = f[6].value;
        rules->entries.push_back(std::move(r));
    }
    // Stored before rules_ is swapped. A reader that sees a stale switch either skips one request
    // or falls through to filter_on, which checks rules.enabled again.
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const RewriteRules> RewriteSection::rules_get() {
    return atomic_read(&rules_);
}

// ---- applying the rules --------------------------------------------------------------------------

namespace {

// The connection's bypass bit turns the filter off for that one connection, whatever the rules
// say.
bool filter_on(const RewriteRules &rules, const CONNECTION_T *c) {
    return rules.enabled && !(c->bypass & BYPASS_REWRITE);
}

// Whether the rule applies to `bit` for this request. Its MIME condition sees the response's
// Content-Type as received for bodies and an empty text for the other texts, so a rule with a MIME
// pattern that cannot match an empty text acts on response bodies only.
bool applies(const Rewrite &r, const CONNECTION_T *c, int bit) {
    // A rule with a null search never applies, so a pattern that failed to compile cannot make
    // check_match ask for a body.
    if (!r.enabled || !(r.applyto & bit) || !r.search || !profile_find(c->profiles, r.profiles))
        return false;
    // With no MIME condition, or no request header on the connection, the rule applies whatever
    // the type.
    if (!r.mime_pattern || !c->request)
        return true;
    // For example, a condition matching "text/html" passes a text/html response body, but it fails
    // on headers and request bodies because they test "" instead.
    const char *type = bit == REWRITE_BODY && c->response && c->response->content_type ? c->response->content_type : "";
    return r.mime_pattern->matches(type);
}

const char *text_name(int bit) {
    switch (bit) {
    case REWRITE_REQUEST_HEADER: return "client header";
    case REWRITE_RESPONSE_HEADER: return "server header";
    case REWRITE_BODY: return "body";
    default: return "post body";
    }
}

// The header text a buffer holds, up to its terminating zero.
std::string_view header_text(const Filebuf *buffer) {
    // strnlen is bounded by len(), so a buffer with no zero byte yields its whole length.
    const char *data = buffer->data();
    return data ? std::string_view(data, strnlen(data, buffer->len())) : std::string_view();
}

} // namespace

bool RewriteSection::check_match(CONNECTION_T *c, int bit) {
    if (!enabled_.load(std::memory_order_relaxed))
        return false;
    std::shared_ptr<const RewriteRules> rules = rules_get();
    if (!filter_on(*rules, c))
        return false;
    for (const Rewrite &r : rules->entries)
        if (applies(r, c, bit))
            return true;
    return false;
}

bool RewriteSection::rewrite_do(CONNECTION_T *c, Filebuf *buffer, int bit) {
    if (!enabled_.load(std::memory_order_relaxed))
        return false;
    std::shared_ptr<const RewriteRules> rules = rules_get();
    if (!filter_on(*rules, c))
        return false;
    bool found = false;
    bool header = bit == REWRITE_REQUEST_HEADER || bit == REWRITE_RESPONSE_HEADER;
    for (const Rewrite &r : rules->entries) {
        if (!applies(r, c, bit))
            continue;
        found = true;
        // Variables are filled in only when a replacement refers to one, so most rules skip that
        // work.
        if (r.sub->uses_variables())
            variables_complete(c);
        // Each rule searches the buffer as the rules before it left it.
        int n = reg_replace(buffer, *r.search, r.sub.get(), c->variables);
        // A rule with no replacement left the text unchanged, so there is nothing to log and no
        // header to recheck.
        if (n == 0)
            continue;
        putlog(LOG_REWRITE, "[IP:%s] %s matched %d times in %s", c->client_ip.c_str(), r.pattern.c_str(), n,
               text_name(bit));
        if (!header)
            continue;
        std::string_view text = header_text(buffer);
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] modified: %s headers:\n%.*s", c->client_ip.c_str(),
               bit == REWRITE_REQUEST_HEADER ? "request" : "response", static_cast<int>(text.size()), text.data());
        // The header must stay one valid block; the request or response is refused otherwise, and
        // the administrator learns which rule did it.
        if (!header_block_valid(text))
            putlog(LOG_ERROR | LOG_REWRITE, "[IP:%s] rewrite entry %d (%s) leaves the %s header invalid",
                   c->client_ip.c_str(), r.index, r.pattern.c_str(),
                   bit == REWRITE_REQUEST_HEADER ? "request" : "response");
    }
    // True when a rule applied, even if none of them matched anything.
    return found;
}

// ---- the processors ------------------------------------------------------------------------------

namespace {

// Connections to the administration interface are never rewritten, and the result is 0 either way.
int rewrite(CONNECTION_T *c, Filebuf *buffer, int bit) {
    if (rewrite_section && buffer && !(c->flags & CONN_INTERFACE))
        rewrite_section->rewrite_do(c, buffer, bit);
    return 0;
}

} // namespace

int rewrite_reqheader(CONNECTION_T *c, Filebuf *buffer) {
    return rewrite(c, buffer, REWRITE_REQUEST_HEADER);
}

int rewrite_respheader(CONNECTION_T *c, Filebuf *buffer) {
    return rewrite(c, buffer, REWRITE_RESPONSE_HEADER);
}

int rewrite_respmod(CONNECTION_T *c, Filebuf *buffer) {
    return rewrite(c, buffer, REWRITE_BODY);
}

int rewrite_reqmod(CONNECTION_T *c, Filebuf *buffer) {
    // An empty request body is skipped before any rule lookup.
    if (buffer && buffer->len() > 0)
        rewrite(c, buffer, REWRITE_POST_BODY);
    return 0;
}

int rewrite_buffcheck(CONNECTION_T *c, Filebuf *) {
    if (!rewrite_section || (c->flags & CONN_INTERFACE))
        return 0;
    // Returns 1 only when check_match finds some rule that applies to the response body, which is
    // the same test rewrite_do will use.
    return rewrite_section->check_match(c, REWRITE_BODY) ? 1 : 0;
}
