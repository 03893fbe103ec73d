/*
 * Turns the redirect section's entries into published rule sets and applies them. update()
 * compiles each entry's pattern, parses its replacement and indexes its literals into one
 * immutable RedirectRules. redirect_do() builds the subject from a request's URL or a response's
 * Location, and redirect_find() picks the first rule that applies and matches. The new URL that
 * rule expands is path-recoded, made safe and checked by redirect_url_usable. It then answers a
 * 302, re-targets the request through retarget(), or replaces the Location. The fetch reaches the
 * Location side through the hook the constructor installs, and readers work on a shared_ptr copy
 * while update() swaps in a new set.
 */
#include "filters/redirect.h"

#include "config/profilematch.h"
#include "http/header.h"
#include "http/url.h"
#include "pipeline/answer.h"
#include "pipeline/respond.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <cctype>
#include <cstdio>

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout RedirectSection::GLOBALS[] = {
    {0, "enabled", FIELD_BOOL},
};

// update() reads an entry's fields by these positions (f[4] pattern through f[9] applyto), so this
// table and update() must change together.
const FieldLayout RedirectSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "comment", FIELD_STRING},
    {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST},
    {4, "pattern", FIELD_STRING},
    {5, "replacement", FIELD_STRING},
    {6, "port", FIELD_INT},
    {7, "redirect", FIELD_BOOL},
    {8, "urlcoding", FIELD_STRING_SELECT_MANY},
    {9, "applyto", FIELD_STRING_SELECT_ONE},
};

std::span<const FieldLayout> RedirectSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> RedirectSection::entry_layout() {
    return ENTRY;
}

RedirectSection *redirect_section = nullptr;

namespace {

// The fetch sits below the filters: it reaches the Location rules through this.
int redirect_location(CONNECTION_T *c) {
    // Before the instance exists the hook leaves the Location alone and returns 0; once it exists,
    // the rules run with response set to 1.
    return redirect_section ? redirect_section->redirect_do(c, 1) : 0;
}

} // namespace

RedirectSection::RedirectSection()
    : Section("redirect", LOCK_RW), rules_(std::make_shared<const RedirectRules>()) {
    layout_require(GLOBALS, ENTRY);
    response_filters_set({.location = redirect_location});
}

void RedirectSection::update() {
    auto rules = std::make_shared<RedirectRules>();
    rules->enabled = globals[0].value != 0;
    int index = 0;
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        Redirect r;
        // index counts every item, enabled or not, so it equals the entry's position in entries,
        // in the literal keys and in log lines.
        r.index = index;
        entry_head_read(r, f);
        r.pattern = f[4].text;
        r.replacement = f[5].text;
        r.port = f[6].value;
        r.redirect = f[7].value != 0;
        r.urlcoding = f[8].value;
        r.applyto = f[9].value;
        // An empty or uncompilable pattern leaves search null; the entry is still stored to keep
        // indices aligned, but redirect_find skips it.
        r.search = reg_sub_compile(r.pattern, REG_SUB_OPTIONS, "section redirect, entry " + std::to_string(index));
        r.sub = std::make_shared<const SubReplacement>(r.replacement);
        rules->uses_variables = rules->uses_variables || r.sub->uses_variables();
        // A rule matched against the decoded URL would need its literals looked for there: it is
        // always tried.
        if (r.search && !(r.urlcoding & REDIRECT_MATCH_DECODED)) {
            std::vector<std::string> literals = pattern_literals(r.pattern, 3, true);
            // A rule is prefiltered only when pattern_literals found something; without a literal
            // it is tried on every URL. Literals are keyed by entries.size(), which is this rule's
            // index once it is pushed below.
            r.prefiltered = !literals.empty();
            for (const std::string &literal : literals)
                rules->literals.add(literal, static_cast<std::uint32_t>(rules->entries.size()));
        }
        rules->entries.push_back(std::move(r));
        index++;
    }
    // The literal set is built once, after every rule has added its literals and before the rules
    // are published.
    rules->literals.build();
    enabled_.store(rules->enabled, std::memory_order_relaxed);
    // The new set replaces the old one only when complete; a connection still holding the old
    // shared_ptr keeps using it until it drops it.
    rules_ = std::move(rules);
}

