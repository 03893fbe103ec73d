// What the filter tests share: configuration entries built from defaults, and connection records
// that own the request (and response) a filter looks at.
#pragma once

#include "admin/interface.h"
#include "http/header.h"
#include "pipeline/connection.h"
#include "runtime/mem.h"
#include "config_builder.h"

#include <string>
#include <vector>

// One entry of the subsection `list` with the fields `order`: enabled, then `defaults`, then
// `given` (a later value replaces an earlier one). `attributes` go onto the fields' elements.
inline std::string filter_entry(const char *list, const std::vector<std::string> &order, const Fields &given,
                                const Fields &defaults = {}, const Fields &attributes = {}) {
    Fields values = {{"enabled", "true"}};
    for (const Fields *layer : {&defaults, &given})
        for (const auto &[name, value] : *layer)
            values[name] = value;
    return config_entry(list, order, values, attributes);
}

// The whole header blocks of an exchange, for a FilterConnection made by parsing.
struct FilterTexts {
    const char *request;
    const char *response = nullptr; // null: no response yet
    const char *profiles = "";      // the request's profiles, separated by ","
};

// A connection record from 127.0.0.1 whose request (and response) it owns: they are freed with it.
class FilterConnection {
public:
    // A request for `host` (none when null) and `file`, with `profiles` separated by ",".
    explicit FilterConnection(const char *host, const char *file = "/", const char *profiles = "") {
        c.request = header_new();
        c.request->host = host ? xstrdup(host) : nullptr;
        c.request->file = xstrdup(file);
        c.profiles = StringList(profiles, ',');
        c.client_ip = "127.0.0.1";
        interface_mark(&c); // as the driver does once the request is known
    }
    // A request and response parsed from their texts; a text that does not parse leaves that header null.
    explicit FilterConnection(const FilterTexts &texts) {
        c.request = http_header_parse_request(texts.request);
        if (texts.response)
            c.response = http_header_parse_response(texts.response);
        c.profiles = StringList(texts.profiles, ',');
        c.client_ip = "127.0.0.1";
        interface_mark(&c);
    }
    ~FilterConnection() { connection_reset_request(&c); }
    FilterConnection(const FilterConnection &) = delete;
    FilterConnection &operator=(const FilterConnection &) = delete;

    CONNECTION_T c;
};
