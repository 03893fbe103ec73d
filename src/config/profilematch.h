// The matcher every section selects its entries with: an entry names the profiles it is for, a
// request carries the profiles it has earned.
#pragma once

#include "config/field.h"
#include "config/values.h"

#include <string>
#include <string_view>

// Whether an entry's profile list `want` applies to a request's list `have`. An empty `want`
// always applies; an empty `have` never does. Names in `want` are tried in order: the first that
// is found in `have` decides (a plain name applies, a "!name" does not); when none decides, the
// entry applies only if `want` holds a negated name.
bool profile_find(const StringList &have, const StringList &want);

// ---- LDAP groups named by their distinguished name ----
// A request's LDAP profiles hold each directory group's DN in its canonical spelling (and the
// group's short name while no other known group shares it); an entry names a group by its DN in
// double quotes ("cn=staff,ou=sales,dc=example,dc=com": the list's commas would split it) or by
// its short name. Two spellings of one DN have one canonical spelling.

// The canonical spelling of a DN: attribute names and values in lower case (ASCII), blanks around
// "=", "," and "+" dropped, escapes written one way (the special characters with a backslash,
// control bytes as two hex digits), the values of a multi-valued part sorted. Empty when `text` is
// no DN (a part without "=" or with an empty attribute name, a dangling escape, an empty part).
std::string profile_dn_canonical(std::string_view text);
// The first value of a DN, unescaped and as spelled ("CN=Staff,ou=x" gives "Staff"); empty when
// `text` is no DN.
std::string profile_dn_first_value(std::string_view text);
// An entry's LDAP-profile list as read for matching: a quoted DN is put together again from the
// pieces the commas made and, like a bare piece that is a DN, takes its canonical spelling; a "!"
// before it negates it as usual. Other names are kept byte for byte. Logs a warning for what looks
// like a DN written without quotes (two bare pieces in a row that are DN parts).
StringList profile_ldap_list(const StringList &written);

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
    entry.ldap_profiles = profile_ldap_list(f[2].strings);
    entry.profiles = f[3].strings;
}
