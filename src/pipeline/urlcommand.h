// URL commands: labels a user puts in front of a host name ("xx--fresh.example.com",
// "xx--bypass[fk].example.com") to ask the proxy for something about that request: skip the cache,
// skip filters, show a diagnostic page. The driver takes them out of the request before anything
// else looks at the URL, so filters and the upstream see the clean URL; later stages ask whether a
// command is present. Pages fetched with commands pass them on through the Referer.
#pragma once

#include "session/urlcommands.h"

#include <string>
#include <string_view>

class Filebuf;
struct CONNECTION_T;

// Takes the commands off the start of `text` ("xx--" name ["[" options "]"] "." repeated; the
// prefix compared without case) and returns them. A label without a dot, or one holding other
// than letters, digits, "-", "_" and "+" in its name or options, ends the parsing and stays in
// `text`: such text could not have come from a valid host, and a command name is echoed into
// Location headers and log lines.
UrlCommands url_command_parse(std::string *text);

// Replaces the connection's url_commands with those of its request and cleans the request (host,
// Host header or first path segment, and Referer). Returns 1 normally, 0 when it has answered the
// client with a redirect that carries the Referer's commands into the URL.
int url_command_extract(CONNECTION_T *connection);

// First command named `name` (without case), or null.
const url_command_t *url_command_find(const UrlCommands &list, std::string_view name);

// One line per command at the URL-commands level.
void url_command_log(const UrlCommands &list);

// The commands as prefix text: "xx--name[options]." or "xx--name." each, concatenated.
std::string url_command_create(const UrlCommands &list);

// A link `url` rewritten so that it carries the connection's commands: absolute, host-relative
// and relative links (the last resolved against the request path, cut at 4096 bytes).
std::string url_command_add(const CONNECTION_T *connection, std::string_view url);

// Applies a "bypass" command to the connection's bypass bits when the access rule allows bypassing
// (ACCESS_BYPASS): its letters set ("+", the start) or clear ("-") filter bits; without options
// every bit is set. Returns the bits.
int bypass_check(CONNECTION_T *connection);

// bypass bits: the filter that skips its work when the bit is set.
enum : int {
    BYPASS_URLFILTER = 1,
    BYPASS_HEADER = 2,
    BYPASS_MIME = 4,
    BYPASS_REDIRECT = 8,
    BYPASS_COOKIE = 16,
    BYPASS_REWRITE = 32,
    BYPASS_E = 64, // reserved: no filter reads it
    BYPASS_UPSTREAM = 128,
    BYPASS_KEYWORD = 256,
    BYPASS_DNSBL = 512,
    BYPASS_ANTIVIRUS = 2048,
    BYPASS_I = 4096, // reserved: no filter reads it
    BYPASS_URLBL = 8192,
};

// ---- the diagnostic pages of commands answered on this layer ----
// The pages are the web interface's, above this layer: start-up installs them with command_pages_set
// before anything is served. Each sends a complete page and marks the access-log record without writing it. Null: not
// installed (the command is then ignored).
struct CommandPages {
    // "variables": the request's template variables.
    void (*variables)(CONNECTION_T *connection) = nullptr;
    // "mimeprofiles": the profiles once the response is known.
    void (*profiles)(CONNECTION_T *connection) = nullptr;
    // "headers": the client's request header and the server's response header.
    void (*headers)(CONNECTION_T *connection) = nullptr;
    // "raw": a body as text; `body` is left as it was.
    void (*raw)(CONNECTION_T *connection, const Filebuf *body) = nullptr;
    // "htmltree": the tree of the connection's html_stream.
    void (*htmltree)(CONNECTION_T *connection) = nullptr;
};
// Installs the members of `pages` that are not null; the others stay as they were.
void command_pages_set(const CommandPages &pages);
extern const CommandPages &command_pages;
