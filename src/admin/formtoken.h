// What the interface's pages need to know of a request below the dispatcher: the host name and
// page path that address the interface, and the form token that lets a page act.
#pragma once

#include <string>
#include <string_view>

class CGIMap;
struct CONNECTION_T;
struct HEADER;

// The host name that addresses the interface: http://korvane/ through the proxy, or the path
// "/korvane/" under the proxy's own host name for redirected (transparent) clients; under any other
// host that path is redirected to http://korvane/, where no other site's scripts can read it.
// Every answer forbids framing (Content-Security-Policy frame-ancestors 'none', X-Frame-Options).
constexpr const char INTERFACE_HOST[] = "korvane";

// For an origin-form request, the path after "/" and the interface host name, when the path names
// the interface: "/korvane", "/korvane/..." or "/korvane?...".
bool interface_origin_path(const char *file, std::string_view *rest);
// The page path of the request: its path, less "/" and the host name for origin-form requests.
std::string_view interface_page_path(const HEADER *request);
// Whether `url` (a Referer or an Origin) is on the interface's host or the proxy's own name:
// "http://" and the name, then ":", "/" or, when `whole` allows it (an Origin), the end.
bool interface_named_by(std::string_view url, bool whole);

// ---- forged requests ----
// A page changes state only for a request that carries the form token of its client: an HMAC
// (SHA-256, under a key drawn at random when the process starts) of the login session, or with no
// interface login of the client's address and statistics set. Another site can make a browser send
// a request here, with its cookie, but cannot read a page to learn the token.

// The form token of the request's client; hex text.
std::string interface_form_token(const CONNECTION_T *connection);
// Appends the hidden form field that carries the token.
void interface_token_field(std::string &page, const CONNECTION_T *connection);
// True when the page at `path` may act on this request's arguments: the request is a POST (a
// link never acts, so that a token never has to be in a URL), the page path names it exactly (not a
// prefix that reaches several pages), the request's Origin, when it has one, is the interface's,
// and the "token" argument is the client's. Pages that would act when this is false
// change nothing and append interface_reload_notice instead.
bool interface_may_act(const CONNECTION_T *connection, const CGIMap &args, const char *path);
void interface_reload_notice(std::string &page);
// True when the request has no Origin header or one that names the interface.
bool interface_check_origin(const CONNECTION_T *connection);

// The key of the form tokens, drawn at its first use (interface_init, at start-up); never written
// anywhere.
const unsigned char *interface_form_key();
// Hex of the HMAC-SHA-256 of `material` under the process's form key.
std::string interface_form_mac(std::string_view material);
