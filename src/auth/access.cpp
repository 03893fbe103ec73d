#include "auth/access.h"

#include "auth/ldap.h"
#include "auth/negotiate.h"
#include "auth/ntlmauth.h"
#include "auth/pam.h"
#include "auth/passwordcache.h"
#include "auth/passwordhash.h"
#include "config/profilematch.h"
#include "http/base64.h"
#include "http/header.h"
#include "http/transfer.h"
#include "runtime/log.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "pipeline/registry.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/assert.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <optional>
#include <set>

static constexpr const char kModule[] = "src/access";

// Longest user name or password an externally checked login may have.
static constexpr std::size_t CREDENTIAL_MAX = 510;
// Longest "user@address" identity.
static constexpr std::size_t IDENTITY_MAX = 511;
// Decoded Basic credentials are read into a buffer of this size; longer ones are refused.
static constexpr std::size_t BASIC_DECODED_MAX = 8192;

// ---- rules ---------------------------------------------------------------------------------------

Access::Access() : stats(userstats_init()), clients(std::make_shared<ClientStatsTable>(stats, STAT_CLIENTS_MAX)) {}

Access::Access(const Item &item, const std::string &context)
    : stats(userstats_init()), clients(std::make_shared<ClientStatsTable>(stats, STAT_CLIENTS_MAX)) {
    const FieldVector &f = item.fields;
    enabled = f[0].value != 0;
    comment = f[1].text;
    verbose = f[2].value != 0;
    ldapprofiles = profile_ldap_list(f[3].strings);
    interfaces = f[4].strings;
    addresses = f[5].ips;
    external_auth = f[6].value != 0;
    username = f[7].text;
    password = f[8].text;
    permissions = f[9].value;
    bypass = f[10].value;
    interface_username = f[11].text;
    interface_password = f[12].text;
    // Each name once, in order: applying the rule then only shares the list.
    std::vector<std::string> names;
    for (const std::string &name : StringList(f[13].text, ','))
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    profiles = StringList(std::move(names));
    if (!username.empty())
        username_pattern = Regex::compile(username, REGEXP_ICASE, context + ", field username");
}

Access::Access(const Access &o)
    : enabled(o.enabled), comment(o.comment), verbose(o.verbose), ldapprofiles(o.ldapprofiles),
      interfaces(o.interfaces), addresses(o.addresses), external_auth(o.external_auth), username(o.username),
      password(o.password), permissions(o.permissions), bypass(o.bypass), interface_username(o.interface_username),
      interface_password(o.interface_password), profiles(o.profiles), username_pattern(o.username_pattern),
      stats(stats_hold(o.stats)), clients(o.clients) {}

Access::~Access() {
    stats_release(stats);
}

bool access_interface_matches(std::string_view pattern, std::string_view interface_ip, int listen_port) {
    if (pattern == "*:*")
        return true;
    std::size_t colon = pattern.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view address = pattern.substr(0, colon), port = pattern.substr(colon + 1);
    if (port.empty())
        return false;
    if (port[0] != '*') {
        int value = 0;
        for (char ch : port) {
            if (ch < '0' || ch > '9' || value > 65535)
                return false;
            value = value * 10 + (ch - '0');
        }
        if (value != listen_port)
            return false;
    }
    if (address.size() > 15)
        return false;
    return address == "*" || address == interface_ip;
}

