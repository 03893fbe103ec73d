/*
 * Implements the mime-filtering section: update() builds an immutable allow/deny rule set from two
 * entry lists, each entry matched on profiles, request host, request path and response
 * Content-Type. The fetch code reaches the filter only through the two callbacks passed to
 * response_filters_set, one blocking and one rendering the decision as a page. Both use
 * mime_check, which returns the blocking entry, the global policy when the default denies, or null
 * for a pass.
 */
#include "filters/mimefilter.h"

#include "config/profilematch.h"
#include "filters/twolist.h"
#include "http/header.h"
#include "http/url.h"
#include "pipeline/answer.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "pipeline/respond.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "session/record.h"

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout MimeSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "mode", FIELD_BOOL},
    {2, "template", FIELD_STRING},
};

// mime_build reads host, file, mime and template by these indices, so this table and mime_build
// change together.
const FieldLayout MimeSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING},  {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST}, {4, "host", FIELD_STRING},     {5, "file", FIELD_STRING},
    {6, "mime", FIELD_STRING},          {7, "template", FIELD_STRING},
};

std::span<const FieldLayout> MimeSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> MimeSection::entry_layout() {
    return ENTRY;
}

MimeSection *mime_section = nullptr;

namespace {

// The fetch, which calls these, sits below the filters.
int mime_response_check(CONNECTION_T *c) {
    // Without a section the check answers 1, so the response passes, and the show callback answers
    // 0.
    return mime_section ? mime_section->check_and_block(c) : 1;
}

int mime_response_show(CONNECTION_T *c) {
    return mime_section ? mime_section->check_show(c) : 0;
}

} // namespace

MimeSection::MimeSection() : Section("mime-filtering", LOCK_RW), rules_(std::make_shared<const MimeRules>()) {
    // The allow list, then the deny list, both read with one layout.
    layout_require(GLOBALS, ENTRY);
    layout_require_entries(1, ENTRY);
    response_filters_set({.mime_check = mime_response_check, .mime_show = mime_response_show});
}

namespace {

Mime mime_build(const Item &item, const std::string &context) {
    const FieldVector &f = item.fields;
    Mime mime{};
    mime.item_id = item.id_get();
    entry_head_read(mime, f);
    mime.host = f[4].text;
    mime.file = f[5].text;
    mime.mime = f[6].text;
    mime.templ = f[7].text;
    mime.host_pattern = condition_compile(mime.host, context + ", field host");
    // Request paths arrive with bytes beyond ASCII percent-encoded: so is the pattern read.
    mime.file_pattern = condition_compile(url_pattern_canonical(mime.file), context + ", field file");
    mime.mime_pattern = condition_compile(mime.mime, context + ", field mime");
    mime.shown = filter_shown(f);
    return mime;
}

} // namespace

