// CGI arguments of the web interface: the "name=value&name=value" text of a query string or a
// form body, URL-decoded into an ordered map.
//
// The text comes from clients: parsing is bounded in what it keeps (CGI_TEXT_MAX, CGI_NAMES_MAX)
// and never fails. A CGIMap is a plain value owned by one request; it takes no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// Longest name or value kept, after decoding; a pair with a longer one is dropped.
constexpr std::size_t CGI_TEXT_MAX = 64 * 1024;
// Names kept at most; parsing stops when the map holds this many.
constexpr std::size_t CGI_NAMES_MAX = 1000;

class CGIMap {
public:
    CGIMap() = default;
    explicit CGIMap(std::string_view text) { parse(text); }

    // Adds the pairs of text. The text is split at "&"; in each piece the LAST "=" separates the
    // name from the value, both URL-decoded (url_decode: "+" is a blank). A later pair replaces the
    // value of an earlier one of the same name. A piece without "=" is not a pair: its text and the
    // "&" after it stay in front of the next piece's name ("a&b=c" gives "a&b" = "c"), and a
    // final one is dropped.
    void parse(std::string_view text);

    // The value of name; "" when absent (as for a name given without a value).
    const std::string &get(std::string_view name) const;
    bool has(std::string_view name) const { return args_.find(name) != args_.end(); }
    // Sets (or replaces) the value of name.
    void set(std::string_view name, std::string value) { args_[std::string(name)] = std::move(value); }
    std::size_t size() const { return args_.size(); }

private:
    std::map<std::string, std::string, std::less<>> args_;
};
