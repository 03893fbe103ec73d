// The decision an allow list and a deny list make together, shared by the filters that have both
// (the URL, header and MIME filters), and the rules record of the two that also share their global
// fields and block pages (the URL and MIME filters). The lists are ordered; the first entry of a list that
// matches is that list's answer. What the filter calls its lists ("keep" and "remove" for header
// lines) does not change the rule.
#pragma once

#include "config/section.h"

#include <string>
#include <vector>

// The rules of a filter with an allow and a deny list (global fields: enabled, mode, template; the
// allow list, then the deny list), as one update() publishes them; never changed once published.
template <class Entry> struct TwoListRules {
    bool enabled = false;
    bool deny_by_default = false; // mode 1: the allow list is consulted first
    std::string templ;            // the section's block page; empty: "blocked"
    std::vector<Entry> allow;
    std::vector<Entry> deny;
    // Decides when the allow list is consulted first and no entry of it matches.
    Entry global_policy = [] {
        Entry e;
        e.enabled = true;
        e.comment = "Global Policy";
        return e;
    }();
};

// Builds the rules from a two-list section: `build(item, context)` types one entry, the context
// naming it for log lines ("section url-filtering, deny entry 3"). A section without a block page
// (global field 2) leaves `templ` empty.
template <class Entry, class Build>
std::shared_ptr<TwoListRules<Entry>> twolist_rules_build(const Section &section, Build &&build) {
    auto rules = std::make_shared<TwoListRules<Entry>>();
    rules->enabled = section.globals[0].value != 0;
    rules->deny_by_default = section.globals[1].value != 0;
    if (section.globals.size() > 2)
        rules->templ = section.globals[2].text;
    for (int list = 0; list < 2; list++) {
        const Subsection &sub = section.subsections[static_cast<std::size_t>(list)];
        std::vector<Entry> &entries = list == 0 ? rules->allow : rules->deny;
        int index = 0;
        for (const Item &item : sub.items)
            entries.push_back(build(item, "section " + section.name + ", " + sub.name + " entry " +
                                              std::to_string(index++)));
    }
    return rules;
}

// Name of the template a block by `entry` sends: its own, else the section's, else "blocked".
template <class Entry> const std::string &twolist_template(const TwoListRules<Entry> &rules, const Entry &entry) {
    static const std::string blocked = "blocked";
    if (!entry.templ.empty())
        return entry.templ;
    return rules.templ.empty() ? blocked : rules.templ;
}

// What two lists decided about one subject.
template <class Entry> struct TwoListVerdict {
    bool allowed = true;
    // The entry that decided: the allow entry that let the subject through or the deny entry that
    // stopped it. Null when no entry matched at all, and so the default decided (allowed by
    // default, or stopped by the global policy). Points into the lists given.
    const Entry *entry = nullptr;
};

// Allow by default (`deny_by_default` false): the deny list is walked first; without a match the
// subject is allowed and the allow list is never looked at; with one, an allow match overrides it.
// Deny by default: the allow list is walked first; without a match the subject is denied by the
// global policy; with one, a deny match still denies it.
//
// `matches(entry)` is asked in list order and no more often than the rule needs, so a filter may
// put a costly test (a name lookup) in it and do that work only when an entry reaches it.
template <class Entry, class Match>
TwoListVerdict<Entry> twolist_decide(const std::vector<Entry> &allow, const std::vector<Entry> &deny,
                                     bool deny_by_default, Match &&matches) {
    auto first_match = [&matches](const std::vector<Entry> &list) -> const Entry * {
        for (const Entry &entry : list)
            if (matches(entry))
                return &entry;
        return nullptr;
    };
    if (deny_by_default) {
        const Entry *allowed = first_match(allow);
        if (!allowed)
            return {false, nullptr};
        if (const Entry *denied = first_match(deny))
            return {false, denied};
        return {true, allowed};
    }
    const Entry *denied = first_match(deny);
    if (!denied)
        return {true, nullptr};
    if (const Entry *allowed = first_match(allow))
        return {true, allowed};
    return {false, denied};
}
