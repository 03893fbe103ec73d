// Redirects ("redirect"): rules that rewrite URLs by pattern. A request can be answered with a 302
// to the rewritten URL or silently re-targeted (scheme, host, port, path) before it is fetched; the
// Location of a 301 or 302 response can be rewritten. The first rule that matches wins.
//
// A new URL never carries what could split a message or lead off-site by accident: control bytes,
// blanks and DEL are percent-encoded, a path keeps exactly one leading "/" and no backslash, and a
// URL whose authority is not a plain host name (with an optional port) is not used.
#pragma once

#include "config/regexp.h"
#include "config/section.h"
#include "filters/literals.h"
#include "filters/regsub.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// urlcoding bits.
enum : int {
    REDIRECT_ENCODE_PATH = 1,   // URL-encode the new URL's path
    REDIRECT_MATCH_DECODED = 2, // match the pattern against the URL-decoded subject
    REDIRECT_DECODE_PATH = 4,   // URL-decode the new URL's path (encoding wins when both are set)
};

// applyto values.
enum : int {
    REDIRECT_RESPONSES = 0, // Location headers of 301 and 302 responses
    REDIRECT_REQUESTS = 1,
    REDIRECT_BOTH = 2,
};

// One rule, typed once by update().
struct Redirect {
    int index = 0; // position in the section, for log lines
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string pattern;
    std::string replacement;
    int port = -1;         // the re-targeted request's port; -1 keeps it
    bool redirect = false; // a request: answered with a 302 (true) or re-targeted in place
    int urlcoding = 0;     // REDIRECT_* bits
    int applyto = REDIRECT_BOTH;
    regex_sub_t search; // null when empty or not compiled: the rule is never tried
    std::shared_ptr<const SubReplacement> sub;
    bool prefiltered = false; // tried only when one of its literals occurs in the URL (`literals`)
};

// The rules one update() publishes; never changed once published.
struct RedirectRules {
    bool enabled = false;
    bool uses_variables = false; // some replacement names a template variable
    std::vector<Redirect> entries;
    LiteralSet literals; // the prefiltered rules' literals, grouped by entry index
};

// The first rule that applies to the subject (a request's URL, or a response's Location) and
// matches it, with the new URL it makes (recoded and made safe, not yet checked for use).
struct RedirectMatch {
    const Redirect *entry;
    std::string url;
};
std::optional<RedirectMatch> redirect_find(const RedirectRules &rules, const StringList &ldap_profiles,
                                           const StringList &profiles, bool response, std::string_view subject,
                                           const std::map<std::string, std::string> &variables);

// The path of a new URL recoded by the rule's bits: the text after the path's "/" (the first "/"
// after "://", else the first "/") URL-encoded (bit 1) or URL-decoded (bit 4 without bit 1).
std::string redirect_path_recode(std::string url, int urlcoding);
// Makes a new URL safe to send: bytes below 0x21, DEL and bytes beyond ASCII percent-encoded in
// upper-case hex (the spelling of a request path), backslashes encoded, and a path keeps exactly
// one leading "/".
std::string redirect_url_safe(std::string url);
// Whether a new URL may be used: its authority (after "://", or from the start of a URL that does
// not begin with "/", up to the path) is a host name of letters, digits, "-", "." and "_",
// optionally with ":" and a port from 1 to 65535, and carries no user information. A path is.
bool redirect_url_usable(std::string_view url);

class RedirectSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration and installs the fetch's Location hook.
    RedirectSection();
    // Rebuilds the rules, compiling their patterns and parsing their replacements (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const RedirectRules> rules_get();

    // `response` 0: the request is answered with a 302 (returns 1: the request ends) or re-targeted
    // in place (the request line and Host follow it); a new URL that may not be used answers the
    // "badrequest" page with 400 (returns 1). `response` 1: the response's Location is rewritten
    // (a new URL that may not be used leaves it). Returns 0 otherwise; `*retargeted` (when given)
    // is set when the request was re-targeted.
    int redirect_do(CONNECTION_T *connection, int response, bool *retargeted = nullptr);

private:
    std::shared_ptr<const RedirectRules> rules_; // replaced by update(), copied under the read lock
    // The rules' enabled switch, readable without the lock: a section that is off (as shipped)
    // costs a request one load.
    std::atomic<bool> enabled_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern RedirectSection *redirect_section;
