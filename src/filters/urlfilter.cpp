/*
 * Implements the URL filter: allow and deny entries matched on profiles, host and path patterns
 * and the target's IPv4 address, a per-request decision, and the pages that block a request or
 * show which entry decided it. update() builds a whole new rule set with filter_build and replaces
 * rules_; each check takes one snapshot through rules_get() and keeps it for the whole request, so
 * a concurrent update never changes rules mid-decision. filter_reqcheck leads to check_and_block,
 * which runs filter_request, then filter_check (twolist_decide over filter_matches), then block. A
 * DNS lookup happens at most once per check, and only when an entry with an address list gets that
 * far.
 */
#include "filters/urlfilter.h"

#include "config/profilematch.h"
#include "filters/twolist.h"
#include "http/header.h"
#include "http/url.h"
#include "net/dns.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "pipeline/registry.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/assert.h"
#include "runtime/log.h"
#include "runtime/misc.h"

#include <arpa/inet.h>
#include <optional>

// Module name passed to fatal_assertion.
static constexpr const char kModule[] = "src/urlfilter";

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout FilterSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "mode", FIELD_BOOL},
    {2, "template", FIELD_STRING},
};

// filter_build reads the fields by these positions (f[4] host through f[7] template), so the
// indices here and there must agree.
const FieldLayout FilterSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING},  {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST}, {4, "host", FIELD_STRING},     {5, "file", FIELD_STRING},
    {6, "ip", FIELD_IP_RANGE_LIST},     {7, "template", FIELD_STRING},
};

std::span<const FieldLayout> FilterSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> FilterSection::entry_layout() {
    return ENTRY;
}

FilterSection *filter_section = nullptr;

// rules_ starts as an empty rule set, so rules_get() has something to return before the first
// update().
FilterSection::FilterSection()
    : Section("url-filtering", LOCK_RW), rules_(std::make_shared<const FilterRules>()) {
    layout_require(GLOBALS, ENTRY);
    // The deny list is read with the allow list's layout, so both must be declared with it.
    if (subsections.size() != 2 || subsections[1].templ.size() != subsections[0].templ.size()) {
        putlog(LOG_ERROR, "section.xml, section url-filtering: the allow list and then the deny list must be "
                          "declared, with the same fields");
        fatal_assertion(kModule, __LINE__, "FilterSection");
    }
    processors.Add(filter_reqcheck, processor_kind::reqcheck);
}

namespace {

// `context` only prefixes the messages of condition_compile. A null pattern is how filter_matches
// reads "no condition" for host or file.
Filter filter_build(const Item &item, const std::string &context) {
    const FieldVector &f = item.fields;
    Filter filter{};
    filter.item_id = item.id_get();
    entry_head_read(filter, f);
    filter.host = f[4].text;
    filter.file = f[5].text;
    filter.ips = f[6].ips;
    filter.templ = f[7].text;
    filter.host_pattern = condition_compile(filter.host, context + ", field host");
    // Request paths arrive with bytes beyond ASCII percent-encoded: an entry written with raw ones
    // is matched as they will ask.
    filter.file_pattern = condition_compile(url_pattern_canonical(filter.file), context + ", field file");
    filter.shown = filter_shown(f);
    return filter;
}

} // namespace

// The old rules stay alive as long as any check still holds them, because the whole shared_ptr is
// replaced rather than the rules being edited.
void FilterSection::update() {
    rules_ = twolist_rules_build<Filter>(*this, filter_build);
}

std::shared_ptr<const FilterRules> FilterSection::rules_get() {
    return atomic_read(&rules_);
}

// ---- the decision --------------------------------------------------------------------------------

FilterRequest filter_request(const CONNECTION_T *c) {
    const HEADER *r = c->request;
    // With no parsed request the host is absent and the path empty, so an entry with a host
    // pattern cannot match it.
    FilterRequest request{&c->ldap_profiles, &c->profiles, false, {}, {}, false, false};
    if (r) {
        request.has_host = r->host != nullptr;
        request.host = profile_host(r->host);
        // A missing path is tested as "" against file patterns.
        request.file = r->file ? r->file : "";
    }
    request.bypass = (c->bypass & BYPASS_URLFILTER) != 0;
    request.offline = (c->flags & CONN_OFFLINE) != 0;
    return request;
}

// Only the first address of the answer is used, formatted as IPv4 dotted text. A failed lookup
// gives "", which address_parse then cannot read.
std::string filter_resolve(const std::string &host) {
    HOSTENT *answer = net_dns(host.c_str());
    if (!answer)
        return {};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, answer->addr, text, sizeof text);
    hostent_free(answer);
    return text;
}

namespace {

// The request's address, looked up on first use and then shared by every entry of one check.
class FilterAddress {
public:
    FilterAddress(const FilterRequest &request, FilterResolver resolve)
        : request_(request), resolve_(resolve) {}

    // Dotted text; empty when the host does not resolve (or there is none).
    const std::string &get() {
        // looked_up_ is set before resolving, so a failed lookup is not repeated for the next
        // entry of the same check.
        if (!looked_up_) {
            looked_up_ = true;
            if (request_.has_host && !request_.host.empty())
                address_ = resolve_(std::string(request_.host));
        }
        return address_;
    }

private:
    // Held by reference: a FilterAddress lives only inside filter_check, while its request does.
    const FilterRequest &request_;
    FilterResolver resolve_;
    bool looked_up_ = false;
    std::string address_;
};

bool filter_matches(const Filter &f, const FilterRequest &r, FilterAddress &address) {
    if (!entry_applies(f, *r.ldap_profiles, *r.profiles))
        return false;
    if (f.host_pattern && !(r.has_host && f.host_pattern->matches(r.host)))
        return false;
    if (f.file_pattern && !f.file_pattern->matches(r.file))
        return false;
    if (f.ips.empty() || r.offline)
        return true;
    // A host that does not resolve cannot be fetched either; the entry then decides as if its
    // address list held, which errs towards blocking.
    std::optional<std::uint32_t> ip = address_parse(address.get());
    return !ip || f.ips.has(*ip);
}

} // namespace

