/*
 * Implements the header filter. update() builds the keep, remove and add lists from the three
 * subsections into a fresh HeaderRules, compiling keep and remove patterns and dropping add
 * entries that cannot be written, then publishes it. filter(), used for the response through the
 * hook the constructor installs, copies the rules once and runs header_lines_filter. That function
 * decides each line with twolist_decide and then appends the add list. The result is appended to
 * the header's filtered_headers with HEADER_FILTERED set.
 */
#include "filters/headerfilter.h"

#include "config/profilematch.h"
#include "filters/twolist.h"
#include "http/header.h"
#include "pipeline/respond.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "session/record.h"

#include <cstring>
#include <iterator>
#include <strings.h>

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout HeaderSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "mode", FIELD_BOOL},
};

// header_build reads these by index: 4 is the name, 5 the value, 6 the direction bit set.
const FieldLayout HeaderSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "comment", FIELD_STRING},
    {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST},
    {4, "header", FIELD_STRING},
    {5, "value", FIELD_STRING},
    {6, "direction", FIELD_STRING_SELECT_MANY},
};

std::span<const FieldLayout> HeaderSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> HeaderSection::entry_layout() {
    return ENTRY;
}

HeaderSection *header_section = nullptr;

namespace {

// The response side is reached from the fetch, which sits below the filters.
void header_response_filter(CONNECTION_T *c) {
    if (header_section)
        header_section->filter(c, HEADER_FILTER_RESPONSE);
}

} // namespace

HeaderSection::HeaderSection()
    : Section("header-filtering", LOCK_RW), rules_(std::make_shared<const HeaderRules>()) {
    // The keep, remove and add lists, in this order, all read with one layout.
    layout_require(GLOBALS, ENTRY);
    // The first list comes with layout_require; these two declare the second and third, which
    // update() reads as subsections[1] and subsections[2].
    layout_require_entries(1, ENTRY);
    layout_require_entries(2, ENTRY);
    response_filters_set({.header = header_response_filter});
}

namespace {

// With `patterns` false (the add list) name and value stay literal text and no Regex is compiled;
// `context` prefixes any compile message with section, list and entry.
Header header_build(const Item &item, const std::string &context, bool patterns) {
    const FieldVector &f = item.fields;
    Header header{};
    entry_head_read(header, f);
    header.name = f[4].text;
    header.value = f[5].text;
    header.directions = f[6].value;
    if (patterns) {
        header.name_pattern = condition_compile(header.name, context + ", field header");
        header.value_pattern = condition_compile(header.value, context + ", field value");
    }
    return header;
}

// The index is zero-based and counts every item of the subsection.
std::string entry_context(const Subsection &sub, int index) {
    return "section header-filtering, " + sub.name + " entry " + std::to_string(index);
}

std::vector<Header> pattern_list_build(const Subsection &sub) {
    std::vector<Header> list;
    int index = 0;
    for (const Item &item : sub.items)
        list.push_back(header_build(item, entry_context(sub, index++), true));
    return list;
}

std::vector<Header> add_list_build(const Subsection &sub) {
    std::vector<Header> list;
    int index = 0;
    for (const Item &item : sub.items) {
        // The index advances before an entry can be dropped, so logged numbers still match
        // positions in the configuration.
        std::string context = entry_context(sub, index++);
        Header header = header_build(item, context, false);
        // An entry that adds nothing (an empty name or value) is harmless as it stands.
        if (!header.name.empty() && !header.value.empty() &&
            !header_line_writable(header.name, header.value)) {
            putlog(LOG_ERROR,
                   "%s (%s): not used: the header name must be a token and the value must not "
                   "hold CR, LF or NUL",
                   context.c_str(), header.comment.c_str());
            continue;
        }
        list.push_back(std::move(header));
    }
    return list;
}

} // namespace

void HeaderSection::update() {
    auto rules = std::make_shared<HeaderRules>();
    rules->enabled = globals[0].value != 0;
    // The mode goes unchanged into twolist_decide as remove_by_default.
    rules->remove_by_default = globals[1].value != 0;
    rules->keep = pattern_list_build(subsections[0]);
    rules->remove = pattern_list_build(subsections[1]);
    rules->add = add_list_build(subsections[2]);
    // Stored ahead of the swap and read without the lock; filter() rechecks rules->enabled on its
    // copy.
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    rules_ = std::move(rules);
}

