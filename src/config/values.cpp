#include "config/values.h"

#include "runtime/log.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// ---- numbers --------------------------------------------------------------------------------------

// The whole text must be the number: strtoul and friends stop at an embedded NUL, so the end is
// compared with the string's length, not with the terminator.
static void require_consumed(const std::string &text, const char *end) {
    if (end != text.data() + text.size())
        throw ConfigError();
}

int string_to_int(const std::string &text) {
    char *end;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    require_consumed(text, end);
    // A value beyond 32 bits used to wrap silently; a setting that large is a typing error.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw ConfigError();
    return static_cast<int>(value);
}

static bool starts_negative(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        i++;
    return i < text.size() && text[i] == '-';
}

unsigned string_to_uint(const std::string &text) {
    char *end;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    require_consumed(text, end);
    // strtoul negates a "-" number in its own width; the magnitude is what must fit in 32 bits, and
    // the 32-bit negation then gives what a 32-bit strtoul gives ("-1" is 4294967295).
    unsigned long magnitude = starts_negative(text) ? 0UL - value : value;
    if (errno == ERANGE || magnitude > UINT_MAX)
        throw ConfigError();
    return static_cast<unsigned>(value);
}

double string_to_double(const std::string &text) {
    char *end;
    double value = std::strtod(text.c_str(), &end);
    require_consumed(text, end);
    return value;
}

// ---- sizes ----------------------------------------------------------------------------------------

// Reads "number [blanks] [unit]" and returns the number and the unit's multiplier. The unit word
// is the first 10 non-blank characters after the number; whatever follows it is ignored.
static std::pair<std::uint64_t, std::uint64_t> parse_size(const std::string &text) {
    const char *start = text.c_str();
    char *end;
    errno = 0;
    unsigned long long number = std::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE)
        throw ConfigError();
    const char *unit = end;
    while (std::isspace(static_cast<unsigned char>(*unit)))
        unit++;
    std::size_t len = 0;
    while (len < 10 && unit[len] && !std::isspace(static_cast<unsigned char>(unit[len])))
        len++;
    if (len == 0)
        return {number, 1};

    static const struct {
        const char *name;
        std::uint64_t factor;
    } units[] = {
        {"k", 1024},       {"kb", 1024},      {"kbit", 1024},     {"m", 1048576},       {"mb", 1048576},
        {"mbit", 1048576}, {"g", 1073741824}, {"gb", 1073741824}, {"gbit", 1073741824},
    };
    for (const auto &u : units)
        if (std::strlen(u.name) == len && strncasecmp(unit, u.name, len) == 0)
            return {number, u.factor};
    throw ConfigError();
}

std::uint32_t string_to_filesize(const std::string &text) {
    auto [number, factor] = parse_size(text);
    return static_cast<std::uint32_t>(number) * static_cast<std::uint32_t>(factor);
}

std::uint64_t string_to_longfilesize(const std::string &text) {
    auto [number, factor] = parse_size(text);
    return number * factor;
}

// ---- addresses ------------------------------------------------------------------------------------

// One address component as base-10 strtol would read it (blanks, a sign, digits), consumed
// entirely; an empty piece is 0. Written out by hand so that testing an address allocates nothing.
static std::optional<std::uint32_t> address_piece(std::string_view piece) {
    if (piece.empty())
        return 0;
    std::size_t i = 0;
    while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i])))
        i++;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-'))
        negative = piece[i++] == '-';
    std::size_t digits = i;
    long value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; i++)
        if (value <= 255)
            value = value * 10 + (piece[i] - '0');
    if (i == digits || i != piece.size() || value > 255 || (negative && value != 0))
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> address_parse(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    std::uint32_t result = 0;
    int pieces = 0;
    // Same splitting as StringList: a trailing "." adds no empty piece.
    while (!text.empty()) {
        std::size_t dot = text.find('.');
        std::optional<std::uint32_t> piece = address_piece(text.substr(0, dot));
        if (++pieces > 4 || !piece)
            return std::nullopt;
        result = result * 256 + *piece;
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    if (pieces != 4)
        return std::nullopt;
    return result;
}

std::uint32_t address_to_int(std::string_view text) {
    std::optional<std::uint32_t> address = address_parse(text);
    if (!address)
        throw ConfigError();
    return *address;
}

// ---- lists ----------------------------------------------------------------------------------------

static std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        std::size_t at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
    }
    return pieces;
}