// A null result lets the request through. A non-null result points into `rules`, either at the
// deny entry or at global_policy under deny-by-default, and stays valid only while that snapshot
// is held.
const Filter *filter_check(const FilterRules &rules, const FilterRequest &request, FilterResolver resolve) {
    if (!rules.enabled || request.bypass)
        return nullptr;
    FilterAddress address(request, resolve);
    TwoListVerdict<Filter> verdict =
        twolist_decide(rules.allow, rules.deny, rules.deny_by_default,
                       [&](const Filter &f) { return filter_matches(f, request, address); });
    if (verdict.allowed)
        return nullptr;
    return verdict.entry ? verdict.entry : &rules.global_policy;
}

// ---- the pages -----------------------------------------------------------------------------------

std::vector<FilterShown> filter_shown(const FieldVector &fields) {
    // The editor shows the enabled fields that are switched on (optional ones) or hold a value
    // (the others).
    std::vector<FilterShown> shown;
    // A field shows when it is enabled and either is optional and switched on, or is not optional
    // and has non-empty text.
    for (const Field &field : fields)
        if (field.enabled && (field.optional ? field.active : !field.text.empty()))
            shown.push_back({field.comment, field.text});
    return shown;
}

// Global policy takes priority over a missing entry. Otherwise rows alternate between listeven and
// listodd, starting with listeven.
std::string filter_verdict_rows(const std::vector<FilterShown> *decided, bool global_policy, int linelength) {
    if (global_policy)
        return "<tr><td>Global Policy</td></tr>\n";
    if (!decided)
        return "<tr><td>None</td></tr>\n";
    std::string rows = "<tr class=\"listhead\"><td>Option</td><td>Value</td></tr>\n";
    bool even = true;
    for (const FilterShown &field : *decided) {
        rows += even ? "<tr class=\"listeven\"><td width=\"20%\">" : "<tr class=\"listodd\"><td width=\"20%\">";
        rows += string_to_html_lines(field.label, linelength) + "</td><td>" +
                string_to_html_lines(field.value, linelength) + "</td></tr>\n";
        even = !even;
    }
    return rows;
}

// The title is inserted unescaped, so callers escape what they put in it, as filter_show_page does
// with host and file.
std::string filter_match_page(const std::string &title, const std::string &rows) {
    std::string page;
    for (const char *part : {"htmlheader", "interface.css"})
        page += page_text(part);
    page += "<title>" + title + "</title>\n</head>\n<body>\n<table class=\"smalldialog\">\n" +
            "<tr class=\"listhead\"><td colspan=\"2\">" + title + "</td></tr>\n" + rows +
            "</table>\n</body></html>\n";
    return page;
}


std::string filter_show_page(std::string_view host, std::string_view file, const FilterRules &rules,
                             const Filter *decided, int linelength) {
    std::string title = "URL filter match for " + string_to_html(host) + string_to_html(file);
    // Identity, not content, tells the global policy apart from an entry.
    bool global_policy = decided == &rules.global_policy;
    return filter_match_page(title, filter_verdict_rows(decided && !global_policy ? &decided->shown : nullptr,
                                                        global_policy, linelength));
}

// ---- the processors ------------------------------------------------------------------------------

namespace {

// The answer uses the entry's template, falling back through twolist_template, and the record is
// tagged with the filter name "url-filter".
void block(CONNECTION_T *c, const FilterRules &rules, const Filter &decided) {
    const HEADER *r = c->request;
    const char *host = r && r->host ? r->host : "";
    const char *file = r && r->file ? r->file : "";
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->client_ip.c_str(), host, file);
    answer_block(c, {twolist_template(rules, decided).c_str(), "The page is blocked.", "URL Filter", nullptr,
                     "url-filter", "-"});
}

} // namespace

// Returns 1 when the request was answered with a block page, 0 when it may go on.
int FilterSection::check_and_block(CONNECTION_T *c) {
    std::shared_ptr<const FilterRules> rules = rules_get();
    const Filter *decided = filter_check(*rules, filter_request(c), filter_resolve);
    if (!decided)
        return 0;
    block(c, *rules, *decided);
    return 1;
}

// Always answers, blocked or not, with a page naming the deciding entry. The title uses the raw
// request host, not the one profile_host gave the decision.
int FilterSection::check_show(CONNECTION_T *c) {
    std::shared_ptr<const FilterRules> rules = rules_get();
    FilterRequest request = filter_request(c);
    const Filter *decided = filter_check(*rules, request, filter_resolve);
    const char *host = c->request && c->request->host ? c->request->host : "";
    int linelength = general_section ? general_section->linelength_get() : 0;
    answer_html(c, 200, filter_show_page(host, request.file, *rules, decided, linelength));
    return 1;
}

// Returns 0 before the section exists, so early requests pass unchecked.
int filter_reqcheck(CONNECTION_T *c, Filebuf *) {
    // Requests for the web interface will be exempt here once it exists.
    return filter_section ? filter_section->check_and_block(c) : 0;
}