std::shared_ptr<const HeaderRules> HeaderSection::rules_get() {
    return atomic_read(&rules_);
}

// ---- the decision --------------------------------------------------------------------------------

bool header_line_writable(std::string_view name, std::string_view value) {
    if (!header_token(name))
        return false;
    // Any other byte, including none at all, is allowed here; add_list_build and
    // header_lines_filter screen empty values themselves.
    for (char ch : value)
        if (ch == '\r' || ch == '\n' || ch == '\0')
            return false;
    return true;
}

namespace {

bool applies(const Header &entry, const HeaderSubject &subject) {
    // The entry's direction bits are ANDed with the subject's single direction, so an entry with
    // no bits never applies; profiles are then checked by entry_applies.
    return (entry.directions & subject.direction) &&
           entry_applies(entry, *subject.ldap_profiles, *subject.profiles);
}

// Credentials and session cookies do not belong in the native log, which more people read than
// the traffic itself.
const char *shown_value(std::string_view name, const std::string &value) {
    // The returned pointer is valid only while `value` lives; both callers hand it straight to
    // putlog.
    return header_value_secret(name) ? "[redacted]" : value.c_str();
}

const char *side(int direction) {
    return direction == HEADER_FILTER_REQUEST ? "client" : "server";
}

} // namespace

bool header_line_kept(const HeaderRules &rules, const HeaderSubject &subject, std::string_view name,
                      std::string_view value) {
    return twolist_decide(rules.keep, rules.remove, rules.remove_by_default,
                          [&](const Header &entry) {
                              // A null pattern is no condition, so an applying entry with empty
                              // name and value texts matches every line.
                              return applies(entry, subject) &&
                                     (!entry.name_pattern || entry.name_pattern->matches(name)) &&
                                     (!entry.value_pattern || entry.value_pattern->matches(value));
                          })
        .allowed;
}

std::vector<HTTP_HEADER> header_lines_filter(const HeaderRules &rules, const HeaderSubject &subject,
                                             const std::vector<HTTP_HEADER> &in) {
    std::vector<HTTP_HEADER> out;
    // Worst case: every line kept plus every add entry.
    out.reserve(in.size() + rules.add.size());
    for (const HTTP_HEADER &line : in) {
        if (header_line_kept(rules, subject, line.name, line.value)) {
            out.push_back(line);
            continue;
        }
        putlog(LOG_HEADER, "removed: from %s: %s: %s", side(subject.direction), line.name.c_str(),
               shown_value(line.name, line.value));
    }
    for (const Header &entry : rules.add) {
        if (!applies(entry, subject) || entry.name.empty() || entry.value.empty())
            continue;
        // Added lines are marked verbatim, so the serialiser writes them as they stand.
        out.push_back({true, entry.name, entry.value});
        putlog(LOG_HEADER, "added: to %s: %s: %s", side(subject.direction), entry.name.c_str(),
               shown_value(entry.name, entry.value));
    }
    return out;
}

void HeaderSection::filter(CONNECTION_T *c, int direction) {
    HEADER *h = direction == HEADER_FILTER_REQUEST ? c->request : c->response;
    // The cheap tests come first; when the filter is off, the atomic load spares the read lock.
    if (!h || (c->bypass & BYPASS_HEADER) || !enabled_.load(std::memory_order_relaxed))
        return;
    std::shared_ptr<const HeaderRules> rules = rules_get();
    if (!rules->enabled)
        return;
    std::vector<HTTP_HEADER> lines =
        header_lines_filter(*rules, {&c->ldap_profiles, &c->profiles, direction}, h->headers);
    h->flags |= HEADER_FILTERED;
    // Lines are appended, not assigned, so a second call for the same header would add them again.
    h->filtered_headers.insert(h->filtered_headers.end(), std::make_move_iterator(lines.begin()),
                               std::make_move_iterator(lines.end()));
}
