// The URL filter ("url-filtering"): before anything is fetched, an allow list and a deny list of
// entries (host and file patterns, address ranges, selected by profiles) decide whether a request
// may go on. The mode says which list is consulted first, and so what happens to a request that
// matches neither.
#pragma once

#include "config/regexp.h"
#include "config/section.h"
#include "filters/twolist.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// One field of an entry as the editor shows it: its label and its value text.
struct FilterShown {
    std::string label;
    std::string value;
};

// One entry of the allow or the deny list, typed once by update().
struct Filter {
    int item_id = -1; // the entry it was built from; -1 for the global policy
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string host; // pattern texts
    std::string file;
    IpRangeList ips;                           // empty: no address condition
    std::string templ;                         // template sent when this entry blocks; empty: the section's
    std::shared_ptr<const Regex> host_pattern; // null when empty or not compiled: no condition
    std::shared_ptr<const Regex> file_pattern;
    std::vector<FilterShown> shown; // every field, for the "filter" URL command's page
};

using FilterRules = TwoListRules<Filter>;

// What the filter tests about one request. Views into the connection; valid while it is.
struct FilterRequest {
    const StringList *ldap_profiles;
    const StringList *profiles;
    bool has_host;         // the request names a host
    std::string_view host; // trailing dots removed (profile_host)
    std::string_view file;
    bool bypass;  // the request's URL commands switched this filter off
    bool offline; // the request is served from the cache only: no address is looked up
};

// The request of `connection` as the filter sees it.
FilterRequest filter_request(const CONNECTION_T *connection);

// Resolves a host name to its first IPv4 address as dotted text; empty when it does not resolve.
using FilterResolver = std::string (*)(const std::string &host);
// The resolver of the request path (net_dns, cached).
std::string filter_resolve(const std::string &host);

// The entry that blocks the request, or null when it may go on: a deny entry, or
// &rules.global_policy when the allow list is consulted first and no entry of it matches.
// `resolve` is asked at most once, and only when an entry reaches its address condition. The
// result points into `rules`.
const Filter *filter_check(const FilterRules &rules, const FilterRequest &request, FilterResolver resolve);

// ---- the diagnostic pages, shared by the filters whose URL commands show what decides ----------

// The fields of an entry the section editor shows: the enabled ones that are switched on
// (optional fields) or hold a value (the others).
std::vector<FilterShown> filter_shown(const FieldVector &fields);
// The table rows of a verdict: "Global Policy" when the global policy decided, else "None" when
// `decided` is null, else the deciding entry's fields. Text is HTML-escaped and wrapped after
// `linelength` bytes without a blank (0: never).
std::string filter_verdict_rows(const std::vector<FilterShown> *decided, bool global_policy, int linelength);
// A whole HTML page in the interface's style: one table headed by `title` over `rows`, both HTML.
std::string filter_match_page(const std::string &title, const std::string &rows);

// The HTML page of the "filter" URL command for a request of host and file: the entry that
// blocks it as the section editor shows it, "Global Policy", or "None" when the request may go on.
// Text is HTML-escaped and wrapped after `linelength` bytes without a blank (0: never).
std::string filter_show_page(std::string_view host, std::string_view file, const FilterRules &rules,
                             const Filter *decided, int linelength);

class FilterSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration (the allow list, then the deny list, both of ENTRY's fields) and
    // registers filter_reqcheck.
    FilterSection();
    // Rebuilds both lists, compiling their patterns (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const FilterRules> rules_get();

    // Checks the request (filter_check); when an entry blocks it, sends the block page through
    // template_section (filter_template_name, status 200 unless the page has its own), marks the
    // access-log record (filter "url-filter", reason "-", TCP_DENIED, DIRECT, peer "korvane",
    // status 403) without writing it, and returns 1. Returns 0 when the request may go on.
    // Takes the read lock once; resolves and sends without it.
    int check_and_block(CONNECTION_T *connection);
    // Answers the "filter" URL command: sends filter_show_page for the request (status 200) and
    // closes the client connection after it. Returns 1 (answered).
    int check_show(CONNECTION_T *connection);

private:
    std::shared_ptr<const FilterRules> rules_; // replaced by update(), copied under the read lock
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern FilterSection *filter_section;

// The request check processor (processor_kind::reqcheck): FilterSection::check_and_block through
// filter_section. Returns 1 when it blocked the request, else 0.
int filter_reqcheck(CONNECTION_T *connection, Filebuf *body);
