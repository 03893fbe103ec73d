// The matcher every section selects its entries with: an entry names the profiles it is for, a
// request carries the profiles it has earned.
#pragma once

#include "config/values.h"

// Whether an entry's profile list `want` applies to a request's list `have`. An empty `want`
// always applies; an empty `have` never does. Names in `want` are tried in order: the first that
// is found in `have` decides (a plain name applies, a "!name" does not); when none decides, the
// entry applies only if `want` holds a negated name.
bool profile_find(const StringList &have, const StringList &want);