namespace {

enum class Match { no, yes, malformed };

// `address` is the request's address as address_parse gives it; none when it is not dotted IPv4,
// which only a rule that tests addresses notices.
Match rule_matches(const Access &rule, const AccessRequest &r, std::optional<std::uint32_t> address) {
    if (!rule.enabled)
        return Match::no;
    if (!rule.interfaces.empty()) {
        bool any = false;
        for (const std::string &pattern : rule.interfaces)
            if ((any = access_interface_matches(pattern, r.interface_ip, r.listen_port)))
                break;
        if (!any)
            return Match::no;
    }
    if (!rule.addresses.empty()) {
        if (!address)
            return Match::malformed;
        if (!rule.addresses.has(*address))
            return Match::no;
    }
    if (rule.external_auth) {
        std::string_view name = !r.auth_user.empty() ? r.auth_user : r.user ? std::string_view(*r.user) : "";
        bool named = !r.auth_user.empty() || r.user;
        if (rule.username_pattern) {
            if (!named)
                return Match::yes; // no name yet: the rule asks for one
            if (!rule.username_pattern->matches(name))
                return Match::no;
        }
        if (named && !rule.ldapprofiles.empty() && !profile_find(*r.ldap_profiles, rule.ldapprofiles))
            return Match::no;
        return Match::yes;
    }
    if (rule.username.empty())
        return r.user ? Match::no : Match::yes;
    if (r.user && *r.user != rule.username)
        return Match::no;
    if (rule.password.empty() || !r.password)
        return Match::yes;
    return !r.passwords_refused && password_check(rule.password, *r.password) ? Match::yes : Match::no;
}

// The first rule of the list that matches; *malformed when a rule had to read an address that is
// not one (logged; the rest of the list is not scanned).
const Access *scan(const std::vector<Access> &list, const AccessRequest &r, std::optional<std::uint32_t> address,
                   bool *malformed) {
    for (const Access &rule : list) {
        Match m = rule_matches(rule, r, address);
        if (m == Match::yes)
            return &rule;
        if (m == Match::malformed) {
            putlog(LOG_ERROR | LOG_SECURITY, "%s malformatted: %s", r.forwarded ? "xforwardedfor" : "connection ip",
                   std::string(r.address).c_str());
            *malformed = true;
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace

const Access *access_check(const AccessRules &rules, const AccessRequest &r) {
    const std::vector<Access> &first = rules.allow_first ? rules.allow : rules.deny;
    const std::vector<Access> &second = rules.allow_first ? rules.deny : rules.allow;
    std::optional<std::uint32_t> address = address_parse(r.address);
    bool admit = !rules.allow_first;
    bool malformed = false;
    const Access *candidate = scan(first, r, address, &malformed);
    if (candidate) {
        admit = rules.allow_first;
        if (const Access *other = scan(second, r, address, &malformed)) {
            admit = !rules.allow_first;
            candidate = other;
        }
    }
    // An address nobody can match must not slip past the deny rules into the default rule.
    if (malformed || !admit)
        return nullptr;
    return candidate ? candidate : &rules.default_rule;
}

std::string access_client_address(const AccessRules &rules, const CONNECTION_T *c, bool *forwarded) {
    *forwarded = false;
    const char *xff = c->request ? c->request->x_forwarded_for : nullptr;
    if (!xff || rules.trusted_forwarders.empty())
        return c->client_ip;
    // A peer address that is not dotted IPv4 is no trusted forwarder.
    std::optional<std::uint32_t> peer = address_parse(c->client_ip);
    if (!peer || !rules.trusted_forwarders.has(*peer))
        return c->client_ip;
    // The forwarder appends the address it saw; what stands before it is the client's own say.
    std::string_view list(xff);
    std::size_t comma = list.rfind(',');
    std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t'))
        last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t'))
        last.remove_suffix(1);
    *forwarded = true;
    return std::string(last);
}

std::string access_log_client(const CONNECTION_T *c) {
    if (!access_section)
        return c->client_ip;
    bool forwarded = false;
    std::string address = access_client_address(*access_section->rules_get(), c, &forwarded);
    // Even a trusted forwarder passes on what its client wrote: only an address becomes a field.
    unsigned char parsed[sizeof(struct in6_addr)];
    if (forwarded && inet_pton(AF_INET, address.c_str(), parsed) != 1 &&
        inet_pton(AF_INET6, address.c_str(), parsed) != 1)
        return c->client_ip;
    return address;
}

// ---- the section ---------------------------------------------------------------------------------

const FieldLayout AccessSection::GLOBALS[] = {
    {0, "allow_first", FIELD_BOOL},
    {1, "ntlm", FIELD_BOOL},
    {2, "trusted_forwarders", FIELD_IP_RANGE_LIST},
    {3, "auth_service", FIELD_STRING},
};

const FieldLayout AccessSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},
    {1, "comment", FIELD_STRING},
    {2, "verbose", FIELD_BOOL},
    {3, "ldapprofiles", FIELD_STRING_LIST},
    {4, "interfaces", FIELD_STRING_LIST},
    {5, "addresses", FIELD_IP_RANGE_LIST},
    {6, "external_auth", FIELD_BOOL},
    {7, "username", FIELD_STRING},
    {8, "password", FIELD_STRING},
    {9, "permissions", FIELD_STRING_SELECT_MANY},
    {10, "bypass", FIELD_STRING_SELECT_MANY},
    {11, "interface_username", FIELD_STRING},
    {12, "interface_password", FIELD_STRING},
    {13, "profiles", FIELD_STRING},
};

std::span<const FieldLayout> AccessSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> AccessSection::entry_layout() {
    return ENTRY;
}

AccessSection *access_section = nullptr;

AccessSection::AccessSection() : Section("access", LOCK_RW), rules_(std::make_shared<const AccessRules>()) {
    layout_require(GLOBALS, ENTRY);
    if (subsections.size() != 2 || subsections[1].templ.size() != subsections[0].templ.size()) {
        putlog(LOG_ERROR, "section.xml, section access: the allow list and then the deny list must be declared, "
                          "with the same fields");
        fatal_assertion(kModule, __LINE__, "AccessSection");
    }
    processors.Add(access_auth, processor_kind::auth);
}

namespace {

std::atomic<AccessLoginChangedFn> login_changed_hook{nullptr};

// The interface logins (user name and password) of every rule.
std::set<std::pair<std::string, std::string>> interface_logins(const AccessRules &rules) {
    std::set<std::pair<std::string, std::string>> logins;
    for (const std::vector<Access> *list : {&rules.allow, &rules.deny})
        for (const Access &rule : *list)
            if (!rule.interface_username.empty())
                logins.emplace(rule.interface_username, rule.interface_password);
    return logins;
}

} // namespace

void access_interface_login_hook_set(AccessLoginChangedFn hook) {
    login_changed_hook = hook;
}

namespace {

// The passwords the proxy only checks, written in clear by an older installation or typed in the
// editor, become their hashes before any rule holds them: a save then writes no password, and a
// session's fingerprint (made from the stored value) does not change when the file is saved.
void hash_plain_passwords(ItemList &items) {
    for (Item &item : items)
        for (int position : {8, 12}) {
            Field &f = item.fields[position];
            if (!f.text.empty() && !password_hash_is(f.text))
                f.assign(password_hash_make(f.text));
        }
}

} // namespace

void AccessSection::update() {
    for (int list = 0; list < 2; list++)
        hash_plain_passwords(subsections[list].items);
    auto rules = std::make_shared<AccessRules>(AccessRules{globals[0].value != 0, globals[1].value != 0,
                                                           globals[2].ips, globals[3].text, {}, {},
                                                           rules_->default_rule});
    for (int list = 0; list < 2; list++) {
        std::vector<Access> &out = list == 0 ? rules->allow : rules->deny;
        int index = 0;
        for (const Item &item : subsections[list].items)
            out.emplace_back(item, "section access, " + subsections[list].name + " entry " + std::to_string(index++));
    }
    // A login that was edited or removed ends its sessions now: a cookie copied before the change
    // must not outlive it, nor come back to life if the old password is set again.
    if (AccessLoginChangedFn hook = login_changed_hook) {
        std::set<std::pair<std::string, std::string>> now = interface_logins(*rules);
        std::set<std::string> changed;
        for (const auto &login : interface_logins(*rules_))
            if (!now.count(login))
                changed.insert(login.first);
        for (const std::string &user : changed)
            hook(user);
    }
    rules_ = std::move(rules);
}

std::shared_ptr<const AccessRules> AccessSection::rules_get() {
    return atomic_read(&rules_);
}

bool AccessSection::is_ntlm_enabled() {
    return rules_get()->ntlm;
}

namespace {

// Sets the connection's identity "user@address", reusing the storage of the previous one.
void identity_set(CONNECTION_T *c, std::string_view user, std::string_view address) {
    c->username.assign(user).append("@").append(address);
    if (c->username.size() > IDENTITY_MAX)
        c->username.resize(IDENTITY_MAX);
}

// The same request with credentials.
AccessRequest with_credentials(AccessRequest r, const std::string *user, const std::string *password) {
    r.user = user;
    r.password = password;
    return r;
}

} // namespace

AccessRequest access_request(const CONNECTION_T *c, std::string_view address, bool forwarded) {
    AccessRequest r;
    r.address = address;
    r.forwarded = forwarded;
    r.client_ip = c->client_ip;
    r.interface_ip = c->interface_ip;
    r.listen_port = c->listen_port;
    r.auth_user = c->auth_user;
    r.ldap_profiles = &c->ldap_profiles;
    return r;
}

void AccessSection::setup(CONNECTION_T *c, const Access &rule, std::string_view address) {
    if (rule.external_auth || (!rule.username.empty() && !rule.password.empty()))
        c->auth_flags |= AUTH_REQUIRED;
    else
        identity_set(c, "anonymous", address);
    c->profiles = rule.profiles;
    if (rule.verbose)
        for (const std::string &name : rule.profiles)
            putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
    c->bypass |= rule.bypass;
    c->access_flags = rule.permissions;
    c->interface_user = rule.interface_username;
    c->interface_password = rule.interface_password;
    // The client's own set under this rule: the connection keeps it while the rule and the
    // address stay the same (an X-Forwarded-For may name another client on a kept connection).
    if (!c->atom || c->atom->parent() != rule.stats || c->atom->owner() != address) {
        Stats *own = rule.clients->hold(address);
        stats_release(c->atom);
        c->atom = own;
    }
}

bool AccessSection::check_and_setup(CONNECTION_T *c, const AccessRules &rules, const AccessRequest &client) {
    if (const Access *rule = access_check(rules, client)) {
        setup(c, *rule, client.address);
        return true;
    }
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d", c->client_ip.c_str(),
           c->listen_port);
    answer_mark(c, 403, "access-section", "access policy restrictions");
    return false;
}

void AccessSection::check_and_setup(CONNECTION_T *c, const AccessRules &rules, const AccessRequest &client,
                                    const std::string &user, const std::string &password) {
    const char *ip = c->client_ip.c_str();
    AccessRequest given = with_credentials(client, &user, &password);
    // A client that failed too often has no password checked for a while: each check costs a hash.
    given.passwords_refused = login_backoff().blocked(client.address, std::time(nullptr));
    if (given.passwords_refused)
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] too many failed logins, password of %s not checked", ip,
               user.c_str());
    const Access *rule = access_check(rules, given);
    // Only a checked password counts: a retry while refused must not lengthen the wait.
    if (!rule) {
        if (!given.passwords_refused)
            login_backoff().failed(client.address, std::time(nullptr));
    } else if (!rule->external_auth && !rule->password.empty()) {
        login_backoff().succeeded(client.address);
    }
    if (!rule) {
        if (c->request && c->request->proxy_authorization) {
            // Wrong credentials for every rule: proceed under the rule the client would get without
            // any, which challenges again when it wants a login.
            if ((rule = access_check(rules, client)))
                setup(c, *rule, client.address);
            else
                c->auth_flags |= AUTH_REQUIRED;
        } else {
            c->auth_flags |= AUTH_REQUIRED;
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s", ip, user.c_str(), ip);
        }
    } else {
        bool accept = false;
        // A name counts only when something checked it: the pattern and password of an external
        // rule, or a literal rule's own user name. The default rule admits any name unchecked.
        bool verified = rule->external_auth || !rule->username.empty();
        if (!rule->external_auth) {
            if (verified)
                putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", ip, user.c_str());
            accept = true;
        } else if (user.empty() || password.empty() || user.size() > CREDENTIAL_MAX ||
                   password.size() > CREDENTIAL_MAX) {
            c->auth_flags |= AUTH_REQUIRED;
            putlog(LOG_WARNING | LOG_SECURITY,
                   "[IP:%s] authentication failed either username or password is more than 510 characters", ip);
            return;
        } else if (c->auth_state == AUTH_STATE_DONE && user == c->auth_user) {
            // The connection's handshake named this user; anybody else's name is checked as usual.
            accept = true;
        } else {
            int cached = check_password_cache(user, password);
            if (cached == 1) {
                accept = true;
            } else if (cached == 2) {
                putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] password cache: authentication failed for %s", ip,
                       user.c_str());
            } else if (!c->ldap_dn.empty()) {
                // The directory decides for the users it knows (a DN), by a bind as the user; PAM
                // for everybody else. A directory that cannot be asked gives no verdict to remember.
                int result = auth_ldap(user, password, c);
                if (result == 1) {
                    putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", ip, "successful", user.c_str());
                    update_password_cache(user, password, 1);
                    accept = true;
                } else if (result == 0) {
                    update_password_cache(user, password, 2);
                }
            } else {
                int result = auth_pam(user.c_str(), password.c_str());
                if (result == 0) {
                    putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip, user.c_str());
                    update_password_cache(user, password, 1);
                    accept = true;
                } else {
                    display_pam_msg(result, user.c_str(), password.c_str());
                }
            }
        }
        if (accept) {
            setup(c, *rule, client.address);
            bypass_check(c);
            if (profile_section)
                profile_section->profiles_update(c);
            c->auth_flags &= ~AUTH_REQUIRED;
            // Only a verified name becomes the identity: a client admitted anonymously after
            // sending a name nothing checked stays "anonymous" in logs and statistics.
            identity_set(c, verified ? std::string_view(user) : "anonymous", client.address);
            if (verified)
                c->auth_flags |= AUTH_CONSUMED;
        } else {
            c->auth_flags |= AUTH_REQUIRED;
        }
    }
}

