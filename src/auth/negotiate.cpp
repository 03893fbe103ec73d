/*
 * Kerberos and SPNEGO ("Negotiate") authentication of proxy clients. setup_gss_service_name
 * imports the service principal, either the configured one or "HTTP@" plus this host's name, and
 * acquires acceptor credentials; these are kept in the file's shared globals and mark the module
 * ready. try_kerberos_authentication splits an Authorization value into scheme and Base64 token
 * and runs one GssAuth attempt. That attempt decodes and unwraps the token, accepts it under
 * krblock, reads the client's name, and wraps any reply token back in SPNEGO. On 200 the
 * connection gets the user; on anything else it gets 407 and, when there is a reply token, a
 * challenge.
 */
#include "auth/negotiate.h"

#include "auth/spnego.h"
#include "http/base64.h"
#include "http/header.h"
#include "http/headerlog.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "session/record.h"

#include <gssapi/gssapi_krb5.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// The longest "<scheme> <base64>" challenge passed on to a client; a longer one is refused.
constexpr std::size_t CHALLENGE_MAX = 65533;
// Text of both status codes of a failure.
constexpr std::size_t GSS_ERROR_TEXT = 1024;
// A principal shown as a user name: what the access rules and logs accept.
constexpr std::size_t PRINCIPAL_MAX = 510;

// Set from krbSrvPrinc only when that is non-empty, so an empty setting keeps the earlier value;
// empty here means the principal is derived from the host name.
std::string service_principal;
// Stays GSS_C_NO_NAME when the principal is literally "GSS_C_NO_NAME" (any case), so credentials
// are acquired for no particular name.
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
// Set only when gss_acquire_cred succeeds; reported by kerberos_ready().
bool ready = false;
// gss_accept_sec_context shares the acceptor credentials and the library's replay cache; one
// attempt at a time.
std::mutex krblock;

// Outcomes of one verification, beyond the HTTP-like 200, 407 and 500.
constexpr int VERIFY_FAILED = -1;        // the mechanism refused the token
// Positive, so it cannot be mistaken for VERIFY_FAILED; the caller maps it, like 407 and 500, to a
// 407 whose challenge is empty, since this path has no output token.
constexpr int VERIFY_NAME_FAILED = 1;    // accepted, but the client's name could not be read

// One attempt: its buffers, context and names, released whatever way the attempt ends.
class GssAuth {
public:
    GssAuth() = default;
    GssAuth(const GssAuth &) = delete;
    GssAuth &operator=(const GssAuth &) = delete;
    // Each handle is released only if set; the context is deleted without an output token because
    // nothing is sent to the client after failure.
    ~GssAuth() {
        OM_uint32 minor = 0;
        if (output_.length)
            gss_release_buffer(&minor, &output_);
        if (client_ != GSS_C_NO_NAME)
            gss_release_name(&minor, &client_);
        if (context_ != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }

    // Decodes the client's token and, when it is SPNEGO, takes out the mechanism token.
    void input_set(const char *text, const char *ip);
    // Runs the acceptor on the token: 200, 407, 500, VERIFY_FAILED or VERIFY_NAME_FAILED.
    int validate(const char *ip);

    const std::string &user() const { return user_; }
    const std::string &answer() const { return answer_; }

private:
    bool name_read();
    int answer_make();

    // Owns the decoded bytes; it is not resized after input_ is set from it.
    std::vector<std::uint8_t> decoded_;
    // What the acceptor receives: the whole decoded token, or the mechanism token taken out of a
    // SPNEGO NegTokenInit.
    std::span<const std::uint8_t> input_;
    std::span<const std::uint8_t> mech_;
    bool spnego_ = false;
    OM_uint32 major_ = 0;
    OM_uint32 minor_ = 0;
    OM_uint32 flags_ = 0;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    gss_buffer_desc output_{0, nullptr};
    gss_name_t client_ = GSS_C_NO_NAME;
    std::string user_;
    std::string answer_; // the output token in Base64, wrapped when the input was
};

// The +3 leaves slack for the decoder, then the buffer shrinks to the bytes actually written. When
// SPNEGO parsing fails, input_ keeps the raw token, so a bare Kerberos token is still tried. Codes
// 100 to 199 are logged at debug level only, with an extra line when the token is NTLM; other
// codes are logged as invalid.
void GssAuth::input_set(const char *text, const char *ip) {
    decoded_.resize(base64_decode_len(text) + 3);
    decoded_.resize(static_cast<std::size_t>(base64_decode(decoded_.data(), text, decoded_.size())));
    input_ = decoded_;
    SpnegoInit init;
    int rc = spnego_parse_init(decoded_, &init);
    if (rc == SPNEGO_OK) {
        input_ = init.mech_token;
        mech_ = init.first_mech;
        spnego_ = true;
        return;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: parseNegTokenInit:%d kerberosTokenLength:%d", "base64_to_input_token",
           __LINE__, rc, static_cast<int>(decoded_.size()));
    if (rc >= 100 && rc < 200) {
        // "NTLMSSP" is compared with its terminating NUL (8 bytes); byte 8 is the NTLM message
        // type, which is why at least 9 bytes are required.
        if (decoded_.size() >= 9 && std::memcmp(decoded_.data(), "NTLMSSP", 8) == 0)
            putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: received type %d NTLM token", "base64_to_input_token", __LINE__,
                   decoded_[8]);
        return;
    }
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s:%d: Invalid GSS-SPNEGO query [%d]", ip, "base64_to_input_token",
           __LINE__, rc);
}

