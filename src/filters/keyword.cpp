/*
 * Implements the keywords-filtering section. update() turns the configured entries into an
 * immutable KeywordRules snapshot, with compiled patterns and one shared literal prefilter. The
 * request path only reads that snapshot through rules_get(). keyword_buffcheck decides whether a
 * body must be held, keyword_respcheck scores it and blocks at the threshold, and the prerespmod
 * hook answers the "score" URL command with a page instead. Every score comes from keyword_score,
 * so blocking and the score page agree for the same body.
 */
#include "filters/keyword.h"

#include "config/profilematch.h"
#include "http/header.h"
#include "net/filebuf.h"
#include "pipeline/answer.h"
#include "pipeline/registry.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "session/record.h"

#include <cstring>

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout KeywordSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "threshold", FIELD_INT},
    {2, "template", FIELD_STRING},
};

// update() reads mime, keyword and score by these indices (f[4], f[5], f[6]), so this table and
// update() must change together.
const FieldLayout KeywordSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING}, {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST}, {4, "mime", FIELD_STRING},    {5, "keyword", FIELD_STRING},
    {6, "score", FIELD_INT},
};

std::span<const FieldLayout> KeywordSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> KeywordSection::entry_layout() {
    return ENTRY;
}

KeywordSection *keyword_section = nullptr;

KeywordSection::KeywordSection()
    : Section("keywords-filtering", LOCK_RW), rules_(std::make_shared<const KeywordRules>()) {
    layout_require(GLOBALS, ENTRY);
    processors.Add(keyword_respcheck, processor_kind::respcheck);
    processors.Add(keyword_buffcheck, processor_kind::buffcheck);
    hooks.Add(keyword_prerespmod, hook_kind::prerespmod);
}

void KeywordSection::update() {
    // A fresh rules object is filled and published only at the end, so a reader holding the old
    // snapshot never sees a half-built one.
    auto rules = std::make_shared<KeywordRules>();
    rules->enabled = globals[0].value != 0;
    rules->threshold = globals[1].value;
    rules->templ = globals[2].text;
    int index = 0;
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        std::string context = "section keywords-filtering, entry " + std::to_string(index++);
        Keyword k;
        entry_head_read(k, f);
        k.mime = f[4].text;
        k.keyword = f[5].text;
        k.score = f[6].value;
        k.mime_pattern = condition_compile(k.mime, context + ", field mime");
        k.keyword_pattern = condition_compile(k.keyword, context + ", field keyword");
        // Only a compiled pattern is prefiltered. Each literal is tagged with entries.size()
        // before the push below, which is this entry's index and the one keyword_score tests in
        // found[i]. An entry without literals keeps prefiltered false, and its pattern is always
        // run.
        if (k.keyword_pattern) {
            std::vector<std::string> literals = pattern_literals(k.keyword);
            k.prefiltered = !literals.empty();
            for (const std::string &literal : literals)
                rules->literals.add(literal, static_cast<std::uint32_t>(rules->entries.size()));
        }
        rules->entries.push_back(std::move(k));
    }
    rules->literals.build();
    // enabled_ is a lock-free copy for the early exits. check_match and keyword_score test
    // rules->enabled again on the snapshot, so a reader that sees the flag and the rules from
    // different updates still decides by the snapshot.
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const KeywordRules> KeywordSection::rules_get() {
    return atomic_read(&rules_);
}

// ---- scoring -------------------------------------------------------------------------------------

namespace {

// The Content-Type is empty when there is no response or header, and it is still tested against a
// mime pattern.
bool applies(const Keyword &k, const KeywordRequest &r) {
    return entry_applies(k, *r.ldap_profiles, *r.profiles) && (!k.mime_pattern || k.mime_pattern->matches(r.content_type));
}

KeywordRequest keyword_request(const CONNECTION_T *c) {
    const HEADER *h = c->response;
    return {&c->ldap_profiles, &c->profiles, h && h->content_type ? h->content_type : "",
            (c->bypass & BYPASS_KEYWORD) != 0};
}

// strnlen keeps the length within len() when the buffer holds no zero byte.
std::string_view body_text(Filebuf *body) {
    if (!body || !body->data())
        return {};
    // The body is one text ending at its first zero byte.
    return std::string_view(body->data(), strnlen(body->data(), body->len()));
}

} // namespace