// ---- answers -------------------------------------------------------------------------------------

namespace {

// Makes the template `name` the prepared answer: its status (`status` when it has none), its type,
// and its body in post_body. The record is to show the status sent.
void prepare_page(CONNECTION_T *c, const char *name, int status) {
    int own = -1;
    std::unique_ptr<TemplatePage> page = template_section ? template_section->get(c, name, &own) : nullptr;
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->version = HEADER_HTTP11;
    h->status = own == -1 ? status : own;
    c->log.status = h->status;
    h->headers.push_back({true, "Content-Type", page && !page->mime.empty() ? page->mime : "text/plain"});
    h->headers.push_back({true, "Cache-Control", "no-cache"});
    http_header_free(c->response);
    c->response = h;
    if (!c->post_body)
        c->post_body.reset(new Filebuf);
    Filebuf empty;
    c->post_body->Swap(page ? &page->body : &empty);
}

} // namespace

void access_block(CONNECTION_T *c) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions", c->client_ip.c_str());
    // Not 200: a refusal must not pass for the page asked for.
    prepare_page(c, "noaccess", 403);
    // The policy's refusal already named itself in the record (check_and_setup); process_auth sends the page.
    answer_block_note(c, {"noaccess", nullptr, nullptr, nullptr, nullptr, nullptr, c->response->status});
}

