// Templates: every page the proxy sends itself (block and error pages, the proxy auto-configuration
// script, the images and style sheet of its own pages). A fixed table of built-in pages is compiled
// in; the "templates" section adds pages read from files, chosen by profile. A page's text may
// refer to the connection's template variables as a name between two at signs ("@URL@").
//
// Names of templates can come from requests (URL commands, the X-Template header): a name holding
// anything but letters, digits, ".", "_" and "-" is refused, and a name is never used as a path.
#pragma once

#include "config/section.h"
#include "config/values.h"
#include "net/filebuf.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct CONNECTION_T;
struct HTTP_HEADER;

// One built-in page. Plain record; the table is constant.
struct PAGE {
    const char *name; // null ends the table
    const char *body;
    const char *mime;
    int length; // bytes of body; -1: body is NUL-terminated text
    int parse;  // 1: variables are replaced when the page is sent
};

// The built-in pages, ended by an entry whose name is null.
extern const PAGE PAGES[];

// The built-in page called `name` (letter case ignored), or null.
const PAGE *page_find(const char *name);
// The built-in page's text as a page that embeds it needs it: "@@" written as "@" (the variable
// pass does that for whole pages). Empty for an unknown name.
std::string page_text(const char *name);

// Longest template name accepted.
constexpr std::size_t TEMPLATE_NAME_MAX = 64;
// Largest template file read; a larger one is refused (logged) as if it were missing.
constexpr std::size_t TEMPLATE_FILE_MAX = std::size_t{1} << 20;
// Bytes after an "@" searched for the "@" that closes a variable name.
constexpr std::size_t TEMPLATE_VARIABLE_MAX = 63;

// True when name is non-null, 1 to TEMPLATE_NAME_MAX characters long and made only of letters,
// digits, ".", "_" and "-".
bool template_name_valid(const char *name);

// True when a Content-Type names HTML ("text/html", letter case ignored, parameters allowed).
bool template_mime_is_html(const char *mime);

// A page ready to be sent: its bytes with variables already replaced, and its MIME type.
struct TemplatePage {
    Filebuf body;
    std::string mime; // empty: none given (sent as text/plain)
};

// One entry of the "templates" section, typed once by update().
struct Template {
    bool enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string name;
    std::string file; // relative to the template directory unless it starts with "/"
    std::string mime; // empty: none
    int status;       // sent with the page when 100 to 599; otherwise the caller's status applies
    int suppress;     // not 0: the entry yields no page
    bool parse;       // replace variables in the body
};

class TemplateSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    TemplateSection();
    // Rebuilds the entry list; entries whose name can never be sent are logged. Write lock held.
    void update() override;

    // The page for `name`: the built-in page of that name when there is one (configured entries of
    // the same name are ignored), else the file of the first enabled entry of that name whose
    // profile lists match the connection's. Null when the name is refused, unknown, suppressed or
    // its file cannot be read (logged with the path). When the page comes from an entry with a
    // status and `status` is not null, *status receives it; otherwise *status is left alone.
    // Takes the read lock to choose the entry and releases it before the file is read.
    std::unique_ptr<TemplatePage> get(CONNECTION_T *connection, const char *name, int *status);

    // Sends the page as the whole response to the client, with `status` unless the page brings its
    // own, headers X-Template, Content-Length, Content-Type (text/plain when the page has none) and
    // Cache-Control "no-cache"; no body for HEAD. Fills the access-log record (TCP_MISS, DIRECT,
    // peer "korvane", size, status, mime) without writing it. Returns 1 when the page was sent;
    // 0 when there is no page for `name` (nothing is sent and nothing changes: callers may probe
    // for a page, and one that must answer uses answer_page), when the client is detached or gone,
    // or when the send failed (the client socket then has `error`).
    int send(const char *name, CONNECTION_T *connection, int status);

    // Appends the page for `name` to out (as get finds it). Returns 1 when found, else 0.
    int insert(CONNECTION_T *connection, Filebuf *out, const char *name);

    // Whether an enabled entry is named by the response status (for example "404"): such a page
    // replaces the origin's answer. Answered without a lock; a configuration change is seen by the
    // responses that start after it.
    bool status_page_exists(int status) const {
        return status >= 100 && status < 600 && status_pages_[status].load(std::memory_order_relaxed);
    }

private:
    // The entry get would use, copied under the read lock; false when there is none.
    bool choose(const CONNECTION_T *connection, const char *name, Template *chosen, std::string *directory);

    std::vector<Template> templates_;        // rebuilt by update(), read under the read lock
    std::array<std::atomic<bool>, 600> status_pages_{}; // status -> an entry is named by it
    const std::string *directory_ = nullptr; // global field 0
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern TemplateSection *template_section;

// A connection's template variables: name to value.
using TemplateVariables = std::map<std::string, std::string>;

// Replaces the variable references in the buffer: "@@" gives "@"; "@name@" gives the variable's
// value, HTML-escaped when `html` is true (the page is text/html), or nothing when it has none
// (a name not in the map is added with an empty value). A name runs to the next "@" within
// TEMPLATE_VARIABLE_MAX bytes; without one there the reference takes those bytes and the next.
void variables_parse(TemplateVariables &variables, Filebuf *buffer, bool html);

// Sets one variable per header line: prefix "[" name "]" (the name lowered and cut to 1023
// characters) to the line's value, replacing an older value.
void header_variables(CONNECTION_T *connection, const char *prefix, const std::vector<HTTP_HEADER> &lines);

// Groups of variables a page shows from the connection as it stands when the page is made
// (CONNECTION_T::lazy_variables); set by the stages from which on they are valid.
enum : unsigned {
    VARIABLES_CONNECTION = 1, // IP, PORT, TIME, INTERFACE, VERSION, CLIENTID
    VARIABLES_CLIENT = 2,     // CLIENT[name] for each request header line
    VARIABLES_REQUEST = 4,    // HTTP_HOST, HTTP_FILE, HTTP_METHOD, HTTP_PROTO, HTTP_PORT
    VARIABLES_SERVER = 8,     // SERVER[name] for each response header line
};
// Puts the groups the connection has earned into its variables; every page made calls it.
void variables_complete(CONNECTION_T *connection);

// The page for a failed upstream connection's ConnectFailure (CONNECT_CERT_REFUSED "badcertificate",
// CONNECT_IDENT_REFUSED "badauth", CONNECT_NO_ADDRESS "nodns", CONNECT_FAILED "noconnect"); "unknown"
// for every other code. Static text.
const char *error_to_template(int code);