StringList::StringList(std::string_view text, char separator) : SharedList(split(text, separator)) {}

bool StringList::has(std::string_view s) const {
    if (s.empty())
        return false;
    for (const std::string &item : *this)
        if (item == s)
            return true;
    return false;
}

int StringList::show_p(const char *label, const char *name) {
    putlog(LOG_PROFILES, "%s Profile: %s", label, name);
    return 1;
}

static StringList exactly_two(std::string_view text) {
    StringList list(text, ',');
    if (list.size() != 2)
        throw ConfigError();
    return list;
}

Couple::Couple(std::string_view text) : StringList(exactly_two(text)) {}

static int port_number(const std::string &text) {
    int port = string_to_int(text);
    if (port < 1 || port > 65535)
        throw ConfigError();
    return port;
}

PortRange::PortRange(const std::string &text) {
    std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        low_ = high_ = port_number(text);
        return;
    }
    low_ = port_number(text.substr(0, dash));
    high_ = port_number(text.substr(dash + 1));
}

template <class T> static std::vector<T> parse_each(std::string_view text) {
    std::vector<T> items;
    for (const std::string &piece : split(text, ','))
        items.emplace_back(piece);
    return items;
}

PortRangeList::PortRangeList(std::string_view text) : SharedList(parse_each<PortRange>(text)) {}

bool PortRangeList::has(int port) const {
    if (empty())
        return true;
    for (const PortRange &range : *this)
        if (range.has(port))
            return true;
    return false;
}

IpRange::IpRange(std::string_view text) {
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        low_text_ = text.empty() ? "0.0.0.0" : std::string(text);
        high_text_ = text.empty() ? "255.255.255.255" : std::string(text);
    } else {
        low_text_ = dash == 0 ? "0.0.0.0" : std::string(text.substr(0, dash));
        high_text_ = dash + 1 == text.size() ? "255.255.255.255" : std::string(text.substr(dash + 1));
    }
    low_ = address_to_int(low_text_);
    high_ = address_to_int(high_text_);
}

IpRangeList::IpRangeList(std::string_view text) : SharedList(parse_each<IpRange>(text)), text_(text) {}

bool IpRangeList::has(std::string_view address) const {
    return empty() || has(address_to_int(address));
}

bool IpRangeList::has(std::uint32_t address) const {
    if (empty())
        return true;
    for (const IpRange &range : *this)
        if (range.has(address))
            return true;
    return false;
}

// ---- time windows ---------------------------------------------------------------------------------

namespace {

// The components of tm_partial and of struct tm, in the order the absolute window compares them.
constexpr std::pair<bool, int> tm_partial::*kPartial[] = {&tm_partial::year, &tm_partial::month,
                                                          &tm_partial::mday, &tm_partial::wday,
                                                          &tm_partial::hour, &tm_partial::min};
constexpr int std::tm::*kNow[] = {&std::tm::tm_year, &std::tm::tm_mon,  &std::tm::tm_mday,
                                  &std::tm::tm_wday, &std::tm::tm_hour, &std::tm::tm_min};
constexpr int kDateComponents = 4; // year, month, day, weekday

// Sign of (now - bound) at the first set component where they differ; 0 when all set ones are equal.
int compare_set(const std::tm &now, const tm_partial &bound, int first, int last) {
    for (int i = first; i < last; i++) {
        const std::pair<bool, int> &part = bound.*kPartial[i];
        int value = now.*kNow[i];
        if (part.first && value != part.second)
            return value < part.second ? -1 : 1;
    }
    return 0;
}

} // namespace

bool in_absolutetimerange(const std::tm &now, const tm_partial &start, const tm_partial &end) {
    return compare_set(now, start, 0, 6) >= 0 && compare_set(now, end, 0, 6) <= 0;
}

bool in_alltimerange(const std::tm &now, const tm_partial &start, const tm_partial &end) {
    // Each date component is a bound of its own.
    for (int i = 0; i < kDateComponents; i++) {
        if (compare_set(now, start, i, i + 1) < 0 || compare_set(now, end, i, i + 1) > 0)
            return false;
    }
    // The time of day compares (hour, minute) as one pair; a minute alone bounds the minute only.
    return compare_set(now, start, kDateComponents, 6) >= 0 && compare_set(now, end, kDateComponents, 6) <= 0;
}