void report_password_change(CONNECTION_T *c) {
    prepare_page(c, "password", 200);
}

int set_access_error_code(CONNECTION_T *c, int code) {
    static constexpr struct {
        const char *reason;
        int status;
    } kCodes[] = {
        {"Access Policy Denied", 403},           {"Proxy Authentication Required", 407},
        {"WWW Authentication Required", 401},    {"unacceptable credential length", 401},
        {"negative in password cache", 403},     {"Invalid LSA Auth", 403},
        {"Invalid LDAP Auth", 403},              {"Invalid SSO Auth", 403},
    };
    bool known = code >= ACCESS_DENIED && code <= ACCESS_INVALID_SSO;
    // The challenge or page goes out later, from process_auth.
    answer_block_note(c, {nullptr, nullptr, "access-restrictions",
                          known ? kCodes[code - 1].reason : "Access Policy Denied", "access-restrictions",
                          known ? kCodes[code - 1].reason : "Unspecified",
                          known ? kCodes[code - 1].status : 403});
    return code;
}

void unset_access_error_code(CONNECTION_T *c) {
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->log.set_cachecode(0);
    c->log.set_peercode(0);
    c->log.status = 200;
    // assign(1, '-') rather than = "-": g++ 12 warns wrongly (-Wrestrict) on the latter when inlined.
    for (std::string *field : {&c->log.peer, &c->log.filter_name, &c->log.filtering_reason})
        field->assign(1, '-');
}

