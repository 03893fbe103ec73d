// Configuration value types: the text converters behind the typed fields, and the small value
// classes (string, port and address lists, time windows) that the sections' rules test at request
// time.
//
// Every parser throws ConfigError on bad text and logs nothing; the caller decides whether that
// stops the load or becomes a message in the editor. The list classes are immutable once built,
// share their storage between copies (a copy costs one reference count) and are safe to read from
// any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Thrown by every value parser on text it does not accept; carries no data.
class ConfigError : public std::exception {
public:
    const char *what() const noexcept override { return "invalid configuration value"; }
};

// Base-10 signed number (leading blanks and a sign as strtol takes them); an empty text is 0.
// Throws ConfigError when text follows the number or the value does not fit in 32 bits.
int string_to_int(const std::string &text);
// Base-10 unsigned number as strtoul reads it ("-1" is 4294967295); an empty text is 0. Throws
// ConfigError when text follows the number or its magnitude exceeds 4294967295.
unsigned string_to_uint(const std::string &text);
// Floating-point number as strtod reads it; an empty text is 0. Throws ConfigError on trailing text.
double string_to_double(const std::string &text);
// Byte count: a number and an optional unit k/kb/kbit, m/mb/mbit or g/gb/gbit (any letter case,
// all powers of 1024). Computed in 32 bits, so large results wrap. Throws ConfigError without a
// number or with another unit.
std::uint32_t string_to_filesize(const std::string &text);
// As string_to_filesize, computed in 64 bits.
std::uint64_t string_to_longfilesize(const std::string &text);
// Dotted IPv4 text (leading blanks allowed) as a host-order number, first component most
// significant. Throws ConfigError unless there are exactly four components, each 0..255. Does not
// allocate.
std::uint32_t address_to_int(std::string_view text);
// The same without the exception, for request-time code: no value where address_to_int throws.
std::optional<std::uint32_t> address_parse(std::string_view text) noexcept;

// Shared, immutable, ordered storage behind the list classes: iteration, size and indexing.
template <class T> class SharedList {
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;

    std::size_t size() const { return items_ ? items_->size() : 0; }
    bool empty() const { return size() == 0; }
    // Element i; i must be below size().
    const T &operator[](std::size_t i) const { return (*items_)[i]; }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const std::vector<T> &items() const {
        static const std::vector<T> none;
        return items_ ? *items_ : none;
    }
    friend bool operator==(const SharedList &a, const SharedList &b) { return a.items() == b.items(); }
    // Whether both hold the same storage: one is a copy of the other, or both are empty. Lists
    // built apart never share, whatever they hold, so a holder of a copy can tell in one compare
    // that a list has not been replaced since.
    bool shares(const SharedList &other) const { return items_ == other.items_; }

protected:
    SharedList() = default;
    explicit SharedList(std::vector<T> items) {
        if (!items.empty())
            items_ = std::make_shared<const std::vector<T>>(std::move(items));
    }

private:
    std::shared_ptr<const std::vector<T>> items_; // null for an empty list
};

// Ordered list of strings split from one text.
class StringList : public SharedList<std::string> {
public:
    StringList() = default;
    explicit StringList(std::vector<std::string> items) : SharedList(std::move(items)) {}
    // Splits at every `separator`: pieces are not trimmed, empty pieces inside and at the start are
    // kept, a trailing separator adds no empty piece, and an empty text gives an empty list.
    StringList(std::string_view text, char separator);

    // True when some element equals s byte for byte; an empty s is never found. Does not allocate.
    bool has(std::string_view s) const;
    // Logs "<label> Profile: <name>" at the profiles level and returns 1; traces profile changes.
    static int show_p(const char *label, const char *name);
};

// A StringList of exactly two comma-separated strings.
class Couple : public StringList {
public:
    // Throws ConfigError unless the text splits into exactly two pieces.
    explicit Couple(std::string_view text);

    std::string first() const { return (*this)[0]; }
    std::string second() const { return (*this)[1]; }
};

// Inclusive range of TCP/UDP ports.
class PortRange {
public:
    // "port" or "low-high", each 1..65535; the order of low and high is not checked (a reversed
    // range contains nothing). Throws ConfigError otherwise.
    explicit PortRange(const std::string &text);

    int low() const { return low_; }
    int high() const { return high_; }
    bool has(int port) const { return low_ <= port && port <= high_; }

private:
    int low_;
    int high_;
};

// Comma-separated PortRange list.
class PortRangeList : public SharedList<PortRange> {
public:
    PortRangeList() = default;
    // Throws ConfigError for any bad piece.
    explicit PortRangeList(std::string_view text);

    // True when some range holds port; an empty list holds every port.
    bool has(int port) const;
};

// Inclusive range of IPv4 addresses, kept as text and as host-order numbers.
class IpRange {
public:
    // "address", "low-high", "low-" (to 255.255.255.255), "-high" (from 0.0.0.0) or "" (every
    // address). Throws ConfigError for an address that address_to_int refuses.
    explicit IpRange(std::string_view text);

    const std::string &low_text() const { return low_text_; }
    std::uint32_t low() const { return low_; }
    const std::string &high_text() const { return high_text_; }
    std::uint32_t high() const { return high_; }

    bool has(std::uint32_t address) const { return low_ <= address && address <= high_; }
    // True when the dotted address lies in the range; throws ConfigError when it is not dotted IPv4.
    bool has(std::string_view address) const { return has(address_to_int(address)); }

private:
    std::string low_text_;
    std::uint32_t low_;
    std::string high_text_;
    std::uint32_t high_;
};

// Comma-separated IpRange list with the text it came from. Note that an empty piece ("a,,b") is
// the range of every address, as IpRange("") is.
class IpRangeList : public SharedList<IpRange> {
public:
    IpRangeList() = default;
    // Throws ConfigError for any bad piece.
    explicit IpRangeList(std::string_view text);

    // The source text, as given.
    const std::string &text() const { return text_; }
    // True when some range holds the dotted address; an empty list holds every address (without
    // reading it). Throws ConfigError for an address that is not dotted IPv4. Does not allocate.
    bool has(std::string_view address) const;
    // The same for an address already converted by address_to_int.
    bool has(std::uint32_t address) const;

private:
    std::string text_;
};

// Local time with optional components; each is (set, value) on the scales of struct tm.
struct tm_partial {
    std::pair<bool, int> year;  // years since 1900
    std::pair<bool, int> month; // 0..11, 0 = January
    std::pair<bool, int> mday;  // 1..31
    std::pair<bool, int> wday;  // 0..6, 0 = Sunday
    std::pair<bool, int> hour;  // 0..23
    std::pair<bool, int> min;   // 0..59
};

// True when now lies in the window read as one lexicographic interval over the set components
// (year, month, day, weekday, hour, minute). No wrap-around: a start after the end holds nothing.
bool in_absolutetimerange(const std::tm &now, const tm_partial &start, const tm_partial &end);
// True when every set date component of now lies within its own bounds and the time of day lies
// between the start and end (hour, minute). No wrap-around: 22 to 6 hours holds nothing.
bool in_alltimerange(const std::tm &now, const tm_partial &start, const tm_partial &end);
