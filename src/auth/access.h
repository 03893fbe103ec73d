// Access rules ("access"): for every request, whether the client may use the proxy at all, whether
// it must log in, and what the matched rule grants (permissions, filters to bypass, profiles, a web
// interface login, a statistics set).
//
// Two lists of rules, allow and deny, are matched by listener, client address and user name. The
// global "allow_first" decides which list is consulted first, and so what happens to a client that
// matches neither. The rules are compiled by update() into an immutable snapshot; a request copies
// the snapshot pointer under the read lock and matches, checks passwords (PAM may take seconds) and
// applies the rule without any lock.
#pragma once

#include "config/regexp.h"
#include "config/section.h"
#include "pipeline/stage.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ClientStatsTable;
class Filebuf;
class Stats;
struct CONNECTION_T;

// One compiled rule.
struct Access {
    // The rule used when no rule decides and the client is admitted: every permission, no login.
    Access();
    // Compiles an entry; `context` names it in messages about its user-name pattern.
    Access(const Item &item, const std::string &context);
    // Copies share the statistics set (one more reference).
    Access(const Access &other);
    Access &operator=(const Access &) = delete;
    ~Access();

    bool enabled = true;
    std::string comment;
    bool verbose = false;
    StringList ldapprofiles;
    StringList interfaces;
    IpRangeList addresses;
    bool external_auth = false;
    std::string username;
    std::string password;
    int permissions = -1; // ACCESS_* bits
    int bypass = 0;       // BYPASS_* bits
    std::string interface_username;
    std::string interface_password;
    StringList profiles;                           // each name once
    std::shared_ptr<const Regex> username_pattern; // from `username`, whatever external_auth says
    Stats *stats = nullptr;                        // the rule's statistics set; one reference held
    // Its clients' own sets, which count on `stats` too; shared by the copies of the rule.
    std::shared_ptr<ClientStatsTable> clients;
};

// What one update() publishes; never changed once published.
struct AccessRules {
    bool allow_first = false;
    bool ntlm = false;
    IpRangeList trusted_forwarders; // clients whose X-Forwarded-For names the real client
    std::string auth_service;       // host of the authentication service (NTLM, Negotiate); "": none
    std::vector<Access> allow;
    std::vector<Access> deny;
    Access default_rule;
};

// What matching reads of one request.
struct AccessRequest {
    std::string_view address; // client address: the trusted X-Forwarded-For value or client_ip
    bool forwarded = false;   // the address came from X-Forwarded-For
    std::string_view client_ip;
    std::string_view interface_ip;
    int listen_port = 0;
    const std::string *user = nullptr; // given credentials; null when absent
    const std::string *password = nullptr;
    bool passwords_refused = false; // the client failed too often: no rule's password matches
    std::string_view auth_user; // user authenticated by the authentication service; empty: none
    const StringList *ldap_profiles = nullptr;
};

// True when a listener pattern ("address:port", "*" for either, "*:*") names the listener.
bool access_interface_matches(std::string_view pattern, std::string_view interface_ip, int listen_port);
// The rule that applies to the request, or null when the client is refused. A client address that
// is not dotted IPv4 is logged and refused as soon as a rule with addresses would read it.
const Access *access_check(const AccessRules &rules, const AccessRequest &request);

// The client address access rules see: the last address of X-Forwarded-For when the connection
// comes from a trusted forwarder and the request carries one, else the connection's address.
std::string access_client_address(const AccessRules &rules, const CONNECTION_T *connection, bool *forwarded);
// The client address the access-log records show: access_client_address with the current rules
// (the connection's own address when the access section does not exist). Takes the read lock.
std::string access_log_client(const CONNECTION_T *connection);
// The request without credentials as matching reads it; views into the connection and `address`.
AccessRequest access_request(const CONNECTION_T *connection, std::string_view address, bool forwarded);

class AccessSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration (allow list, then deny list, both of ENTRY's fields) and registers
    // access_auth as the authentication processor.
    AccessSection();
    // Recompiles both lists (write lock held); the default rule and its statistics are kept.
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const AccessRules> rules_get();
    bool is_ntlm_enabled();

    // Applies a rule to the connection of a client at `address`: identity (or the demand for
    // credentials), profiles, bypass bits, permissions, interface login and statistics set.
    static void setup(CONNECTION_T *connection, const Access &rule, std::string_view address);
    // Admits the request without credentials (`client`, from access_request). False when the
    // client is refused (logged, record marked; the caller sends the block page).
    bool check_and_setup(CONNECTION_T *connection, const AccessRules &rules, const AccessRequest &client);
    // Verifies credentials; the outcome is AUTH_REQUIRED clear (accepted) or set, and `username`.
    void check_and_setup(CONNECTION_T *connection, const AccessRules &rules, const AccessRequest &client,
                         const std::string &user, const std::string &password);

private:
    std::shared_ptr<const AccessRules> rules_; // replaced by update(), copied under the read lock
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern AccessSection *access_section;

// The authentication processor: 1 when it prepared the answer that ends the request in
// connection->response (its body in post_body), 0 when the request goes on.
int access_auth(CONNECTION_T *connection, Filebuf *body);
// Prepares the "noaccess" page as the answer, with 403 unless its template entry sets a status.
void access_block(CONNECTION_T *connection);
// Prepares the "password" page as the answer.
void report_password_change(CONNECTION_T *connection);
// Why access failed, as set_access_error_code takes it: each code has its reason text and status.
enum AccessErrorCode : int {
    ACCESS_DENIED = 1,             // "Access Policy Denied", 403
    ACCESS_PROXY_AUTH = 2,         // "Proxy Authentication Required", 407
    ACCESS_WWW_AUTH = 3,           // "WWW Authentication Required", 401
    ACCESS_CREDENTIAL_LENGTH = 4,  // "unacceptable credential length", 401
    ACCESS_NEGATIVE_CACHED = 5,    // "negative in password cache", 403
    ACCESS_INVALID_LSA = 6,        // "Invalid LSA Auth", 403
    ACCESS_INVALID_LDAP = 7,       // "Invalid LDAP Auth", 403
    ACCESS_INVALID_SSO = 8,        // "Invalid SSO Auth", 403
};
// Marks the template variables and the log record with why access failed (an AccessErrorCode;
// another number reads as "Access Policy Denied" with the reason "Unspecified"). Returns `code`.
int set_access_error_code(CONNECTION_T *connection, int code);
void unset_access_error_code(CONNECTION_T *connection);

// Called by update() for every interface user name whose login (name and password) a rule held
// before and no rule holds any more: the web interface ends that user's sessions. Installed at
// start-up by the interface (a layer above); called with the section's write lock held, so it
// must take no section lock.
using AccessLoginChangedFn = void (*)(const std::string &interface_user);
void access_interface_login_hook_set(AccessLoginChangedFn hook);

// The proxy's own host name: the -H option, else the general section's host name.
std::string access_proxy_host();

// Which schemes a challenge offers besides Basic: Negotiate when it can be verified (Kerberos is
// ready or a service is set), NTLM only when a service is set; neither with `ntlm` off.
struct AccessOffers {
    bool negotiate = false;
    bool ntlm = false;
};
AccessOffers access_offers(const AccessRules &rules, bool kerberos);
// Warns (start-up) when `ntlm` is on but a scheme it would offer cannot be verified.
void access_negotiate_warn();

// The authentication stage of the request driver: runs the authentication processor and sends the
// answer it prepared. Stage::next when the request may go on, Stage::answered when it ended here
// (the caller writes the record).
Stage process_auth(CONNECTION_T *connection, Filebuf *body);
