#include "config/profilematch.h"

#include <string>
#include <string_view>

bool profile_find(const StringList &have, const StringList &want) {
    if (want.empty())
        return true;
    if (have.empty())
        return false;
    bool negated_seen = false;
    for (const std::string &name : want) {
        bool negated = !name.empty() && name[0] == '!';
        negated_seen |= negated;
        std::string_view wanted = negated ? std::string_view(name).substr(1) : std::string_view(name);
        for (const std::string &h : have)
            if (h == wanted)
                return !negated;
    }
    return negated_seen;
}
