#include "admin/cgi.h"

#include "http/url.h"
#include "runtime/log.h"
#include "runtime/mem.h"

#include <algorithm>
#include <strings.h>

namespace {

// Every "%xx" decodes to one byte and anything else to at least one: text longer than this
// cannot decode to CGI_TEXT_MAX bytes or fewer, so it is dropped before url_decode allocates.
constexpr std::size_t kEncodedMax = 3 * CGI_TEXT_MAX;

// Decoded text, or false when it is longer than CGI_TEXT_MAX.
bool decode(std::string_view text, std::string &out) {
    if (text.size() > kEncodedMax)
        return false;
    std::size_t length = 0;
    char *decoded = url_decode(text.data(), static_cast<unsigned>(text.size()), &length);
    out.assign(decoded, length);
    xfree(decoded);
    return out.size() <= CGI_TEXT_MAX;
}

bool names_a_password(std::string_view raw_name) {
    // "scode" and "scode1" are the password tool's two password fields, "active" its key.
    auto has_pass = [](std::string_view name) {
        if (name.size() == 6 && strncasecmp(name.data(), "active", 6) == 0)
            return true;
        if (name.size() >= 5 && strncasecmp(name.data(), "scode", 5) == 0 &&
            (name.size() == 5 || (name.size() == 6 && name[5] == '1')))
            return true;
        for (std::size_t i = 0; i + 4 <= name.size(); i++)
            if (strncasecmp(name.data() + i, "pass", 4) == 0)
                return true;
        return false;
    };
    std::string name;
    // A name too long to decode is hidden rather than guessed at.
    return has_pass(raw_name) || !decode(raw_name, name) || has_pass(name);
}

// The argument text as the debug log shows it: the value of every field named like a password
// ("pass" in its name, any letter case, as it decodes, or "scode" and "scode1") becomes "***".
std::string text_to_log(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), LOG_LINE_MAX));
    std::size_t name_start = 0; // pieces without "=" since then belong to the next name
    for (std::size_t piece = 0; piece <= text.size() && out.size() < LOG_LINE_MAX;) {
        std::size_t end = std::min(text.find('&', piece), text.size());
        std::string_view current = text.substr(piece, end - piece);
        std::size_t equals = current.find('=');
        if (piece > 0)
            out += '&';
        if (equals == std::string_view::npos) {
            out.append(current);
        } else if (names_a_password(text.substr(name_start, piece + equals - name_start)) ||
                   names_a_password(text.substr(name_start, piece + current.rfind('=') - name_start))) {
            out.append(text.substr(piece, equals)).append("=***");
            name_start = end + 1;
        } else {
            out.append(current);
            name_start = end + 1;
        }
        piece = end + 1;
    }
    return out;
}

} // namespace

void CGIMap::parse(std::string_view text) {
    if (putlog_enabled(LOG_DEBUG | LOG_REQUEST)) {
        std::string shown = text_to_log(text);
        putlog(LOG_DEBUG | LOG_REQUEST, "cgi arguments: %.*s",
               static_cast<int>(std::min(shown.size(), LOG_LINE_MAX)), shown.data());
    }
    // A pair's name starts at `start`: pieces without "=" since then are part of it. Only the newest
    // piece is searched for "=", so a text of many such pieces costs one pass.
    std::size_t start = 0;
    std::size_t piece = 0;
    while (args_.size() < CGI_NAMES_MAX) {
        std::size_t end = std::min(text.find('&', piece), text.size());
        std::size_t equals = text.substr(piece, end - piece).rfind('=');
        if (equals != std::string_view::npos) {
            equals += piece;
            std::string name, value;
            if (decode(text.substr(start, equals - start), name) &&
                decode(text.substr(equals + 1, end - equals - 1), value))
                args_[std::move(name)] = std::move(value);
            start = end + 1;
        }
        if (end == text.size())
            break;
        piece = end + 1;
    }
}

const std::string &CGIMap::get(std::string_view name) const {
    static const std::string empty;
    auto found = args_.find(name);
    return found == args_.end() ? empty : found->second;
}