std::shared_ptr<const RedirectRules> RedirectSection::rules_get() {
    return atomic_read(&rules_);
}

// ---- new URLs ------------------------------------------------------------------------------------

namespace {

// Where the path of a URL starts: the first "/" after "://", else the first "/".
std::size_t path_start(std::string_view url) {
    std::size_t scheme = url.find("://");
    return url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
}

std::string decoded(std::string_view text) {
    std::size_t length = 0;
    // The string is built from the length url_decode reports, not by looking for a terminator, and
    // the returned buffer is freed here.
    char *d = url_decode(text.data(), static_cast<unsigned>(text.size()), &length);
    std::string out(d, length);
    xfree(d);
    return out;
}

bool admits(const Redirect &r, bool response) {
    return r.applyto == REDIRECT_BOTH || (response ? r.applyto == REDIRECT_RESPONSES : r.applyto == REDIRECT_REQUESTS);
}

} // namespace

std::string redirect_path_recode(std::string url, int urlcoding) {
    std::size_t path = path_start(url);
    // Nothing changes without a path or without either path bit; encoding is tested first below,
    // so it wins when both bits are set.
    if (path == std::string::npos || !(urlcoding & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH)))
        return url;
    std::string rest = url.substr(path + 1);
    if (urlcoding & REDIRECT_ENCODE_PATH) {
        char *e = url_encode(rest.c_str(), static_cast<unsigned>(rest.size()));
        rest = e;
        xfree(e);
    } else {
        rest = decoded(rest);
    }
    return url.substr(0, path + 1) + rest;
}

std::string redirect_url_safe(std::string url) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
        // Example: a blank (0x20) becomes "%20", a byte 0xE9 becomes "%E9", a backslash becomes
        // "%5C".
        if (c < 0x21 || c >= 0x7f || c == '\\') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // "//host/..." is a reference to another site: a path keeps exactly one leading "/".
    if (!out.empty() && out[0] == '/') {
        std::size_t first = out.find_first_not_of('/');
        // Example: "///x" has first 3, so two slashes go and "/x" remains; "//" has no other byte,
        // so size - 1 go and "/" remains; "/x" loses nothing.
        out.erase(0, (first == std::string::npos ? out.size() : first) - 1);
    }
    return out;
}

