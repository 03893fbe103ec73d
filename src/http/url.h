// URLs and URL text: the parsed URL record for URLs that arrive outside a request header,
// percent-encoding, the normalisation every request path goes through, default ports, the dotted
// IPv4 test and the breadcrumb links of FTP listings.
//
// Every function is reentrant and keeps no state. Every string result is newly allocated with
// xmalloc and owned by the caller (xfree it), and input is untrusted: no input makes these
// functions read or write out of bounds.
#pragma once

#include <string>
#include <string_view>

#include <cstddef>

// A parsed absolute URL. Every text member is a separately allocated NUL-terminated string owned
// by the record; url_free releases them with it.
struct URL {
    char *user;     // user name given before the host; null when absent
    char *password; // its password; null when absent
    char *protocol; // scheme, lower case
    char *host;     // host, lower case, only bytes from 0x21 to 0x7E
    char *file;     // path and query in the canonical spelling of url_path_fix; "/" when the URL has none
    int port;       // explicit port (1..65535), else the scheme's default (0 when it has none)
};

// Longest user name and password url_parse accepts.
constexpr std::size_t URL_CREDENTIAL_MAX = 128;

// Parses "scheme://[user:password@]host[:port][/path]". Returns an owned record (url_free it) or
// null for malformed text, a host holding a blank, a control byte or a byte 0x80 and above among
// them, and a path holding a control byte. Running out of memory is a fatal assertion.
URL *url_parse(const char *text);
// Frees the members and the record; null is allowed.
void url_free(URL *url);
// "protocol://host:port/file", whole (a cache key: two URLs never share one); url is not null,
// its null members read as empty. Owned.
char *url_create(const URL *url);
// Percent-encodes the bytes of text up to the first NUL or n bytes (n = -1: the whole text): a
// blank becomes "+", letters, digits, "+,-./" and bytes 0x80 and above stay, anything else becomes
// "%xx" in lower-case hex. Null text gives "". Owned.
char *url_encode(const char *text, unsigned n);
// Decodes the bytes of text up to the first NUL or n bytes: "+" becomes a blank, "%" and up to two
// following characters become the byte they spell in hex (non-hex characters end the number, so
// "%zz" gives a zero byte), a final "%" stays. Null text gives "". Owned. A decoded zero byte
// ends the C string early: callers that must see past it pass `length`, which receives the
// number of decoded bytes.
char *url_decode(const char *text, unsigned n, std::size_t *length = nullptr);
// Decodes the "%XX" sequences of a path (two hex digits; anything else stays as it is, and "+" is a
// plus sign), as a path's bytes go to a server that names files by them. A std::string, not xmalloc'd.
std::string url_path_decode(std::string_view text);
// The one spelling of a path (and query) that forwarding, cache keys and filters all see, so that
// two spellings of one address can neither make two objects nor slip past a filter: cut at the
// first "#" (a fragment never goes to a server), every byte 0x80 and above and the blank written
// as "%XX" in upper-case hex, and the hex digits of an escape of a byte 0x80 and above written in
// upper case ("%c3%a9" and the raw bytes both become "%C3%A9"). Every other byte and escape stays
// exactly as written: "%2f" is not "/" to an origin, nor is "%41" re-spelled. Returns false, with
// *out unspecified, when the path holds a control byte (0x00 to 0x1F, 0x7F), which no address may
// carry; nothing is ever dropped silently.
bool url_path_canonical(std::string_view path, std::string *out);
// A pattern over request paths (a regular expression of a filter) as those paths arrive: each byte
// 0x80 and above written as "%XX" in upper-case hex, which a regular expression reads as literal
// text. Every other byte stays, so an entry written with raw UTF-8 and one written with escapes
// match the same paths.
std::string url_pattern_canonical(std::string_view pattern);
// url_path_canonical as an owned C string, whole; null when the path holds a control byte. A null
// path gives "".
char *url_path_fix(const char *path);
// Default port of a scheme, ignoring letter case: 80 for "http", 21 for "ftp", 0 otherwise
// (also for null).
int protocol_port(const char *scheme);
// HTML breadcrumb links of a directory path: a link to "/" and one per non-empty path part, each
// to the path up to and including that part. Null when the path has no part. Owned. Part names
// are written as they are; a caller that shows untrusted paths escapes them first.
char *path_to_url(const char *path);
