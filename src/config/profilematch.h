// The matcher every section selects its entries with: an entry names the profiles it is for, a
// request carries the profiles it has earned.
#pragma once

#include "config/field.h"
#include "config/values.h"

// Whether an entry's profile list `want` applies to a request's list `have`. An empty `want`
// always applies; an empty `have` never does. Names in `want` are tried in order: the first that
// is found in `have` decides (a plain name applies, a "!name" does not); when none decides, the
// entry applies only if `want` holds a negated name.
bool profile_find(const StringList &have, const StringList &want);

// Whether a typed entry applies to a request: it is enabled and both of its profile lists match
// the request's (`ldap_profiles` from the directory groups, `profiles` earned). Every section's
// entries begin with the same head (enabled, comment, LDAP profiles, profiles), so they share
// this one test.
template <class Entry>
bool entry_applies(const Entry &entry, const StringList &ldap_profiles, const StringList &profiles) {
    return entry.enabled && profile_find(ldap_profiles, entry.ldap_profiles) &&
           profile_find(profiles, entry.profiles);
}

// Reads that head from an entry's fields 0 to 3 into a typed entry.
template <class Entry> void entry_head_read(Entry &entry, const FieldVector &f) {
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
}