// Example: entry 0 has no pattern and scores 5; entry 1 has "casino" and scores 10. For a body
// containing "Casino", reaching entry 1 triggers one search that sets found[1]. The pattern then
// matches, and the total is 15.
int keyword_score(const KeywordRules &rules, const KeywordRequest &request, std::string_view body, bool has_body) {
    if (!rules.enabled || request.bypass)
        return 0;
    // Which entries' literals occur: one pass over the body for all of them, made when the first
    // prefiltered entry that applies is reached.
    static thread_local std::vector<std::uint8_t> found;
    bool searched = false;
    int total = 0;
    for (std::size_t i = 0; i < rules.entries.size(); i++) {
        const Keyword &k = rules.entries[i];
        if (!applies(k, request))
            continue;
        if (k.keyword_pattern) {
            if (!has_body)
                continue; // a pattern not tested adds nothing
            if (k.prefiltered && !searched) {
                // found is thread_local and reused, so it is resized and cleared for this rule set
                // before the single search.
                found.assign(rules.entries.size(), 0);
                rules.literals.search(body, &found);
                searched = true;
            }
            // A found literal only makes the entry a candidate; the pattern still decides.
            if ((k.prefiltered && !found[i]) || !k.keyword_pattern->matches(body))
                continue;
        }
        total += k.score;
    }
    return total;
}

// Only entries with a keyword pattern need the body, so the body is held just when one of them
// applies.
bool KeywordSection::check_match(CONNECTION_T *c) {
    if (!enabled_.load(std::memory_order_relaxed))
        return false;
    std::shared_ptr<const KeywordRules> rules = rules_get();
    KeywordRequest request = keyword_request(c);
    if (!rules->enabled || request.bypass)
        return false;
    for (const Keyword &k : rules->entries)
        if (k.keyword_pattern && applies(k, request))
            return true;
    return false;
}

int KeywordSection::check(CONNECTION_T *c, Filebuf *body) {
    // Connections flagged CONN_INTERFACE score 0; enabled_ is not consulted here, and
    // keyword_score handles a disabled filter.
    if ((c->flags & CONN_INTERFACE))
        return 0;
    std::shared_ptr<const KeywordRules> rules = rules_get();
    return keyword_score(*rules, keyword_request(c), body_text(body), body != nullptr);
}

int KeywordSection::check_and_block(CONNECTION_T *c, Filebuf *body) {
    if (!enabled_.load(std::memory_order_relaxed))
        return 0;
    std::shared_ptr<const KeywordRules> rules = rules_get();
    int total = keyword_score(*rules, keyword_request(c), body_text(body), body != nullptr);
    // A zero total returns before the page variables are set. Otherwise THRESHOLD and SCORE are
    // set before the threshold test, so pages see them whether or not the response is blocked.
    if (total == 0)
        return 0;
    c->variables["THRESHOLD"] = std::to_string(rules->threshold);
    c->variables["SCORE"] = std::to_string(total);
    // With threshold 20, a total of 20 blocks and 19 passes.
    if (total < rules->threshold)
        return 0;
    std::string score = std::to_string(total);
    std::string reason = "score: " + score + " exceeded threshold: " + std::to_string(rules->threshold);
    putlog(LOG_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", c->client_ip.c_str(), total, rules->threshold);
    // An empty template falls back to "blocked"; the total goes in both inside the reason and on
    // its own.
    answer_block(c, {rules->templ.empty() ? "blocked" : rules->templ.c_str(), "The page is blocked.",
                     "KeyWord Filter", reason.c_str(), "keyword-filter", score.c_str()});
    return 1;
}

// ---- the score page and the processors -----------------------------------------------------------

std::string keyword_score_page(std::string_view host, std::string_view file, int score) {
    std::string title = "Keyword score for " + string_to_html(host) + string_to_html(file);
    std::string page;
    for (const char *part : {"htmlheader", "interface.css"})
        page += page_text(part);
    page += "<title>" + title + "</title>\n</head>\n<body>\n<table class=\"smalldialog\">\n" +
            "<tr class=\"listhead\"><td>" + title + "</td></tr>\n<tr class=\"listeven\"><td>" +
            std::to_string(score) + "</td></tr>\n</table>\n</body></html>\n";
    return page;
}

int keyword_buffcheck(CONNECTION_T *c, Filebuf *) {
    if (!keyword_section || (c->flags & CONN_INTERFACE))
        return 0;
    // With the "score" command the body is held even when the filter is off, so the score page has
    // a body to score.
    if (url_command_find(c->url_commands, "score"))
        return 1; // the page shows the score of the body
    return keyword_section->check_match(c) ? 1 : 0;
}

int keyword_respcheck(CONNECTION_T *c, Filebuf *body) {
    if (!keyword_section || (c->flags & CONN_INTERFACE))
        return 0;
    return keyword_section->check_and_block(c, body);
}

int keyword_prerespmod(void *connection, void *body) {
    auto *c = static_cast<CONNECTION_T *>(connection);
    // Without the "score" command the response continues normally; with it, the score page
    // replaces the response.
    if (!keyword_section || !c || !url_command_find(c->url_commands, "score"))
        return 0;
    int score = keyword_section->check(c, static_cast<Filebuf *>(body));
    const HEADER *r = c->request;
    answer_html(c, 200, keyword_score_page(r && r->host ? r->host : "", r && r->file ? r->file : "", score));
    answer_log(c, 200, "url-command", "score");
    return 1;
}
