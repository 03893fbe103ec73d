// The FTP gateway: ftp:// URLs asked of the proxy as HTTP requests are answered by speaking FTP to
// the server. A directory gives an HTML listing (or the raw listing with the URL command "raw")
// with sort links and a small management form; a file is streamed, or held for the body filters
// like an HTTP body; a PUT stores its body with STOR.
//
// The control connection is the request's server_socket (protocol_start opened it, or took it
// logged in from the server pool: CONN_REUSED_SERVER). It goes back to the pool only after an
// exchange whose every reply was read and expected; any doubt closes it.
#pragma once

#include <string>
#include <utility>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// Serves the request over FTP and writes both access-log records. Returns 1 when it was served,
// 0 when it was answered with a failure page (never -1: the scheme is always taken).
int protocol_ftp(CONNECTION_T *connection);

// SOCKCB_READ callback of a file's data connection (`c` is the connection record): takes the
// bytes off the request's download limit; -1 (the transfer stops, CONN_TRANSFER_FAILED) once it
// is used up.
int protocol_ftp_read_callback(void *c, unsigned n, char *data);

// The decoded parts of an ftp:// request. False when any text that would go into a command holds
// CR, LF or NUL once decoded (the path, the login, the form arguments).
struct FtpTarget {
    std::string path;     // percent-decoded, starting with "/"
    std::string user;     // the URL's, else the section's default
    std::string password;
    std::vector<std::pair<std::string, std::string>> args; // the query's form arguments, decoded
    const std::string &arg(std::string_view name) const;
};
bool ftp_target_parse(const char *file, const char *user, const char *password, FtpTarget *target);
