// Negotiate with Kerberos: the proxy is a GSS-API acceptor for its service principal and verifies
// a client's token itself, in one step: a SPNEGO-wrapped or bare Kerberos AP-REQ names the client's
// principal, which becomes the connection's user. Anything it cannot verify in one token (an
// NTLMSSP message under "Negotiate", a ticket for another principal) is left to the authentication
// service (auth/ntlmauth).
//
// The principal comes from -K (a name, or "GSS_C_NO_NAME" for any key of the keytab; none: "HTTP"
// at this host's name); the keys from the Kerberos library's own configuration (KRB5_KTNAME).
// The credentials are acquired once at start-up and shared read-only by every worker afterwards.
#pragma once

#include "runtime/log.h"

#include <gssapi/gssapi.h>

#include <string>

struct CONNECTION_T;

// Acquires the acceptor credentials for the principal of -K (start-up, before anything is served).
// 0 on success (Kerberos is ready), -1 when the name could not be made or the credentials could
// not be acquired (logged; Kerberos stays off). Not `required` (Negotiate is off), the steps and
// failures are logged at the debug level only.
int setup_gss_service_name(bool required = true);
// Whether setup_gss_service_name succeeded.
bool kerberos_ready();

// The fully qualified name of this host, or "" when it cannot be found (logged).
std::string gethost_name();

// One Kerberos attempt on the credentials `value` ("Negotiate <base64>" or "NTLM <base64>"). 200:
// verified, auth_user holds the client's principal and auth_state is AUTH_STATE_DONE. 407: not
// verified; when the mechanism produced an answer token, auth_challenge holds "<scheme> <base64>".
int try_kerberos_authentication(CONNECTION_T *c, const char *value);

// Logs a GSS-API failure of `function` (at `line`) with the texts of both status codes. 1 when
// `major` is a routine or calling error, 0 otherwise (nothing logged).
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char *function, int line,
                  int level = LOG_ERROR | LOG_SECURITY);
