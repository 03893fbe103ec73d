// The MIME filter ("mime-filtering"): once the response header has arrived and before any of the
// body is passed on, an allow list and a deny list of entries (patterns over the request's host
// and path and the response's Content-Type, selected by profiles) decide whether the response may
// be delivered. The mode says which list is consulted first. A blocked response is replaced by a
// block page; its body is never read.
//
// The type conditions see the Content-Type value as the origin sent it, parameters included
// ("text/html; charset=utf-8"), so a pattern anchored at both ends must allow for them.
#pragma once

#include "config/regexp.h"
#include "config/section.h"
#include "filters/twolist.h"
#include "filters/urlfilter.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// One entry of the allow or the deny list, typed once by update().
struct Mime {
    int item_id = -1; // the entry it was built from; -1 for the global policy
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string host; // pattern texts
    std::string file;
    std::string mime;
    std::string templ; // template sent when this entry blocks; empty: the section's
    // Null when the text is empty or did not compile: no condition.
    std::shared_ptr<const Regex> host_pattern;
    std::shared_ptr<const Regex> file_pattern;
    std::shared_ptr<const Regex> mime_pattern;
    std::vector<FilterShown> shown; // every field, for the "mime" URL command's page
};

using MimeRules = TwoListRules<Mime>;

// What the filter tests about one response. Views into the connection; valid while it is.
struct MimeSubject {
    const StringList *ldap_profiles;
    const StringList *profiles;
    bool has_host;         // the request names a host
    std::string_view host; // trailing dots removed (profile_host)
    std::string_view file;
    const char *type; // the response's Content-Type as received; null when it has none
    bool bypass;      // the request's URL commands switched this filter off
};

// The response of `connection` (and its request) as the filter sees it.
MimeSubject mime_subject(const CONNECTION_T *connection);

// The entry that blocks the response, or null when it may pass: a deny entry, or
// &rules.global_policy when the allow list is consulted first and no entry of it matches. An entry
// with a type pattern never matches a response without a Content-Type. Points into `rules`.
const Mime *mime_check(const MimeRules &rules, const MimeSubject &subject);

// The HTML page of the "mime" URL command: the response's type, then the entry that blocks it as
// the section editor shows it, "Global Policy", or "None" when it may pass. Text is HTML-escaped
// and wrapped after `linelength` bytes without a blank (0: never).
std::string mime_show_page(const MimeSubject &subject, const MimeRules &rules, const Mime *decided,
                           int linelength);

class MimeSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration (the allow list, then the deny list, both of ENTRY's fields).
    MimeSection();
    // Rebuilds both lists, compiling their patterns (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const MimeRules> rules_get();

    // The entry that blocks the connection's response (mime_check), or null when it may pass. The
    // pointer keeps the rules it belongs to alive. Takes the read lock once.
    std::shared_ptr<const Mime> check(const CONNECTION_T *connection);
    // Returns 1 when the response may pass. Otherwise sends the block page through the template
    // section (twolist_template, status 200 unless the page has its own), sets the template
    // variables FILTER, MIME and REASON, marks the access-log record (filter "mime-filter", reason
    // the type or "(none)", TCP_DENIED, DIRECT, peer "korvane", status 403) without writing it, and
    // returns 0. Sends without the lock.
    int check_and_block(CONNECTION_T *connection);
    // Answers the "mime" URL command: sends mime_show_page for the response (status 200) and closes
    // the client connection after it. Returns 1 (answered).
    int check_show(CONNECTION_T *connection);

private:
    std::shared_ptr<const MimeRules> rules_; // replaced by update(), copied under the read lock
    // The rules' enabled switch, readable without the lock: a filter that is off (as shipped) costs a
    // request one load.
    std::atomic<bool> enabled_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern MimeSection *mime_section;
