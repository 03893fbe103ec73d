// The client side of FTP: reading replies from a control connection, sending commands, and
// opening data connections in passive (PASV) or active (PORT) mode.
//
// The server is untrusted. Every reply line is bounded (FTP_LINE_MAX), every command's exchange by
// the caller's timeout, and no text that could end a command early (CR, LF, NUL) is ever sent. A
// passive data connection goes to the control connection's peer whatever address the 227 reply
// names, and an active one is accepted only from that peer: a server cannot aim the proxy at a
// third host.
#pragma once

#include "session/owners.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <string_view>

class Socket;

// Bytes of a reply line that are kept; the rest of a longer line is read and dropped.
constexpr std::size_t FTP_LINE_MAX = 128;
// Lines one reply may span (a multi-line reply longer than this is in doubt).
constexpr int FTP_REPLY_LINES_MAX = 1000;

// One complete reply: its code (the number of its last line) and its text (every line, each ended
// by "\n", cut to FTP_LINE_MAX bytes per line and 4 KiB in all).
struct FtpReply {
    int code = -1;
    std::string text;
};

// Reads one complete reply from `control`: a single line "ddd text", or the lines from "ddd-"
// up to the line that starts with the same "ddd " (RFC 959 multi-line replies). A line that does
// not start with three digits counts as code 0. The whole reply, every line of it, must arrive
// within `timeout` seconds. Returns the code, or -1 when no whole reply could be read.
int ftp_reply_read(Socket *control, int timeout, FtpReply *reply);

// Reads replies until one whose code is `first` or `second`, skipping preliminary (1xx) replies
// that neither names; the whole wait, preliminary replies included, ends after `timeout` seconds.
// Returns that code, the code of any other final reply (the caller decides whether the connection
// is still to be trusted), or -1 when none could be read in time. Every reply line is logged
// "FTP: server response: %s" (debug).
int ftp_code_wait(Socket *control, int first, int second, int timeout, FtpReply *reply = nullptr);

// The length of a SIZE reply's text: "213 " and a decimal number of at most 18 digits, nothing
// but blanks after it on its line. False, `*size` unchanged, for anything else.
bool ftp_size_parse(std::string_view reply, std::uint64_t *size);

// True when `text` can go into an FTP command: no CR, LF or NUL.
bool ftp_text_safe(std::string_view text);

// Sends "verb" or "verb argument" ended by CRLF (the raw command: `verb` alone, `argument`
// empty). False, and nothing sent, when either holds CR, LF or NUL or the line would exceed 1 KiB;
// false when the socket fails.
bool ftp_command(Socket *control, std::string_view verb, std::string_view argument = {});

// "a,b,c,d,p1,p2": the address bytes and the two port bytes of `address`, in network order.
std::string ftpport_create(const struct sockaddr_in *address);
// The inverse: exactly six numbers from 0 to 255, separated by commas (blanks around them are
// allowed). False, `*address` unchanged, for anything else.
bool ftpport_parse(std::string_view text, struct sockaddr_in *address);
// The six numbers of a 227 reply: the first run of digits and commas in its text that
// ftpport_parse accepts. False when there is none.
bool ftp_pasv_parse(std::string_view reply, struct sockaddr_in *address);

// How a data connection is opened.
struct FtpDataSetup {
    bool passive = true;
    int timeout = 60;         // seconds for each command's exchange (PASV; the command with the
                              // active mode's accept) and for the passive connect
    std::string pasv_address; // filled when a 227 reply named another host than the control peer
};

// Opens a data connection for `command` ("LIST", "RETR name", "STOR name"), sends the command
// and reads its preliminary reply (125 or 150). Passive: PASV, the connect to the control
// connection's peer at the port of the 227 reply, then the command. Active: a listener on the
// control connection's local address with a port the system chooses, PORT (200 expected), the
// command, then the accept (a connection from any other address than the control peer's is
// closed and the wait goes on). Returns the data socket (its timeout set), or null: `*reply`
// then holds the last reply read (code -1 when the control connection is in doubt: no reply,
// or one that belongs to no step of the exchange).
SocketPtr ftp_transfer_setup(Socket *control, const std::string &command, FtpDataSetup *setup, FtpReply *reply);
