#include "http/headerlog.h"

#include "http/header.h"

#include <string_view>

namespace {

// Enough for any header a log line needs to show; the line itself is bounded further by the log.
constexpr std::size_t LOGGED_HEADER_MAX = 8192;

} // namespace

std::string header_log_text(const char *raw) {
    if (!raw)
        return "";
    std::string_view rest(raw);
    if (rest.size() > LOGGED_HEADER_MAX)
        rest = rest.substr(0, LOGGED_HEADER_MAX);
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        std::size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        if (colon == std::string_view::npos || !header_value_secret(name)) {
            out.append(line);
            continue;
        }
        out.append(line.substr(0, colon + 1)).append(" ***");
        if (line.back() == '\n')
            out.append(line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
    }
    return out;
}
