// The cookie filter ("cookies-filtering"): decides, line by line, whether a Cookie line of a request
// on its way to the server ("outgoing") or a Set-Cookie line of a response on its way to the client
// ("incoming") may pass. An allow list and a deny list of entries, selected by profiles and by
// direction, and for incoming cookies by the cookie's domain, path and expiry, decide together; the
// mode says which list is consulted first.
//
// The header serialiser asks the filter through the process-wide hook of http/header.h, which this
// section's constructor installs. An allowed line leaves exactly as it was received: rebuilding it
// would drop Secure, HttpOnly and whatever attributes the parser does not model. CookieHeader::Build
// serves the "cookies" page only.
#pragma once

#include "config/regexp.h"
#include "config/section.h"
#include "config/values.h"
#include "filters/twolist.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CONNECTION_T;

// ---- one cookie header value ---------------------------------------------------------------------

// A Cookie or Set-Cookie value taken apart. Attributes are recognised without regard to letter case;
// a piece without "=" or with an empty value (Secure, HttpOnly) is not kept.
struct CookieHeader {
    bool expires_set = false; // `expires` holds a date
    int version = 0;          // the "version" attribute, 0 when absent
    std::vector<std::pair<std::string, std::string>> pairs; // name=value pairs in order
    std::string domain; // as sent, a leading "." included
    std::string path;
    std::tm expires{}; // in GMT; the weekday is the date's own, whatever name the text gave

    CookieHeader() = default;
    // Parse(text, now).
    explicit CookieHeader(std::string_view text, std::time_t now = std::time(nullptr));

    // Replaces the members with what `text` holds. The expiry is read from a valid Max-Age (now plus
    // its seconds; zero or less: the epoch), which wins over Expires wherever each stands, else from
    // Expires in one of the forms "Tue, 01-Mar-2005 10:00:00 GMT", "Tue, 01-Mar-05 10:00:00 GMT"
    // (00 to 68: the 2000s, 69 to 99: the 1900s) and "Tue, 01 Mar 2005 10:00:00 GMT", read in GMT
    // whatever the process's locale and time zone. An Expires (or Max-Age) that cannot be read is
    // logged as a warning and kept as an ordinary pair. Debug lines show names and value lengths,
    // never values.
    void Parse(std::string_view text, std::time_t now);
    // The normalised value: the pairs joined by "; ", then "domain=", "path=", "expires=" (first form
    // above) and "version=" for those that are set. Empty for a cookie without pairs.
    std::string Build() const;
};

// The expiry form Build writes, always in English and GMT.
std::string cookie_date(const std::tm &gmt);

// ---- the rules -----------------------------------------------------------------------------------

// CookieEntry::applyto
enum : int {
    COOKIE_APPLY_INCOMING = 0, // Set-Cookie only
    COOKIE_APPLY_OUTGOING = 1, // Cookie only
    COOKIE_APPLY_BOTH = 2,
};

// One entry of the allow or the deny list, typed once by update().
struct CookieEntry {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    bool timed = false;    // some time pair is active
    bool timemode = false; // true: each component its own window; false: one stretch from start to end
    tm_partial start, end; // the active pairs' bounds (years since 1900)
    std::string domain, path; // pattern texts
    // Null when the text is empty or did not compile: no condition.
    std::shared_ptr<const Regex> domain_pattern;
    std::shared_ptr<const Regex> path_pattern;
    int applyto = COOKIE_APPLY_BOTH;
};

using CookieRules = TwoListRules<CookieEntry>;

// Whom a cookie is judged for. Views; valid while the connection is.
struct CookieSubject {
    const StringList *ldap_profiles;
    const StringList *profiles;
    bool bypass; // the request's URL commands switched the filter off
};

CookieSubject cookie_subject(const CONNECTION_T *connection);

// True when `cookie` may pass in that direction: the filter is off or bypassed, or the two lists
// allow it. The time, domain and path conditions test incoming cookies only; a cookie without an
// expiry meets only entries without an active time pair.
bool cookie_check(const CookieRules &rules, bool outgoing, const CookieSubject &subject,
                  const CookieHeader &cookie);

// The HTML page of the "cookies" URL command: the request's Cookie and Cookie2 lines ("Sent
// cookie") and the response's Set-Cookie and Set-Cookie2 lines ("Received cookie"), each a table of
// its pairs, the received ones with their expiry, domain and path first. Every text is HTML-escaped.
std::string cookie_show_page(const CONNECTION_T *connection, std::time_t now);

class CookieSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration (the allow list, then the deny list, both of ENTRY's fields; the six
    // time pairs must be optional) and installs the serialiser's cookie hook and the "cookies" page.
    CookieSection();
    // Rebuilds both lists, compiling their patterns (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const CookieRules> rules_get();
    // The rules a header's cookie lines are judged by, or null when every line may pass (the filter
    // is off: one load, no lock).
    std::shared_ptr<const CookieRules> rules_if_enabled();
    // cookie_check against the current rules.
    bool check(bool outgoing, const CONNECTION_T *connection, const CookieHeader &cookie);

private:
    std::shared_ptr<const CookieRules> rules_; // replaced by update(), copied under the read lock
    std::atomic<bool> enabled_{false};
};

// Answers the "cookies" URL command with cookie_show_page (status 200) and closes the client
// connection after it. Returns 1.
int interface_cookies_show(CONNECTION_T *connection);

// The one instance, created at start-up in the fixed order of the sections; null before.
extern CookieSection *cookie_section;