bool redirect_url_usable(std::string_view url) {
    if (url.empty())
        return false;
    // A URL starting with "/" is a path on the same site and is usable whatever follows.
    if (url[0] == '/')
        return true;
    std::size_t start = 0;
    // A given scheme must be non-empty and only letters, digits, "+", "-" and "."; without "://"
    // the authority starts at 0, so "mailto:x" reads as host "mailto" with port "x" and is
    // refused.
    if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        if (scheme == 0)
            return false;
        for (char c : url.substr(0, scheme))
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
                return false;
        start = scheme + 3;
    }
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty())
        return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false; // "@" (user information) among them
    if (colon == std::string_view::npos)
        return true;
    std::string_view port = authority.substr(colon + 1);
    // At most five digits, so value cannot overflow before the range test; "0" and "99999" are
    // refused, "8080" passes.
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::optional<RedirectMatch> redirect_find(const RedirectRules &rules, const StringList &ldap_profiles,
                                           const StringList &profiles, bool response, std::string_view subject,
                                           const std::map<std::string, std::string> &variables) {
    // Rules are tried in order and the first match wins; captures point into the subject or its
    // decoded copy, both alive until expand() has copied them out.
    std::string decoded_subject;
    regmatch_sub_t match;
    // Which rules' literals occur in the URL: one pass for all of them, before the first rule that
    // needs it.
    static thread_local std::vector<std::uint8_t> found;
    bool searched = false;
    for (std::size_t i = 0; i < rules.entries.size(); i++) {
        const Redirect &r = rules.entries[i];
        if (!r.search || !admits(r, response) || !entry_applies(r, ldap_profiles, profiles))
            continue;
        if (r.prefiltered) {
            if (!searched) {
                // found is thread_local and reused across calls; it is reset to one zero per entry
                // only on the first prefiltered rule, so a call without one never searches the
                // literals.
                found.assign(rules.entries.size(), 0);
                rules.literals.search(subject, &found);
                searched = true;
            }
            if (!found[i])
                continue;
        }
        std::string_view text = subject;
        if (r.urlcoding & REDIRECT_MATCH_DECODED) {
            // The decoded subject is made on the first rule that matches decoded text and shared
            // by the later ones.
            if (decoded_subject.empty())
                decoded_subject = decoded(subject);
            text = decoded_subject;
        }
        if (!reg_sub_exec(*r.search, text, &match))
            continue;
        std::string url;
        r.sub->expand(match.captures, variables, &url);
        // Expansion, then path recoding, then redirect_url_safe; usability is left to the caller,
        // which chooses between a 400 and keeping the Location.
        return RedirectMatch{&r, redirect_url_safe(redirect_path_recode(std::move(url), r.urlcoding))};
    }
    return std::nullopt;
}

// ---- applying them -------------------------------------------------------------------------------

namespace {

// Example: "https" gives 443; any other protocol gets protocol_port's number, or 80 when that is
// 0.
unsigned default_port(const char *protocol) {
    if (protocol && std::string_view(protocol) == "https")
        return 443;
    int port = protocol_port(protocol);
    return port ? static_cast<unsigned>(port) : 80;
}

// The request re-targeted to `url` (a usable one): scheme, host and port when it names them, the
// path always.
void retarget(CONNECTION_T *c, const Redirect &entry, const std::string &url, const std::string &subject) {
    HEADER *r = c->request;
    std::string_view rest = url;
    bool scheme_given = false;
    // The scheme is lowercased before it replaces the request's; rest is then left at the
    // authority or, for a path-only URL, at its "/".
    if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        std::string protocol(rest.substr(0, scheme));
        for (char &ch : protocol)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        xfree(r->protocol);
        r->protocol = xstrdup(protocol.c_str());
        rest.remove_prefix(scheme + 3);
        scheme_given = true;
    }
    std::size_t path = rest.find('/');
    // path is 0 only for a URL that starts with its path, which keeps the request's host; npos
    // makes the whole rest the authority. stoul relies on redirect_url_usable having allowed only
    // digits from 1 to 65535.
    if (path != 0) {
        std::string_view authority = rest.substr(0, path);
        std::size_t colon = authority.find(':');
        std::string host(authority.substr(0, colon));
        for (char &ch : host)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        xfree(r->host);
        r->host = xstrdup(host.c_str());
        if (colon != std::string_view::npos) {
            r->port = static_cast<unsigned>(std::stoul(std::string(authority.substr(colon + 1))));
            r->flags &= ~HEADER_DEFAULT_PORT;
        } else {
            r->port = default_port(r->protocol); // a new host without a port: its scheme's
            r->flags |= HEADER_DEFAULT_PORT;
        }
    } else if (scheme_given && (r->flags & HEADER_DEFAULT_PORT)) {
        r->port = default_port(r->protocol);
    }
    // The new path in the spelling every later stage (filters, cache key, forwarding) expects of a
    // request's; it cannot hold a control byte, redirect_url_safe has encoded them all.
    std::string file = "/";
    // No path in the URL, or url_path_canonical failing, leaves "/".
    if (path != std::string_view::npos && !url_path_canonical(rest.substr(path), &file))
        file = "/";
    xfree(r->file);
    r->file = xstrdup(file.c_str());
    // The entry's port is applied last, so it overrides both the URL's port and the scheme's
    // default.
    if (entry.port != -1) {
        r->port = static_cast<unsigned>(entry.port);
        r->flags &= ~HEADER_DEFAULT_PORT;
    }
    if (r->host) {
        // A request that now names a host but arrived as an origin request is marked a proxy
        // request, and header_complete runs on the changed header.
        if (r->type == HEADER_TYPE_ORIGIN) {
            r->type = HEADER_TYPE_PROXY;
            putlog(LOG_WARNING | LOG_HEADER, "this was a HTTP request, it's now a proxy request");
        }
        header_complete(r);
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", c->client_ip.c_str(), subject.c_str(),
               r->protocol ? r->protocol : "", r->host, r->file);
    } else {
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", c->client_ip.c_str(), subject.c_str(), r->file);
    }
}

} // namespace

