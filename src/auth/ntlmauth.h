// NTLM and Negotiate towards clients: what Kerberos (auth/negotiate) cannot verify in one token is
// relayed to the authentication service, an HTTP endpoint on port 8080 of the host the access
// section's "auth_service" names, which runs the handshake and finally names the user.
//
// One round trip per client request: the client's Proxy-Authorization goes to the service as
//   GET http://<service>/authenticate HTTP/1.1
//   Host: <service>
//   X-Forwarded-For: <client address as the access rules see it>
//   Proxy-Authorization: <the client's value, unchanged>
//   Connection: Keep-Alive
// and the service answers 407 with the next challenge in Proxy-Authenticate (the handshake goes
// on: the client gets that challenge on its kept connection and its next request carries the
// answer), or 200 with the user name in Proxy-Authenticate (and optionally "dn;groups" directory
// information in Location). Anything else ends the handshake.
//
// The handshake belongs to its client connection: the service connection, the challenge and the
// outcome live in the connection's record and end with it. The next request of the handshake is
// an ordinary request of that connection and goes through every stage before it reaches here.
#pragma once

#include <string>

struct CONNECTION_T;

// The port of the authentication service.
constexpr int AUTH_SERVICE_PORT = 8080;

// Outcomes of ntlm_communicate.
enum : int {
    NTLM_AUTHENTICATED = 200, // AUTH_STATE_DONE, the user in auth_user
    NTLM_CHALLENGE = 407,     // the handshake goes on: auth_challenge is to be sent to the client
    NTLM_FAILED = 401,        // not authenticated: the client is to be challenged afresh
    NTLM_BAD_REQUEST = 400,   // a value that cannot be relayed (CR, LF or NUL): refuse the request
};

// One step of client authentication for the credentials `value` ("NTLM ..." or "Negotiate ..."):
// Kerberos first when it is ready and no service handshake is under way, then the service at
// `service` (empty: none) for the client at `address`.
int ntlm_communicate(CONNECTION_T *c, const char *value, const std::string &service, const std::string &address);

// Opens the connection to the service into auth_socket unless one is open: 0, or -1 (logged).
int make_new_httpauth_socket(CONNECTION_T *c, const std::string &service);
// Closes the service connection, if any.
void close_httpauth_socket(CONNECTION_T *c);

// One round trip with the service: 200 (authenticated), 407 (auth_challenge holds the next
// challenge) or 500 (the handshake is over: the service failed, closed, answered something else,
// or named no acceptable user).
int validate_auth_tracking(CONNECTION_T *c, const char *value, const std::string &service, const std::string &address);

// Prepares the relayed challenge as the answer (connection->response): 401 with WWW-Authenticate
// for origin-form requests, else 407 with Proxy-Authenticate, a length of 0, and the client
// connection kept for the handshake's next request unless the client asked to close it.
void send_auth_request_to_client(CONNECTION_T *c, bool www);

// Whether `value` may be written into a header line: no CR, LF or NUL.
bool ntlm_value_safe(const std::string &value);
// Whether the service's user name is one: 1 to 510 printable ASCII characters.
bool ntlm_user_acceptable(const char *user);
