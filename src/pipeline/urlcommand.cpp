/*
 * Takes the user's "xx--" command labels off the front of a request's host, Host header or first
 * path segment, and off its Referer, and rebuilds such prefixes for redirects and rewritten links.
 * url_command_extract is the entry point: it clears the connection's list, fills it from the
 * request by its form, then reads the Referer, whose commands either stand in for the request's
 * own or send the browser a redirect. url_command_find, bypass_check and url_command_add read the
 * list afterwards. The installed diagnostic pages live in one file-level record, written by
 * command_pages_set and read through command_pages.
 */
#include "pipeline/urlcommand.h"

#include "http/header.h"
#include "http/url.h"
#include "runtime/log.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "runtime/mem.h"

#include <cstring>
#include <strings.h>

namespace {

// Matched without case when parsing; url_command_create writes it exactly as spelled here.
constexpr std::string_view kPrefix = "xx--";
constexpr std::size_t kAddMax = 4096; // longest relative link url_command_add builds

// The only characters a name, its options or the text after "]" may hold.
bool command_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '+';
}

bool all_command_chars(std::string_view text) {
    for (char c : text)
        if (!command_char(c))
            return false;
    return true;
}

// One "xx--name[options]" label (without its dot) into `out`; false when it is not a command.
// Whatever follows the "]" is dropped with the label; without a "]" there are no options.
bool command_from_label(std::string_view label, url_command_t *out) {
    // Example: "bypass[fk]x" gives open 6 and close 9, so the name is "bypass", the options "fk"
    // and the tail "x", which must still pass the character check. "fresh" has neither bracket:
    // the whole label is the name and there are no options. "a[b" has no "]": no options, and "b"
    // is checked as the tail.
    std::size_t open = label.find('[');
    std::size_t close = open == std::string_view::npos ? open : label.find(']', open + 1);
    out->name = label.substr(0, open);
    out->options.reset();
    if (close != std::string_view::npos)
        out->options = std::string(label.substr(open + 1, close - open - 1));
    std::string_view tail = open == std::string_view::npos ? std::string_view()
                            : close == std::string_view::npos ? label.substr(open + 1)
                                                              : label.substr(close + 1);
    return !out->name.empty() && all_command_chars(out->name) &&
           (!out->options || all_command_chars(*out->options)) && all_command_chars(tail);
}

// Frees the old C string and stores a fresh copy, so the header keeps owning its fields.
void set_text(char **field, const std::string &value) {
    xfree(*field);
    *field = xstrdup(value.c_str());
}

// Host and port the request is for: its own, or in origin form its Host header's.
std::string authority_of(const HEADER *r) {
    // A request without a host and without a Host header yields ":port". A Host header without a
    // colon gets the request's port: "example.com" with port 80 becomes "example.com:80".
    if (r->host || !r->host_header)
        return std::string(r->host ? r->host : "") + ":" + std::to_string(r->port);
    std::string_view value = r->host_header;
    std::size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return std::string(value) + ":" + std::to_string(r->port);
    return std::string(value);
}

// Takes the commands of an origin-form request: from its Host header, or without one from the
// first path segment.
UrlCommands extract_origin(HEADER *r) {
    // The Host header is rewritten only when commands were found, so an ordinary one is left
    // untouched.
    if (r->host_header) {
        std::string host = r->host_header;
        UrlCommands found = url_command_parse(&host);
        if (!found.empty())
            set_text(&r->host_header, host);
        return found;
    }
    // Example: "/xx--fresh./page" decodes the segment "xx--fresh.", finds "fresh", and the path
    // becomes "/page"; once any command is found the whole first segment goes.
    if (!r->file || r->file[0] != '/')
        return {};
    const char *second = std::strchr(r->file + 1, '/');
    if (!second)
        return {};
    std::size_t decoded_len = 0;
    char *decoded = url_decode(r->file + 1, static_cast<unsigned>(second - r->file - 1), &decoded_len);
    std::string segment(decoded, decoded_len);
    xfree(decoded);
    UrlCommands found = url_command_parse(&segment);
    if (!found.empty())
        set_text(&r->file, second);
    return found;
}

