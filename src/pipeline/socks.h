// The SOCKS client handshakes (SOCKS4 CONNECT; SOCKS5 of RFC 1928 with the user name and password of
// RFC 1929) on a connection already open to the SOCKS server (`server_socket`), for the request's
// host and port.
//
// Every read waits for its full length within the connection's `timeout`; a short or silent reply
// is a failure, never a hang.
#pragma once

struct CONNECTION_T;

// 1 when the server granted the connection, else a ConnectFailure (net/connect.h):
// CONNECT_NO_ADDRESS the host could not be resolved; CONNECT_FAILED refused, a short
// or broken reply (or, for SOCKS5, a host, user or password over 255 bytes, refused before anything
// is sent, credentials asked for and none configured, or a bound address of an unknown type);
// CONNECT_IDENT_REFUSED the server's identd check failed; CONNECT_BAD_REQUEST any other answer.
int proxy_socks4(CONNECTION_T *c);
int proxy_socks5(CONNECTION_T *c);
