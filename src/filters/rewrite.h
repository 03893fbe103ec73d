// The rewrite filter ("rewrite"): search-and-replace rules over the four texts of a transaction -
// the request header, the response header, the response body and the request body - selected by
// profiles and by the response's MIME type.
#pragma once

#include "config/regexp.h"
#include "config/section.h"
#include "filters/regsub.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// The texts a rule applies to (its applyto bits).
enum : int {
    REWRITE_REQUEST_HEADER = 1,
    REWRITE_RESPONSE_HEADER = 2,
    REWRITE_BODY = 4,
    REWRITE_POST_BODY = 8,
};

// One rule, typed once by update().
struct Rewrite {
    int index = 0; // position in the section, for log lines
    bool enabled = false;
    std::string comment;
    StringList profiles;
    std::string mime;                          // pattern text over the response's Content-Type
    std::shared_ptr<const Regex> mime_pattern; // null: no condition
    std::string pattern;
    regex_sub_t search; // null when empty or not compiled: the rule does nothing
    std::string replacement;
    std::shared_ptr<const SubReplacement> sub;
    int applyto = 0; // REWRITE_* bits
};

// The rules one update() publishes; never changed once published.
struct RewriteRules {
    bool enabled = false;
    std::vector<Rewrite> entries;
};

class RewriteSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration and registers the five processors.
    RewriteSection();
    // Rebuilds the rules, compiling their patterns and parsing their replacements (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const RewriteRules> rules_get();

    // Whether some rule with a search pattern applies to `bit` for this request (the filter on and
    // not bypassed).
    bool check_match(CONNECTION_T *connection, int bit);
    // Applies every rule for `bit` to the buffer in order, each on the result of the ones before.
    // True when some applicable rule with a search pattern was found.
    bool rewrite_do(CONNECTION_T *connection, Filebuf *buffer, int bit);

private:
    std::shared_ptr<const RewriteRules> rules_; // replaced by update(), copied under the read lock
    // The rules' enabled switch, readable without the lock: a filter that is off (as shipped) costs a
    // request one load.
    std::atomic<bool> enabled_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern RewriteSection *rewrite_section;

// The processors: request header (reqheader), response header (respheader), response body
// (respmod), request body when not empty (reqmod) - each returns 0 - and whether the response body
// is wanted whole (buffcheck: 1 when a body rule applies).
int rewrite_reqheader(CONNECTION_T *connection, Filebuf *buffer);
int rewrite_respheader(CONNECTION_T *connection, Filebuf *buffer);
int rewrite_respmod(CONNECTION_T *connection, Filebuf *buffer);
int rewrite_reqmod(CONNECTION_T *connection, Filebuf *buffer);
int rewrite_buffcheck(CONNECTION_T *connection, Filebuf *buffer);