std::string access_proxy_host() {
    std::string host = proxyhost[0] ? std::string(proxyhost) : general_section ? general_section->hostname_get() : "";
    if (host.size() > 255)
        host.resize(255);
    return host;
}

// ---- the authentication processor ----------------------------------------------------------------

namespace {

// The challenge that ends the request: 401 for origin-form requests, 407 otherwise. The record
// shows the status sent, whatever the error code's own (a failed NTLM or Negotiate login is
// "Invalid SSO Auth", yet what the client gets is a challenge, not a refusal).
int challenge(CONNECTION_T *c, bool www, const AccessOffers &offers, const std::string &realm) {
    http_header_free(c->response);
    c->response = auth_header(www, offers.negotiate, offers.ntlm, realm.c_str());
    c->keepalive_client = 0;
    c->log.status = c->response->status;
    return 1;
}

// A credential value that cannot be relayed to the authentication service: 400, and the
// connection ends.
int refuse_value(CONNECTION_T *c) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] authorization value with control characters refused",
           c->client_ip.c_str());
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->version = HEADER_HTTP11;
    h->status = 400;
    http_header_free(c->response);
    c->response = h;
    c->keepalive_client = 0;
    c->auth_flags |= AUTH_REQUIRED;
    answer_mark(c, 400, "security-restrictions", "invalid authorization");
    return 1;
}

