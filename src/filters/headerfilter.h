// The header filter ("header-filtering"): removes header lines from requests before they go to
// the server and from responses before they go to the client, and adds configured lines. A keep
// list and a remove list (patterns over a line's name and value, selected by profiles and by
// direction) decide each line; the mode says which list is consulted first, and so what happens
// to a line that matches neither. The add list's lines follow the kept ones.
//
// The filter writes the header's filtered line list (HEADER_FILTERED), which the serialiser then
// writes instead of the parsed one. The serialiser writes only verbatim lines from either list:
// lines the parser keeps in a typed field of HEADER (User-Agent, Referer, Host, Content-Type, ...)
// are written from that field, so removing them here does not take them out of the message.
#pragma once

#include "config/regexp.h"
#include "config/section.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;
struct HTTP_HEADER;

// HeaderSection::filter directions, and the bits of an entry's direction set.
enum : int {
    HEADER_FILTER_REQUEST = 1,  // the request header, on its way to the server ("client")
    HEADER_FILTER_RESPONSE = 2, // the response header, on its way to the client ("server")
};

// One entry of the keep, remove or add list, typed once by update().
struct Header {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string name;   // keep and remove lists: pattern text over the name; add list: the name
    std::string value;  // keep and remove lists: pattern text over the value; add list: the value
    int directions = 0; // HEADER_FILTER_* bits the entry applies to
    // Keep and remove lists: null when the text is empty or did not compile (no condition).
    std::shared_ptr<const Regex> name_pattern;
    std::shared_ptr<const Regex> value_pattern;
};

// The rules one update() publishes; never changed once published.
struct HeaderRules {
    bool enabled = false;
    bool remove_by_default = false; // mode 1: the keep list is consulted first
    std::vector<Header> keep;
    std::vector<Header> remove;
    std::vector<Header> add; // only entries whose name and value can be written as a header line
};

// Whom the filter works for: the request's profile lists and the direction. Views into the
// connection; valid while it is.
struct HeaderSubject {
    const StringList *ldap_profiles;
    const StringList *profiles;
    int direction; // HEADER_FILTER_REQUEST or HEADER_FILTER_RESPONSE
};

// Whether a line with this name and value is kept (true) or removed, by the two lists and the mode.
bool header_line_kept(const HeaderRules &rules, const HeaderSubject &subject, std::string_view name,
                      std::string_view value);

// The lines `in` becomes: the kept lines as they are (their verbatim flags too), then one verbatim
// line for each add entry that applies and has a non-empty name and value. Each removed and added
// line is logged at the header filtering level; credentials and cookies show "[redacted]" instead
// of their value.
std::vector<HTTP_HEADER> header_lines_filter(const HeaderRules &rules, const HeaderSubject &subject,
                                             const std::vector<HTTP_HEADER> &in);

// Whether an add entry's name is an HTTP token and its value holds no CR, LF or NUL; anything else
// would let the configuration write header lines of its own choosing (or a broken message).
bool header_line_writable(std::string_view name, std::string_view value);

class HeaderSection : public Section {
public:
    static const FieldLayout GLOBALS[];
    static const FieldLayout ENTRY[];
    static std::span<const FieldLayout> globals_layout();
    static std::span<const FieldLayout> entry_layout();

    // Reads the declaration: the keep, remove and add lists, all three of ENTRY's fields.
    HeaderSection();
    // Rebuilds the three lists, compiling their patterns; an add entry that header_line_writable
    // refuses is left out, with one error line naming the section and the entry (write lock held).
    void update() override;

    // The current rules; takes the read lock once. Never null.
    std::shared_ptr<const HeaderRules> rules_get();

    // Filters the request header (HEADER_FILTER_REQUEST) or the response header
    // (HEADER_FILTER_RESPONSE) of the connection: sets HEADER_FILTERED and appends
    // header_lines_filter's lines to its filtered_headers. Does nothing when the section is off,
    // the request bypasses the header filter, or there is no such header. Called once per header.
    // Takes the read lock once; filters without it.
    void filter(CONNECTION_T *connection, int direction);

private:
    std::shared_ptr<const HeaderRules> rules_; // replaced by update(), copied under the read lock
    // The rules' enabled switch, readable without the lock: a filter that is off (as shipped) costs a
    // request one load.
    std::atomic<bool> enabled_{false};
};

// The one instance, created at start-up in the fixed order of the sections; null before.
extern HeaderSection *header_section;
