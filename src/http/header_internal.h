// Helpers shared by the header files (header.cpp, header_parse.cpp, header_get.cpp,
// header_send.cpp); not for other modules.
#pragma once

#include <cstddef>
#include <string_view>

// Owned NUL-terminated copy of the n bytes at text (xfree it); running out of memory is a fatal
// assertion.
char *header_text(const char *text, std::size_t n);
inline char *header_text(std::string_view text) {
    return header_text(text.data(), text.size());
}
// Replaces the owned string *field by a copy of text (null text clears it).
void header_set(char **field, const char *text);
// True when a and b are equal ignoring ASCII letter case. Inline: the parsers compare every
// header name with dozens of known ones, and most differ in length.
inline bool header_name_is(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y && !(x >= 'A' && x <= 'Z' && x + 32 == y) && !(y >= 'A' && y <= 'Z' && y + 32 == x))
            return false;
    }
    return true;
}
