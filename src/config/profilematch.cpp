/*
 * Matches wanted profile names against the names a user has, and prepares lists of LDAP group
 * names for that matching. profile_find decides a wanted list against a held list, where a leading
 * "!" negates a name. The LDAP part parses distinguished names into parts and type=value pairs and
 * writes them back in one canonical form: lower case, sorted pairs within a part, re-escaped
 * values. DNs that differ only in case, blanks, escapes or pair order thus become the same string.
 * profile_ldap_list applies this to a written list and rejoins quoted DNs that the list's commas
 * split.
 */
#include "config/profilematch.h"

#include "runtime/log.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// The first wanted name found among the held names decides: a plain name gives true, a negated one
// false. With no match, the result is true only if the list held a negation. With held {staff}:
// {"!admin"} gives true, {"admin"} false, {"!staff","staff"} false. An empty wanted list matches
// everyone; an empty held list matches nothing, negations included.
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

// ---- LDAP groups named by their distinguished name ----------------------------------------------

namespace {

struct Ava {
    std::string type;  // as written
    std::string value; // unescaped
};
using Rdn = std::vector<Ava>;

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// ASCII letters only; every other byte, UTF-8 included, stays as it is.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &ch : out)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// One value from `i` up to an unescaped "," or "+": escapes resolved, unescaped blanks at its end
// dropped. False on a dangling or half hex escape.
bool value_read(std::string_view text, std::size_t &i, std::string *value) {
    // Escaped characters always count as kept, so an escaped trailing blank survives: a\20
    // followed by a plain blank yields "a " of length 2.
    std::size_t kept = 0; // the value's length up to its last character that is not a plain blank
    while (i < text.size() && text[i] != ',' && text[i] != '+') {
        char ch = text[i];
        if (ch != '\\') {
            value->push_back(ch);
            i++;
            if (ch != ' ')
                kept = value->size();
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        // A backslash followed by a hex digit must start a two-digit hex escape; any other
        // character after it is taken literally, as in "\,".
        int high = hex_value(text[i + 1]);
        if (high >= 0) {
            int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (low < 0)
                return false;
            value->push_back(static_cast<char>(high * 16 + low));
            i += 3;
        } else {
            value->push_back(text[i + 1]);
            i += 2;
        }
        kept = value->size();
    }
    value->resize(kept);
    return true;
}

// RFC 4514 text into its parts; false when it is no DN.
bool dn_parse(std::string_view text, std::vector<Rdn> *rdns) {
    std::size_t i = 0;
    Rdn rdn;
    for (;;) {
        // Skips blanks before a type and, further on, after the "="; a type may not contain an
        // inner blank, so "o u=x" is no DN.
        while (i < text.size() && text[i] == ' ')
            i++;
        std::size_t start = i;
        // The type runs up to the first delimiter, and that delimiter must be "=".
        while (i < text.size() && std::string_view("=,+\\\"").find(text[i]) == std::string_view::npos)
            i++;
        if (i >= text.size() || text[i] != '=')
            return false;
        std::string_view type = text.substr(start, i - start);
        while (!type.empty() && type.back() == ' ')
            type.remove_suffix(1);
        if (type.empty() || type.find(' ') != std::string_view::npos)
            return false;
        i++;
        while (i < text.size() && text[i] == ' ')
            i++;
        Ava ava{std::string(type), {}};
        if (!value_read(text, i, &ava.value))
            return false;
        rdn.push_back(std::move(ava));
        // A "+" continues the same part with another type=value pair; a "," or the end of the text
        // closes the part.
        if (i < text.size() && text[i] == '+') {
            i++;
            continue;
        }
        rdns->push_back(std::move(rdn));
        rdn.clear();
        // Text that ends right after a comma leaves an empty next part that fails the type check,
        // so "ou=a," is no DN; empty text fails the same way.
        if (i >= text.size())
            return true;
        i++; // ","
    }
}

// A value written back: the characters that delimit or quote with a backslash, a leading "#" and
// blanks at either end too, control bytes as hex.
std::string value_escaped(const std::string &value) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t k = 0; k < value.size(); k++) {
        unsigned char ch = static_cast<unsigned char>(value[k]);
        bool edge_blank = ch == ' ' && (k == 0 || k + 1 == value.size());
        if (ch < 0x20 || ch == 0x7f) {
            out += '\\';
            out += HEX[ch >> 4];
            out += HEX[ch & 15];
        } else if (std::string_view(",+\"\\<>;=").find(static_cast<char>(ch)) != std::string_view::npos ||
                   edge_blank || (k == 0 && ch == '#')) {
            out += '\\';
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// Trims only the blank character, not tabs.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// A bare piece of a list that is one part of a DN ("ou=sales").
bool dn_part(std::string_view piece) {
    // A piece without "=" is a plain group name and is never taken for a DN part.
    std::vector<Rdn> rdns;
    return piece.find('=') != std::string_view::npos && dn_parse(trimmed(piece), &rdns) && rdns.size() == 1;
}

} // namespace

std::string profile_dn_canonical(std::string_view text) {
    std::vector<Rdn> rdns;
    if (!dn_parse(text, &rdns))
        return {};
    // Example: "OU=Sales + CN=Bob, DC=Ex" gives "cn=bob+ou=sales,dc=ex". Text that is no DN
    // returns early as an empty string, which callers read as having no canonical form.
    std::string out;
    for (const Rdn &rdn : rdns) {
        std::vector<std::string> avas;
        for (const Ava &ava : rdn)
            avas.push_back(lower(ava.type) + "=" + value_escaped(lower(ava.value)));
        // The values of one part have no order.
        std::sort(avas.begin(), avas.end());
        if (!out.empty())
            out += ',';
        for (std::size_t k = 0; k < avas.size(); k++)
            out += (k ? "+" : "") + avas[k];
    }
    return out;
}

std::string profile_dn_first_value(std::string_view text) {
    std::vector<Rdn> rdns;
    if (!dn_parse(text, &rdns))
        return {};
    // A parsed DN always has a first part with a first pair; its value is returned unescaped and
    // in its own letter case.
    return rdns[0][0].value;
}

StringList profile_ldap_list(const StringList &written) {
    std::vector<std::string> out;
    bool warned = false;
    for (std::size_t k = 0; k < written.size(); k++) {
        std::string_view piece = trimmed(written[k]);
        bool negated = !piece.empty() && piece[0] == '!';
        std::string_view name = negated ? trimmed(piece.substr(1)) : piece;
        if (!name.empty() && name[0] == '"') {
            // The commas of a quoted DN split it: its pieces are joined again up to the closing quote.
            std::string joined(name.substr(1));
            // A quote counts as closing when it ends the trimmed text and no backslash comes
            // before it; a lone quote also counts.
            auto closed = [](std::string_view text) {
                text = trimmed(text);
                return !text.empty() && text.back() == '"' &&
                       (text.size() < 2 || text[text.size() - 2] != '\\');
            };
            // Example: the pieces "cn=Bob (after the opening quote) and ou=Sales" join to
            // cn=Bob,ou=Sales. When no piece closes the quote, every remaining piece is joined in
            // and k ends at the last one.
            while (!closed(joined) && k + 1 < written.size())
                joined += "," + written[++k];
            std::string_view dn = trimmed(joined);
            if (closed(dn))
                dn.remove_suffix(1);
            std::string canonical = profile_dn_canonical(dn);
            // A quoted text that is no DN is kept without its quotes; the "!" is put back in front
            // either way.
            out.push_back((negated ? "!" : "") + (canonical.empty() ? std::string(dn) : canonical));
            continue;
        }
        // Warns at most once per list, when this bare piece and the next each parse as a one-part
        // DN, the pattern an unquoted DN split at its commas leaves.
        if (!warned && k + 1 < written.size() && dn_part(name) && dn_part(written[k + 1])) {
            putlog(LOG_WARNING,
                   "LDAP profiles \"%s,%s...\": a DN is written in double quotes, or its commas make "
                   "names of its parts that no group has",
                   written[k].c_str(), written[k + 1].c_str());
            warned = true;
        }
        std::string canonical =
            name.find('=') != std::string_view::npos ? profile_dn_canonical(name) : std::string();
        // A piece that is no DN is kept exactly as written, blanks and "!" included; one that is a
        // DN gets its canonical form behind its negation.
        out.push_back(canonical.empty() ? written[k] : (negated ? "!" : "") + canonical);
    }
    return StringList(std::move(out));
}
