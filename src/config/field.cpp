/*
 * Holds one configuration value per Field as its text plus the parsed members its type uses. value
 * and value2 serve ints, bools, select indexes and pairs; uvalue and lvalue serve sizes; the rest
 * serve doubles and lists. The text constructor parses the default much as assign parses a loaded
 * or edited text. Select fields keep their options in a StringSelectVector, whose selected flags
 * assign keeps in step with the parsed value.
 */
#include "config/field.h"

#include <cstdio>
#include <strings.h>

// Throwing instead of returning -1 makes a STRING_RANGE assign fail as a whole when either name is
// not an option.
int StringSelectVector::case_indexof(const std::string &s) const {
    for (std::size_t i = 0; i < size(); i++)
        if (strcasecmp((*this)[i].value.c_str(), s.c_str()) == 0)
            return static_cast<int>(i);
    throw ConfigError();
}

void StringSelectVector::reset() {
    for (StringSelect &option : *this)
        option.selected = false;
}

// The editor's input width: 80 for free text and lists, 20 for every other type.
static int input_width(int type) {
    switch (type) {
    case FIELD_STRING:
    case FIELD_STRING_LIST:
    case FIELD_IP_RANGE_LIST:
    case FIELD_PORT_RANGE_LIST: return 80;
    default: return 20;
    }
}

Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_, std::string default_text,
             int type_, bool optional_)
    : enabled(enabled_), name(std::move(name_)), type(type_), comment(std::move(comment_)),
      desc(std::move(desc_)), size(input_width(type_)), optional(optional_), text(std::move(default_text)) {
    // Parses as assign does, with two differences. BOOL takes any letter case of "true" and reads
    // every other text as false. INT_RANGE reads its pair as the bounds min and max that assigned
    // pairs must later fall within.
    switch (type) {
    case FIELD_INT: value = string_to_int(text); break;
    case FIELD_UINT: uvalue = string_to_uint(text); break;
    case FIELD_BOOL: value = strcasecmp(text.c_str(), "true") == 0; break;
    case FIELD_FILE_SIZE: uvalue = string_to_filesize(text); break;
    case FIELD_LONG_FILE_SIZE: lvalue = string_to_longfilesize(text); break;
    case FIELD_INT_RANGE: {
        Couple bounds(text);
        min = string_to_int(bounds.first());
        max = string_to_int(bounds.second());
        break;
    }
    default: break; // lists stay empty until a value is loaded; DOUBLE stays 0
    }
}

// options and choices start as the same copy. assign changes the selected flags in options only,
// while choices stays as given and feeds possible_values.
Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_,
             const StringSelectVector &list, int type_, bool optional_)
    : enabled(enabled_), name(std::move(name_)), type(type_), comment(std::move(comment_)),
      desc(std::move(desc_)), size(input_width(type_)), optional(optional_), options(list), choices(list) {}

int Field::type_get(const std::string &word) {
    static const struct {
        const char *word;
        int type;
    } words[] = {
        {"INT", FIELD_INT},
        {"UINT", FIELD_UINT},
        {"BOOL", FIELD_BOOL},
        {"STRING", FIELD_STRING},
        {"STRING_SELECT_ONE", FIELD_STRING_SELECT_ONE},
        {"STRING_SELECT_MANY", FIELD_STRING_SELECT_MANY},
        {"STRING_LIST", FIELD_STRING_LIST},
        {"IP_RANGE_LIST", FIELD_IP_RANGE_LIST},
        {"PORT_RANGE_LIST", FIELD_PORT_RANGE_LIST},
        {"STRING_RANGE", FIELD_STRING_RANGE},
        {"INT_RANGE", FIELD_INT_RANGE},
        {"FILE_SIZE", FIELD_FILE_SIZE},
        {"MULTILINE_STRING", FIELD_MULTILINE_STRING},
        {"LONG_FILE_SIZE", FIELD_LONG_FILE_SIZE},
        {"DOUBLE", FIELD_DOUBLE},
    };
    // An exact, case-sensitive match of the schema word.
    for (const auto &w : words)
        if (word == w.word)
            return w.type;
    return -1;
}

std::string Field::possible_values() const {
    std::string joined;
    for (std::size_t i = 0; i < choices.size(); i++) {
        if (i > 0)
            joined += ',';
        joined += choices[i].value;
    }
    return joined;
}

