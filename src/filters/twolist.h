// The decision an allow list and a deny list make together, shared by the filters that have both
// (the URL, header and MIME filters). The lists are ordered; the first entry of a list that
// matches is that list's answer. What the filter calls its lists ("keep" and "remove" for header
// lines) does not change the rule.
#pragma once

#include <vector>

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
