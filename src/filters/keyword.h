// The keyword filter ("keywords-filtering"): a response body is scored against weighted patterns,
// each entry adding its score once when its pattern occurs, and blocked when the total reaches the
// threshold. Entries are selected by profiles and by the response's Content-Type.
#pragma once

#include "config/regexp.h"
#include "config/section.h"
#include "filters/literals.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// One entry, typed once by update().
struct Keyword {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string mime;    // pattern text over the response's Content-Type; empty: any
    std::string keyword; // pattern text searched in the body; empty: scores without looking
    int score = 0;
    std::shared_ptr<const Regex> mime_pattern;    // null: no condition
    std::shared_ptr<const Regex> keyword_pattern; // null: none (empty, or it did not compile)
    bool prefiltered = false; // its pattern runs only when one of its literals occurs (`literals`)
};

// The rules one update() publishes; never changed once published.
struct KeywordRules {
    bool enabled = false;
    int threshold = 0;
    std::string templ; // empty: "blocked"
    std::vector<Keyword> entries;
    LiteralSet literals; // the prefiltered entries' literals, grouped by entry index
};

// What the filter sees of one response. Views into the connection; valid while it is.
struct KeywordRequest {
    const StringList *ldap_profiles;
    const StringList *profiles;
    std::string_view content_type; // as received, parameters included; empty when there is none
    bool bypass;
};

// The total score of a body (null: no body) under `rules`. An entry whose pattern was not tested
// (no body) adds nothing; one that applies adds its score once however often its pattern occurs.
// The body is searched up to its first zero byte; a pattern that hits its limit counts as no match.
int keyword_score(const KeywordRules &rules, const KeywordRequest &request, std::string_view body, bool has_body);

class KeywordSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration and registers keyword_buffcheck, keyword_respcheck and the score hook.
    KeywordSection();
    // Rebuilds the entries, compiling their patterns (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const KeywordRules> rules_get();

    // Whether the body must be held: the filter is on, not bypassed, and an applicable entry has a
    // keyword pattern.
    bool check_match(CONNECTION_T *connection);
    // The score of the body for this request.
    int check(CONNECTION_T *connection, Filebuf *body);
    // Scores the body and, at or above the threshold (a total of 0 never blocks), sends the block
    // page and marks the record (filter "keyword-filter", the total as reason, TCP_DENIED, 403)
    // without writing it. 1 when blocked. THRESHOLD and SCORE are set for pages either way.
    int check_and_block(CONNECTION_T *connection, Filebuf *body);

private:
    std::shared_ptr<const KeywordRules> rules_; // replaced by update(), copied under the read lock
    // The rules' enabled switch, readable without the lock: a filter that is off (as shipped) costs a
    // request one load.
    std::atomic<bool> enabled_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern KeywordSection *keyword_section;

// The score page of the URL command "score": the total of the body for host and file.
std::string keyword_score_page(std::string_view host, std::string_view file, int score);

// buffcheck processor: 1 when the body must be held for scoring (or for the "score" page).
int keyword_buffcheck(CONNECTION_T *connection, Filebuf *body);
// respcheck processor: check_and_block.
int keyword_respcheck(CONNECTION_T *connection, Filebuf *body);
// prerespmod hook (connection, body): with the URL command "score", sends the score page and
// writes the record; returns 1 then, else 0.
int keyword_prerespmod(void *connection, void *body);