std::string Field::nature() const {
    switch (type) {
    case FIELD_INT: return "an integer";
    case FIELD_UINT: return "a positive integer";
    case FIELD_BOOL: return "true or false";
    case FIELD_STRING: return "a string";
    case FIELD_STRING_SELECT_ONE: return "a string among these values : " + possible_values();
    case FIELD_STRING_SELECT_MANY: return "a list of strings among these values : " + possible_values();
    case FIELD_STRING_LIST: return "a string list";
    case FIELD_IP_RANGE_LIST: return "an IP range list (see manual)";
    case FIELD_PORT_RANGE_LIST: return "a port range list (see manual)";
    case FIELD_STRING_RANGE: return "a couple of strings among these values : " + possible_values();
    case FIELD_INT_RANGE: {
        char buf[100];
        std::snprintf(buf, sizeof buf, "a couple of integers between %d and %d inclusive", min, max);
        return buf;
    }
    case FIELD_FILE_SIZE:
    case FIELD_LONG_FILE_SIZE: return "a file size (for example 120, 10K, 1M)";
    case FIELD_MULTILINE_STRING: return "a multi-line string";
    case FIELD_DOUBLE: return "a floating point number";
    default: return "";
    }
}

// Sets bit i when option i's value is among the names. Only the first 31 options can get a bit,
// which keeps the shift inside a positive int. Example: options x, y, z with names "z,x" give 1 |
// 4 = 5.
static int select_many_bits(const StringSelectVector &options, const StringList &names) {
    int bits = 0;
    for (std::size_t i = 0; i < options.size() && i < 31; i++)
        if (names.has(options[i].value))
            bits |= 1 << i;
    return bits;
}

void Field::assign(const std::string &new_text) {
    // The text is stored before parsing. After a throw, `text` already holds the rejected text
    // while the parsed members keep their earlier values.
    text = new_text;
    switch (type) {
    case FIELD_INT: value = string_to_int(text); break;
    case FIELD_UINT: uvalue = string_to_uint(text); break;
    case FIELD_FILE_SIZE: uvalue = string_to_filesize(text); break;
    case FIELD_LONG_FILE_SIZE: lvalue = string_to_longfilesize(text); break;
    case FIELD_DOUBLE: dvalue = string_to_double(text); break;
    case FIELD_BOOL:
        // Accepts only "true"/"TRUE" and "false"/"FALSE"; "True" throws here, although the
        // constructor would read it as true.
        if (text == "true" || text == "TRUE")
            value = 1;
        else if (text == "false" || text == "FALSE")
            value = 0;
        else
            throw ConfigError();
        break;
    case FIELD_STRING_SELECT_ONE: {
        bool found = false;
        // Only the first option equal to the text is selected, and its index is stored. With no
        // match every option is cleared and value keeps its previous index. Example: options a, b,
        // a with text "a" select option 0 only.
        for (std::size_t i = 0; i < options.size(); i++) {
            options[i].selected = !found && options[i].value == text;
            if (options[i].selected) {
                value = static_cast<int>(i);
                found = true;
            }
        }
        break;
    }
    case FIELD_STRING_SELECT_MANY: {
        StringList names(text, ',');
        value = select_many_bits(options, names);
        // The selected flags mirror the bits, so options from the 32nd on are never selected;
        // strings keeps every listed name, unknown ones included.
        for (std::size_t i = 0; i < options.size(); i++)
            options[i].selected = i < 31 && (value & (1 << i));
        strings = std::move(names);
        break;
    }
    case FIELD_STRING_LIST: strings = StringList(text, ','); break;
    case FIELD_IP_RANGE_LIST: ips = IpRangeList(text); break;
    case FIELD_PORT_RANGE_LIST: ports = PortRangeList(text); break;
    case FIELD_STRING_RANGE: {
        Couple pair(text);
        // Looks up both names before either member changes, so an unknown second name leaves value
        // and value2 as they were. The stored numbers are option indexes, found in any letter
        // case.
        int first = options.case_indexof(pair.first());
        int second = options.case_indexof(pair.second());
        value = first;
        value2 = second;
        break;
    }
    case FIELD_INT_RANGE: {
        Couple pair(text);
        int first = string_to_int(pair.first());
        int second = string_to_int(pair.second());
        // Both ends must lie within the inclusive bounds but their order is not checked: with
        // bounds 1 and 10, the pair 8 and 3 is accepted while 0 and 5 throws.
        if (first < min || first > max || second < min || second > max)
            throw ConfigError();
        value = first;
        value2 = second;
        break;
    }
    default: break; // STRING and MULTILINE_STRING keep their text only
    }
}