UrlCommands extract_target(HEADER *r) {
    if (!r->host)
        return {};
    std::string host = r->host;
    UrlCommands found = url_command_parse(&host);
    if (!found.empty()) {
        // header_complete runs again because the host it was completed from has changed.
        set_text(&r->host, host);
        header_complete(r);
    }
    return found;
}

} // namespace

UrlCommands url_command_parse(std::string *text) {
    UrlCommands list;
    std::size_t at = 0;
    // The size test needs at least one byte after the prefix. Example:
    // "xx--fresh.xx--bypass[fk].example.com" yields two commands and leaves "example.com"; the
    // first label that fails stops the loop.
    while (text->size() - at > kPrefix.size() && strncasecmp(text->c_str() + at, kPrefix.data(), kPrefix.size()) == 0) {
        std::size_t dot = text->find('.', at);
        if (dot == std::string::npos)
            break;
        url_command_t command;
        if (!command_from_label(std::string_view(*text).substr(at + kPrefix.size(), dot - at - kPrefix.size()),
                                &command))
            break;
        list.push_back(std::move(command));
        at = dot + 1;
    }
    // Only the labels taken are removed; a rejected one stays in the text.
    text->erase(0, at);
    return list;
}

int url_command_extract(CONNECTION_T *c) {
    HEADER *r = c->request;
    // Cleared first so that commands of an earlier request on the same connection do not carry
    // over.
    c->url_commands.clear();
    if (!r)
        return 1;
    c->url_commands = r->type == HEADER_TYPE_ORIGIN ? extract_origin(r) : extract_target(r);
    if (!r->referer)
        return 1;

    // The Referer is rebuilt with the request's own protocol, not its original scheme, and is
    // re-encoded after decoding.
    std::string_view referer = r->referer;
    std::size_t scheme_end = referer.find("://");
    std::string_view after = scheme_end == std::string_view::npos ? referer : referer.substr(scheme_end + 3);
    std::size_t decoded_len = 0;
    char *decoded = url_decode(after.data(), static_cast<unsigned>(after.size()), &decoded_len);
    std::string rest(decoded, decoded_len);
    xfree(decoded);
    UrlCommands inherited = url_command_parse(&rest);
    if (inherited.empty())
        return 1;
    char *encoded = url_encode(rest.c_str(), static_cast<unsigned>(rest.size()));
    set_text(&r->referer, std::string(r->protocol ? r->protocol : "http") + "://" + encoded);
    xfree(encoded);
    // The request's own commands win; the Referer's are only removed from the header then.
    if (!c->url_commands.empty())
        return 1;
    // Without a redirect target (a non-GET method or no host) the inherited commands are used for
    // this request as they are.
    bool has_host = r->host || r->host_header;
    if (!r->method || strcasecmp(r->method, "GET") != 0 || !has_host) {
        c->url_commands = std::move(inherited);
        return 1;
    }
    // A page fetched with commands links to another one: the browser is sent to the same URL with
    // the commands in front of the host, so every following page keeps them.
    answer_redirect(c, std::string(r->protocol ? r->protocol : "http") + "://" + url_command_create(inherited) +
                    authority_of(r) + (r->file ? r->file : "/"));
    return 0;
}

// The lengths are compared first because `name` need not be terminated, so strncasecmp reads
// exactly its bytes.
const url_command_t *url_command_find(const UrlCommands &list, std::string_view name) {
    for (const url_command_t &command : list)
        if (command.name.size() == name.size() && strncasecmp(command.name.data(), name.data(), name.size()) == 0)
            return &command;
    return nullptr;
}

