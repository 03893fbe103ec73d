#include "http/headerlog.h"

#include "http/header.h"

#include <string_view>

namespace {

// Enough for any header a log line needs to show; the line itself is bounded further by the log.
constexpr std::size_t LOGGED_HEADER_MAX = 8192;

// The request line with the password of a URL's login ("ftp://user:password@host/") as "***".
void append_request_line(std::string &out, std::string_view line) {
    std::size_t scheme = line.find("://");
    std::size_t blank = line.find(' ');
    if (scheme == std::string_view::npos || blank == std::string_view::npos || scheme < blank) {
        out.append(line);
        return;
    }
    std::size_t start = scheme + 3;
    std::size_t end = line.find_first_of("/ \r\n", start);
    std::string_view authority = line.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        out.append(line);
        return;
    }
    out.append(line.substr(0, start + colon + 1)).append("***").append(line.substr(start + at));
}

} // namespace

std::string header_log_text(const char *raw) {
    if (!raw)
        return "";
    std::string_view rest(raw);
    if (rest.size() > LOGGED_HEADER_MAX)
        rest = rest.substr(0, LOGGED_HEADER_MAX);
    std::string out;
    out.reserve(rest.size());
    for (bool first = true; !rest.empty(); first = false) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        if (first) {
            append_request_line(out, line);
            continue;
        }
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