bool GssAuth::name_read() {
    gss_buffer_desc text{0, nullptr};
    OM_uint32 minor = 0;
    if (GSS_ERROR(gss_display_name(&minor, client_, &text, nullptr))) {
        check_gss_err(GSS_S_FAILURE, minor, "gss_display_name()", __LINE__);
        return false;
    }
    user_.assign(static_cast<const char *>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    // The name becomes the user of access rules and log lines: it must read as one.
    bool printable = !user_.empty() && user_.size() <= PRINCIPAL_MAX;
    for (unsigned char ch : user_)
        printable = printable && ch > 0x20 && ch != 0x7f;
    if (!printable) {
        putlog(LOG_ERROR | LOG_SECURITY, "kerberos: client name of %zu bytes refused", user_.size());
        user_.clear();
    }
    return printable;
}

// Wraps and encodes the output token: 0, or 500 when it cannot be passed on.
int GssAuth::answer_make() {
    std::span<const std::uint8_t> token(static_cast<const std::uint8_t *>(output_.value), output_.length);
    std::vector<std::uint8_t> wrapped;
    if (spnego_) {
        // The SPNEGO state follows the acceptor: incomplete while it wants another round, else
        // completed, echoing the client's first mechanism.
        int state = major_ == GSS_S_CONTINUE_NEEDED ? SPNEGO_ACCEPT_INCOMPLETE : SPNEGO_ACCEPT_COMPLETED;
        if (int rc = spnego_make_targ(state, mech_, token, &wrapped); rc != 0) {
            putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: makeNegTokenTarg failed with rc=%d", "validate_security_credentials",
                   __LINE__, rc);
            return 500;
        }
        token = wrapped;
    }
    // Both the failure to wrap and the size check give 500 rather than sending a truncated
    // challenge.
    if (base64_encode_len(token.size()) > CHALLENGE_MAX) {
        putlog(LOG_ERROR | LOG_SECURITY, "kerberos: answer token of %zu bytes refused", token.size());
        return 500;
    }
    answer_.resize(base64_encode_len(token.size()));
    int n = base64_encode(answer_.data(), token.data(), token.size(), answer_.size());
    answer_.resize(static_cast<std::size_t>(n));
    return 0;
}