void url_command_log(const UrlCommands &list) {
    for (const url_command_t &command : list) {
        if (command.options)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", command.name.c_str(), command.options->c_str());
        else
            putlog(LOG_URLCOMMAND, "command: %s", command.name.c_str());
    }
}

// Example: fresh and bypass with options "fk" give "xx--fresh.xx--bypass[fk].".
std::string url_command_create(const UrlCommands &list) {
    std::string out;
    for (const url_command_t &command : list) {
        out += kPrefix;
        out += command.name;
        if (command.options)
            out += "[" + *command.options + "]";
        out += '.';
    }
    return out;
}

std::string url_command_add(const CONNECTION_T *c, std::string_view url) {
    const HEADER *r = c->request;
    std::string protocol = r && r->protocol ? r->protocol : "http";
    std::string prefix = url_command_create(c->url_commands);
    std::size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos)
        return protocol + "://" + prefix + std::string(url.substr(scheme_end + 3));
    std::string base = protocol + "://" + prefix + (r && r->host ? r->host : "") + ":" +
                       std::to_string(r ? r->port : 80);
    if (!url.empty() && url[0] == '/')
        return base + std::string(url);
    std::string_view path = r && r->file ? r->file : "/";
    std::size_t last_slash = path.rfind('/');
    std::string out = base + std::string(path.substr(0, last_slash == std::string_view::npos ? 0 : last_slash + 1)) +
                      std::string(url);
    // Only relative links reach this cut; absolute and host-relative ones return above at any
    // length.
    if (out.size() > kAddMax)
        out.resize(kAddMax);
    return out;
}

int bypass_check(CONNECTION_T *c) {
    // Bypassing through the command needs both permissions: a client whose commands are dropped
    // must not switch filters off with one.
    if ((c->access_flags & (ACCESS_BYPASS | ACCESS_COMMANDS)) != (ACCESS_BYPASS | ACCESS_COMMANDS))
        return c->bypass;
    const url_command_t *command = url_command_find(c->url_commands, "bypass");
    if (!command)
        return c->bypass;
    // -1 has every bit set, so a bare "bypass" skips every filter.
    if (!command->options) {
        c->bypass = -1;
        return c->bypass;
    }
    static constexpr struct {
        char letter;
        int bit;
    } kLetters[] = {{'f', BYPASS_URLFILTER}, {'h', BYPASS_HEADER},   {'m', BYPASS_MIME},     {'r', BYPASS_REDIRECT},
                    {'c', BYPASS_COOKIE},    {'w', BYPASS_REWRITE},  {'e', BYPASS_E},        {'p', BYPASS_UPSTREAM},
                    {'k', BYPASS_KEYWORD},   {'d', BYPASS_DNSBL},    {'a', BYPASS_ANTIVIRUS}, {'i', BYPASS_I}};
    // Letters before any sign set bits. Example: "fk-h" sets BYPASS_URLFILTER and BYPASS_KEYWORD
    // and clears BYPASS_HEADER; letters not in the table are ignored.
    bool set = true;
    for (char letter : *command->options) {
        if (letter == '+' || letter == '-') {
            set = letter == '+';
            continue;
        }
        for (const auto &entry : kLetters) {
            if (entry.letter != letter)
                continue;
            c->bypass = set ? (c->bypass | entry.bit) : (c->bypass & ~entry.bit);
        }
    }
    return c->bypass;
}

// Written only through command_pages_set; readers get the read-only reference below.
static CommandPages installed_pages;
const CommandPages &command_pages = installed_pages;

// A null member in `pages` leaves the installed one as it was, so the pages can be installed in
// several calls.
void command_pages_set(const CommandPages &pages) {
    CommandPages &to = installed_pages;
    if (pages.variables)
        to.variables = pages.variables;
    if (pages.profiles)
        to.profiles = pages.profiles;
    if (pages.headers)
        to.headers = pages.headers;
    if (pages.raw)
        to.raw = pages.raw;
    if (pages.htmltree)
        to.htmltree = pages.htmltree;
}
