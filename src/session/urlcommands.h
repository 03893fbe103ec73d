// The URL commands a request carries, as the connection record holds them.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct url_command_t {
    std::string name;
    std::optional<std::string> options; // the text between "[" and "]"; none without brackets
};

// A request's commands, in the order written; empty when it has none.
using UrlCommands = std::vector<url_command_t>;