// Each attempt starts with an empty context_, so every request's token is accepted on a fresh
// context. Only the library call runs under krblock; logging and encoding happen outside it.
int GssAuth::validate(const char *ip) {
    gss_buffer_desc input{input_.size(), const_cast<std::uint8_t *>(input_.data())};
    {
        std::lock_guard guard(krblock);
        // No delegated credential is asked for: the proxy acts for nobody.
        major_ = gss_accept_sec_context(&minor_, &context_, global_server_creds, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                        &client_, nullptr, &output_, &flags_, nullptr, nullptr);
    }
    // With an output token: an error gives 500, continuation gives 407 with the answer, and
    // completion needs a readable name for 200.
    if (output_.length) {
        if (GSS_ERROR(major_)) {
            check_gss_err(major_, minor_, "gss_accept_sec_context()", __LINE__);
            return 500;
        }
        if (answer_make() != 0)
            return 500;
        if (major_ & GSS_S_CONTINUE_NEEDED) {
            putlog(LOG_SECURITY, "%s:%d: continuation needed", "validate_security_credentials", __LINE__);
            return 407;
        }
        if (!name_read())
            return 500;
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: authenticated %s", "validate_security_credentials", __LINE__,
               user_.c_str());
        return 200;
    }
    // Without an output token: an error is VERIFY_FAILED, and continuation with nothing to send is
    // 500.
    if (GSS_ERROR(major_)) {
        check_gss_err(major_, minor_, "gss_accept_sec_context()", __LINE__);
        return VERIFY_FAILED;
    }
    if (major_ & GSS_S_CONTINUE_NEEDED) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: continuation needed, but no token generated",
               "validate_security_credentials", __LINE__);
        return 500;
    }
    if (!name_read())
        return VERIFY_NAME_FAILED;
    putlog(LOG_SECURITY, "kerberos: [IP:%s] %s:%d: User %s authenticated", ip, "validate_security_credentials",
           __LINE__, user_.c_str());
    return 200;
}

} // namespace

// gethostname gets size-1 so the array stays NUL-terminated even when the name is truncated. The
// result is the reverse lookup of the first address found (NI_NAMEREQD), not the canonical name.
// Any failure gives "", which setup_gss_service_name reports as an undetermined host name.
std::string gethost_name() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: gethostname: [%d:%s]", "gethost_name", __LINE__, e, std::strerror(e));
        return "";
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    if (int rc = getaddrinfo(host, nullptr, &hints, &list); rc != 0 || !list) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: hostname: %s getaddrinfo:%d:%s", "gethost_name", __LINE__, host, rc,
               gai_strerror(rc));
        return "";
    }
    char name[NI_MAXHOST] = {};
    int rc = getnameinfo(list->ai_addr, list->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    freeaddrinfo(list);
    if (rc != 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: error while resolving ip address with getnameinfo: %s", "gethost_name",
               __LINE__, gai_strerror(rc));
        return "";
    }
    putlog(LOG_SECURITY, "GSS setup: hostname: %s", name);
    return name;
}

// Returns 0 without logging when major is no error, else 1 after one log line. Major messages come
// first, then minor ones unless minor is 0, joined by ", "; for example, "A" and "B" give "A, B".
// A message that would make the text reach GSS_ERROR_TEXT is dropped whole, not cut.
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char *function, int line, int level) {
    if (!GSS_ERROR(major))
        return 0;
    std::string text;
    // Each code may expand to several messages; the message context walks them.
    for (int kind : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
        OM_uint32 code = kind == GSS_C_GSS_CODE ? major : minor;
        // The mechanism code is the second kind, so this break ends the outer loop.
        if (kind == GSS_C_MECH_CODE && code == 0)
            break;
        OM_uint32 context = 0, status = 0;
        do {
            gss_buffer_desc message{0, nullptr};
            if (GSS_ERROR(gss_display_status(&status, code, kind, GSS_C_NO_OID, &context, &message)))
                break;
            std::string_view part(static_cast<const char *>(message.value), message.length);
            if (text.size() + part.size() + 2 < GSS_ERROR_TEXT) {
                if (!text.empty())
                    text += ", ";
                text.append(part);
            }
            gss_release_buffer(&status, &message);
        } while (context != 0);
    }
    putlog(level, "Kerberos: %s:%d failed: %s", function, line, text.c_str());
    return 1;
}