// The two-list builder calls mime_build for each entry. enabled_ mirrors the new switch for the
// lock-free test in check_and_block, and mime_check still tests rules.enabled on the snapshot.
void MimeSection::update() {
    auto rules = twolist_rules_build<Mime>(*this, mime_build);
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const MimeRules> MimeSection::rules_get() {
    return atomic_read(&rules_);
}

// ---- the decision --------------------------------------------------------------------------------

MimeSubject mime_subject(const CONNECTION_T *c) {
    MimeSubject subject{&c->ldap_profiles, &c->profiles, false, {}, {}, nullptr, false};
    if (const HEADER *r = c->request) {
        subject.has_host = r->host != nullptr;
        subject.host = profile_host(r->host);
        subject.file = r->file ? r->file : "";
    }
    // The type stays null when the response, its header or its value is missing or empty, so an
    // entry with a mime pattern never matches such a response.
    if (c->response && c->response->content_type && *c->response->content_type)
        subject.type = c->response->content_type;
    subject.bypass = (c->bypass & BYPASS_MIME) != 0;
    return subject;
}

namespace {

bool mime_matches(const Mime &m, const MimeSubject &s) {
    if (!entry_applies(m, *s.ldap_profiles, *s.profiles))
        return false;
    // An entry with a host pattern never matches a request that had no Host.
    if (m.host_pattern && !(s.has_host && m.host_pattern->matches(s.host)))
        return false;
    if (m.file_pattern && !m.file_pattern->matches(s.file))
        return false;
    return !m.mime_pattern || (s.type && m.mime_pattern->matches(s.type));
}

} // namespace

// Returns a pointer into rules, valid only while the caller holds that snapshot.
const Mime *mime_check(const MimeRules &rules, const MimeSubject &subject) {
    if (!rules.enabled || subject.bypass)
        return nullptr;
    TwoListVerdict<Mime> verdict = twolist_decide(rules.allow, rules.deny, rules.deny_by_default,
                                                  [&](const Mime &m) { return mime_matches(m, subject); });
    if (verdict.allowed)
        return nullptr;
    // A denial with no matching entry comes from the default and is reported as the address of
    // global_policy, which callers compare by address.
    return verdict.entry ? verdict.entry : &rules.global_policy;
}

std::string mime_show_page(const MimeSubject &subject, const MimeRules &rules, const Mime *decided,
                           int linelength) {
    std::string title =
        "MIME filter match for " + string_to_html(subject.host) + string_to_html(subject.file);
    std::string type_row =
        "<tr><td colspan=\"2\">Content-Type: " +
        (subject.type ? string_to_html_lines(subject.type, linelength) : std::string("(none)")) +
        "</td></tr>\n";
    bool global_policy = decided == &rules.global_policy;
    return filter_match_page(
        title, type_row + filter_verdict_rows(decided && !global_policy ? &decided->shown : nullptr,
                                              global_policy, linelength));
}

// ---- the checks on the request path --------------------------------------------------------------

std::shared_ptr<const Mime> MimeSection::check(const CONNECTION_T *c) {
    std::shared_ptr<const MimeRules> rules = rules_get();
    const Mime *decided = mime_check(*rules, mime_subject(c));
    if (!decided)
        return nullptr;
    // The aliasing constructor shares ownership of the whole snapshot, so the returned Mime stays
    // valid after update() publishes new rules.
    return std::shared_ptr<const Mime>(rules, decided);
}

int MimeSection::check_and_block(CONNECTION_T *c) {
    // Returns 1 to let the response through and 0 once the block page is sent.
    if (!enabled_.load(std::memory_order_relaxed))
        return 1;
    std::shared_ptr<const MimeRules> rules = rules_get();
    MimeSubject subject = mime_subject(c);
    const Mime *decided = mime_check(*rules, subject);
    if (!decided)
        return 1;
    const HEADER *r = c->request;
    const char *host = r && r->host ? r->host : "";
    const char *file = r && r->file ? r->file : "";
    const char *type = subject.type ? subject.type : "(none)";
    putlog(LOG_MIME, "blocked: mime-type %s from %s%s", type, host, file);
    // The logs and the block page use "(none)" for a missing type, while the MIME page variable
    // uses "(UNKNOWN)".
    c->variables["MIME"] = subject.type ? subject.type : "(UNKNOWN)";
    putlog(LOG_MIME, "blocked: [IP: %s] %s", c->client_ip.c_str(), type);
    answer_block(c, {twolist_template(*rules, *decided).c_str(), "The response is blocked.", "MiMe Filter",
                     type, "mime-filter", type});
    return 0;
}

int MimeSection::check_show(CONNECTION_T *c) {
    std::shared_ptr<const MimeRules> rules = rules_get();
    MimeSubject subject = mime_subject(c);
    // A linelength of 0 is passed when there is no general section.
    int linelength = general_section ? general_section->linelength_get() : 0;
    answer_html(c, 200, mime_show_page(subject, *rules, mime_check(*rules, subject), linelength));
    // Always sends the page and returns 1, even with the filter off; the page then shows a pass,
    // since mime_check returns null for disabled rules.
    return 1;
}