// Admits the user a handshake authenticated on this connection, if the rules let that user in.
// True when the request may go on.
bool authenticated_admit(CONNECTION_T *c, const AccessRules &rules, const std::string &address, bool forwarded) {
    // Views into the connection: made after the handshake set auth_user.
    const AccessRequest client = access_request(c, address, forwarded);
    const std::string user = c->auth_user;
    // The directory's groups of the user the handshake named, as a Basic login would get them.
    set_connection_dn(user.size() <= CREDENTIAL_MAX ? user : std::string(), c);
    access_section->check_and_setup(c, rules, client, user, user);
    if (c->auth_flags & AUTH_REQUIRED)
        return false;
    unset_access_error_code(c);
    return true;
}

// PAM reads both texts up to their first NUL while the rules, the cache and the logs see them
// whole: "alice\0admin" would be checked as alice and matched as admin. Control characters in a
// user name would also end up in every log line that names the user.
bool credentials_readable(const char *user, const char *colon, const char *end) {
    for (const char *p = user; p < colon; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    return !std::memchr(colon + 1, '\0', static_cast<std::size_t>(end - colon - 1));
}

} // namespace

int access_auth(CONNECTION_T *c, Filebuf *) {
    if (!access_section)
        return 0;
    std::shared_ptr<const AccessRules> rules = access_section->rules_get();
    const bool negotiate = rules->ntlm;
    const AccessOffers offers = access_offers(*rules, kerberos_ready());
    const char *ip = c->client_ip.c_str();

    if (const url_command_t *command = url_command_find(c->url_commands, "password");
        command && command->options && !command->options->empty()) {
        const std::string &user = *command->options;
        int count = password_cache_user_flush(user);
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] %d records for user: %s flushed from cache", ip, count, user.c_str());
        c->variables["USERNAME"] = user;
        c->variables["PASSCOUNT"] = std::to_string(count);
        report_password_change(c);
        answer_mark(c, 0, "url-command", "password");
        return 1;
    }

    bool forwarded;
    const std::string address = access_client_address(*rules, c, &forwarded);
    const AccessRequest client = access_request(c, address, forwarded);
    std::string realm = access_proxy_host();
    const HEADER *r = c->request;
    bool www = r->type == HEADER_TYPE_ORIGIN;
    const char *credentials = nullptr;
    if (www) {
        // Credentials for the proxy itself, not for a site the client was redirected from.
        bool host_ours = !r->host_header || equals_nocase(r->host_header, realm);
        bool url_ours = !r->host || equals_nocase(r->host, realm);
        if (host_ours && url_ours)
            credentials = r->authorization;
    } else {
        credentials = r->proxy_authorization;
    }

    if (credentials) {
        const char *space = std::strchr(credentials, ' ');
        if (!space) {
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] invalid authorization header", ip);
        } else {
            // Scheme names are case-insensitive: "basic" is Basic, not an unknown scheme.
            const bool basic = auth_scheme_is(credentials, "Basic");
            const bool ntlm = auth_scheme_is(credentials, "NTLM");
            const bool negotiate_scheme = auth_scheme_is(credentials, "Negotiate");
            if (basic)
                c->auth_scheme = AUTH_SCHEME_BASIC;
            else if (ntlm)
                c->auth_scheme = AUTH_SCHEME_NTLM;
            else if (negotiate_scheme)
                c->auth_scheme = AUTH_SCHEME_NEGOTIATE;
            if (basic) {
                char decoded[BASIC_DECODED_MAX];
                int n = from64tobits(decoded, sizeof decoded, space + 1);
                const char *colon = n > 3 ? static_cast<const char *>(std::memchr(decoded, ':', n)) : nullptr;
                if (colon && credentials_readable(decoded, colon, decoded + n)) {
                    std::string user(static_cast<const char *>(decoded), colon);
                    std::string password(colon + 1, static_cast<const char *>(decoded) + n);
                    if (user.size() <= CREDENTIAL_MAX)
                        set_connection_dn(user, c);
                    else
                        set_connection_dn(std::string(), c);
                    access_section->check_and_setup(c, *rules, client, user, password);
                    if (!(c->auth_flags & AUTH_REQUIRED)) {
                        unset_access_error_code(c);
                        return 0;
                    }
                    set_access_error_code(c, www ? ACCESS_WWW_AUTH : ACCESS_PROXY_AUTH);
                    return challenge(c, www, offers, realm);
                }
            } else if (negotiate && (ntlm || negotiate_scheme)) {
                if (c->auth_state != AUTH_STATE_DONE) {
                    int step = ntlm_communicate(c, credentials, rules->auth_service, address);
                    if (step == NTLM_BAD_REQUEST)
                        return refuse_value(c);
                    if (step == NTLM_CHALLENGE) {
                        c->auth_flags |= AUTH_REQUIRED;
                        set_access_error_code(c, www ? ACCESS_WWW_AUTH : ACCESS_PROXY_AUTH);
                        send_auth_request_to_client(c, www);
                        return 1;
                    }
                }
                if (c->auth_state == AUTH_STATE_DONE) {
                    if (authenticated_admit(c, *rules, address, forwarded))
                        return 0;
                    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] NTLM user [%s] denied by access restrictions", ip,
                           c->auth_user.c_str());
                }
                c->auth_flags |= AUTH_REQUIRED;
                set_access_error_code(c, ACCESS_INVALID_SSO);
                return challenge(c, www, offers, realm);
            }
        }
        // Credentials nobody can read count as none: the rules below decide whether the client
        // is admitted anyway, challenged or refused.
    }

    if (!access_section->check_and_setup(c, *rules, client)) {
        access_block(c);
        return 1;
    }
    statincr_ipaddresses(address);
    if (!(c->auth_flags & AUTH_REQUIRED)) {
        unset_access_error_code(c);
        return 0;
    }
    // A connection a handshake authenticated is not asked again.
    if (negotiate && c->auth_state == AUTH_STATE_DONE) {
        c->auth_flags &= ~AUTH_REQUIRED;
        if (authenticated_admit(c, *rules, address, forwarded))
            return 0;
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access restrictions: blocked user[%s]", ip, c->auth_user.c_str());
    }
    set_access_error_code(c, www ? ACCESS_WWW_AUTH : ACCESS_PROXY_AUTH);
    return challenge(c, www, offers, realm);
}