// Returns 0 when ready, -1 after an import or acquire failure.
int setup_gss_service_name(bool required) {
    // Not required (Negotiate is off): what goes wrong is no one's concern until it is turned on.
    const int failure = required ? LOG_ERROR | LOG_SECURITY : LOG_DEBUG | LOG_SECURITY;
    const int info = required ? LOG_SECURITY : LOG_DEBUG | LOG_SECURITY;
    if (krbSrvPrinc[0])
        service_principal = krbSrvPrinc;
    // A missing principal is only a warning when Negotiate is required, because a host-derived one
    // follows.
    putlog(service_principal.empty() && required ? LOG_WARNING | LOG_SECURITY : info,
           "GSS setup: Kerberos Service Principal: %s", service_principal.empty() ? "NULL" : service_principal.c_str());
    OM_uint32 major = 0, minor = 0;
    if (service_principal.empty()) {
        std::string host = gethost_name();
        if (host.empty()) {
            putlog(failure, "%s:%d: Local hostname could not be determined. Please specify the service "
                   "principal", "setup_gss_service_name", __LINE__);
            return -1;
        }
        std::string derived = "HTTP@" + host;
        putlog(info, "GSS setup: Kerberos Service Principal: %s [derived from hostname]", derived.c_str());
        putlog(info, "GSS Setup: service_principal HAS NOT been defined: calling gss_import_name for derived "
               "service principal: %s", derived.c_str());
        gss_buffer_desc text{derived.size(), derived.data()};
        major = gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &server_name);
    } else if (strcasecmp(service_principal.c_str(), "GSS_C_NO_NAME") == 0) {
        putlog(info, "GSS Setup: calling gss_import_name with GSS_C_NO_NAME");
        server_name = GSS_C_NO_NAME;
    } else {
        putlog(info, "%s:%d service principal name demanded: %s", "setup_gss_service_name", __LINE__,
               service_principal.c_str());
        putlog(info, "GSS Setup: calling gss_import_name for service principal: %s",
               service_principal.c_str());
        gss_buffer_desc text{service_principal.size(), service_principal.data()};
        // GSS_C_NO_OID lets the mechanism read the configured text in its default name syntax.
        major = gss_import_name(&minor, &text, GSS_C_NO_OID, &server_name);
    }
    if (check_gss_err(major, minor, "gss_import_name()", __LINE__, failure))
        return -1;
    major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                             &global_server_creds, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        check_gss_err(major, minor, "gss_acquire_cred()", __LINE__, failure);
        putlog(failure, "security: kerberos: failed: %s for %s", "Acquire_Server_Credentials",
               service_principal.empty() ? "(derived)" : service_principal.c_str());
        if (server_name != GSS_C_NO_NAME)
            gss_release_name(&minor, &server_name); // nothing will accept with it
        return -1;
    }
    ready = true;
    return 0;
}

// True only after a successful setup_gss_service_name.
bool kerberos_ready() {
    return ready;
}

int try_kerberos_authentication(CONNECTION_T *c, const char *value) {
    const char *ip = c->client_ip.c_str();
    // The header text is built only when debug security logging is on.
    if (putlog_enabled(LOG_DEBUG | LOG_SECURITY))
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: request:%d auth_header:\n%s", "try_kerberos_authentication",
               __LINE__, c->requests, header_log_text(c->request ? c->request->raw : nullptr).c_str());
    const char *space = value ? std::strchr(value, ' ') : nullptr;
    // Returns 407 without changing auth_challenge.
    if (!space)
        return 407;
    // The scheme is kept to at most 12 bytes, so "Negotiate" (9) stays whole; the token starts
    // after the first space.
    std::string scheme(value, static_cast<std::size_t>(space - value) > 12 ? 12 : space - value);
    GssAuth attempt;
    attempt.input_set(space + 1, ip);
    int result = attempt.validate(ip);
    // A mechanism refusal keeps whatever challenge the connection already had.
    if (result == VERIFY_FAILED) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %s ***", ip, "try_kerberos_authentication",
               __LINE__, scheme.c_str());
        return 407;
    }
    if (result == 200) {
        c->auth_user = attempt.user();
        c->auth_state = AUTH_STATE_DONE;
        return 200;
    }
    // The 407, 500 and VERIFY_NAME_FAILED results all end here, and each is returned to the caller
    // as 407.
    c->auth_challenge.clear();
    if (!attempt.answer().empty())
        c->auth_challenge = scheme + " " + attempt.answer();
    putlog(LOG_WARNING | LOG_SECURITY, "%s:%d: state:%d  challenge:[%s]", "try_kerberos_authentication", __LINE__,
           result, c->auth_challenge.c_str());
    return 407;
}