int RedirectSection::redirect_do(CONNECTION_T *c, int response, bool *retargeted) {
    // The atomic switch and the bypass bit are tested before any lock is taken, so a disabled
    // section costs one load.
    if (!enabled_.load(std::memory_order_relaxed) || (c->bypass & BYPASS_REDIRECT))
        return 0;
    HEADER *r = c->request;
    // The Location side needs a Location header; CONNECT requests are never rewritten.
    if (!r || (response && (!c->response || !c->response->location)) || (!response && r->type == HEADER_TYPE_CONNECT))
        return 0;
    std::shared_ptr<const RedirectRules> rules = rules_get();
    // enabled_ is stored before rules_ is replaced, so it can disagree with this snapshot; the
    // snapshot's own switch decides.
    if (!rules->enabled)
        return 0;
    std::string subject = response ? std::string(c->response->location)
                          : r->host ? std::string(r->protocol ? r->protocol : "http") + "://" + r->host + (r->file ? r->file : "")
                                    : std::string(r->file ? r->file : "");
    // Template variables are filled only when some replacement names one.
    if (rules->uses_variables)
        variables_complete(c);
    std::optional<RedirectMatch> found =
        redirect_find(*rules, c->ldap_profiles, c->profiles, response != 0, subject, c->variables);
    if (!found)
        return 0;
    const std::string &url = found->url;
    if (!redirect_url_usable(url)) {
        putlog(LOG_ERROR | LOG_REDIRECT, "[IP:%s] redirect entry %d (%s) gives no usable URL for %s: %s",
               c->client_ip.c_str(), found->entry->index, found->entry->pattern.c_str(), subject.c_str(), url.c_str());
        if (response)
            return 0; // the server's own Location stays
        answer_page(c, "badrequest", 400, "The request was redirected to an unusable address.");
        answer_log(c, 400, "redirect", "unusable URL");
        return 1;
    }
    if (response) {
        putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", c->client_ip.c_str(), subject.c_str(), url.c_str());
        xfree(c->response->location);
        c->response->location = xstrdup(url.c_str());
        return 0;
    }
    if (found->entry->redirect) {
        putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", c->client_ip.c_str(),
               subject.c_str(), url.c_str());
        std::string location = url;
        // URL commands go into an absolute 302 target, right after "://" or at the start when
        // there is none; a path target gets none. location is non-empty, as redirect_url_usable
        // refuses an empty URL.
        if (location[0] != '/' && !c->url_commands.empty()) {
            std::string commands = url_command_create(c->url_commands);
            std::size_t scheme = location.find("://");
            location.insert(scheme == std::string::npos ? 0 : scheme + 3, commands);
        }
        answer_redirect(c, location);
        answer_log(c, 302, "redirect", "302");
        return 1;
    }
    // A re-targeted request goes on (0); the caller learns of the change only through retargeted.
    retarget(c, *found->entry, url, subject);
    if (retargeted)
        *retargeted = true;
    return 0;
}