AccessOffers access_offers(const AccessRules &rules, bool kerberos) {
    AccessOffers offers;
    offers.negotiate = rules.ntlm && (kerberos || !rules.auth_service.empty());
    offers.ntlm = rules.ntlm && !rules.auth_service.empty();
    return offers;
}

void access_negotiate_warn() {
    if (!access_section)
        return;
    std::shared_ptr<const AccessRules> rules = access_section->rules_get();
    if (!rules->ntlm || !rules->auth_service.empty())
        return;
    putlog(LOG_WARNING | LOG_SECURITY, kerberos_ready()
                                           ? "access: no authentication service is set: NTLM is not offered"
                                           : "access: neither Kerberos keys nor an authentication service: Negotiate "
                                             "and NTLM are not offered");
}

// ---- the authentication stage --------------------------------------------------------------------

Stage process_auth(CONNECTION_T *c, Filebuf *body) {
    c->log.username.assign(1, '-'); // not = "-": g++ 12 warns wrongly (-Wrestrict) when inlined
    processors.Execute(processor_kind::auth, c, body);
    if (!c->username.empty()) {
        statincr_users(c->username);
        c->log.username = c->username;
        c->variables["USERNAME"] = c->username;
    }
    if (!c->response)
        return (c->auth_flags & AUTH_REQUIRED) ? Stage::answered : Stage::next;

    // The client may already be sending a body: take it off the connection first (up to the upload
    // buffer), or the answer could be lost in a reset, and a connection-based handshake (NTLM) needs
    // the connection for its next leg. A chunked body is read to its end, up to the same size,
    // each wait bounded by the connection's timeout. A larger body ends the connection instead.
    const HEADER *r = c->request;
    bool sized = (r->flags & HEADER_LENGTH_KNOWN) && r->content_length > 0;
    std::uint64_t limit = general_section ? general_section->maxubuffer_get(c) : 0;
    bool readable = sized ? r->content_length <= limit : r->chunked && limit > 0;
    if (readable && c->client_socket) {
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it", "process_auth", 1011);
        TransferResult read =
            body_read(c->client_socket, nullptr, sized ? static_cast<std::int64_t>(r->content_length) : -1,
                      !sized, c->timeout, limit);
        if (!read.complete || read.too_large)
            c->keepalive_client = 0;
        else
            c->flags |= CONN_BODY_READ;
    } else if (sized || r->chunked) {
        c->keepalive_client = 0;
    }

    HEADER *response = c->response;
    std::size_t length = c->post_body ? c->post_body->len() : 0;
    response->flags |= HEADER_LENGTH_KNOWN;
    response->content_length = length;
    response->chunked = false;
    if (c->log.status == 0) // refusals and challenges have set the status their record shows
        c->log.status = response->status;
    c->log.size = 0;
    if (header_send(response, c, nullptr, 0, HEADER_TO_CLIENT, &HEADER_SEND_OWN) == 0 && length && !(c->flags & CONN_HEAD) &&
        c->client_socket && !(c->flags & CONN_DETACHED)) {
        c->client_socket->Write(c->post_body->data(), static_cast<long>(length));
        c->client_socket->Flush();
        c->log.size = length;
    }
    if (response->headers.size() && response->headers[0].name == "Content-Type")
        c->log.mime = response->headers[0].value;
    http_header_free(c->response);
    c->response = nullptr;
    c->post_body.reset();
    return Stage::answered;
}
