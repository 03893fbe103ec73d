// Typed configuration fields: one value together with its schema data.
#pragma once

#include "config/values.h"

#include <cstdint>
#include <string>
#include <vector>

enum FieldType : int {
    FIELD_INT = 0,
    FIELD_UINT = 1,
    FIELD_BOOL = 2,
    FIELD_STRING = 3,
    FIELD_STRING_SELECT_ONE = 4,
    FIELD_STRING_SELECT_MANY = 5,
    FIELD_STRING_LIST = 6,
    FIELD_IP_RANGE_LIST = 7,
    FIELD_PORT_RANGE_LIST = 8,
    // 9 is not assigned
    FIELD_STRING_RANGE = 10,
    FIELD_INT_RANGE = 11,
    FIELD_FILE_SIZE = 12,
    FIELD_MULTILINE_STRING = 13,
    FIELD_LONG_FILE_SIZE = 14,
    FIELD_DOUBLE = 15,
};

// One option of a select list.
struct StringSelect {
    std::string value;       // stored in config.xml
    std::string label;       // shown in the editor
    std::string description; // help text
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    // Index of the first option whose value equals s ignoring letter case; throws ConfigError.
    int case_indexof(const std::string &s) const;
    void reset();
};

struct Field {
    // A field with a default text. A default that does not parse for its type throws ConfigError.
    Field(bool enabled, std::string name, std::string comment, std::string desc, std::string default_text,
          int type, bool optional);
    // A select field (STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_RANGE) over a select list.
    Field(bool enabled, std::string name, std::string comment, std::string desc, const StringSelectVector &list,
          int type, bool optional);

    // Type code of a schema type word; -1 for an unknown word.
    static int type_get(const std::string &word);
    // Description of the type for messages and the editor ("an integer", ...).
    std::string nature() const;
    // The option values joined by "," in option order.
    std::string possible_values() const;

    // Stores `new_text` in `text` and parses it into the value members. Throws ConfigError when
    // the text is not a valid value; the parsed members then keep their previous values.
    void assign(const std::string &new_text);

    bool enabled;
    std::string name;
    int type;
    std::string comment;
    std::string desc;
    int size;
    int min = 0, max = 0;
    bool optional;
    // A password: the editor never shows its text and keeps it when the form leaves it empty.
    bool secret = false;
    // Read once at start-up: a change is in force only after a restart, and the editor says so.
    bool restart = false;
    bool active = false;
    int value = 0;
    int value2 = 0;
    std::uint32_t uvalue = 0;
    std::uint64_t lvalue = 0;
    std::string text;
    StringList strings;
    IpRangeList ips;
    PortRangeList ports;
    StringSelectVector options;
    StringSelectVector choices;
    double dvalue = 0;
};

// An ordered vector of fields, addressed by position.
using FieldVector = std::vector<Field>;
