// The editor's form reader: what a submitted form does to a field, and the names and ids it takes.
#include "admin/cgi.h"
#include "admin/editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a single-value field holding `text`; the cases below read it as form position 3, so its
// form keys are F3 and F3_..., whatever name the field has.
Field plain(int type, const std::string &text, bool optional = false) {
    return Field(true, "f", "Some field", "", text, type, optional);
}

// Builds a choice field over a, b and c. The text is assigned only when one is given, so a many-of
// field can start with nothing chosen.
Field choice_field(int type, const std::string &text = "") {
    StringSelectVector list;
    for (const char *v : {"a", "b", "c"})
        list.push_back({v, v, "", false});
    Field f(true, "f", "Choice", "", list, type, false);
    if (!text.empty())
        f.assign(text);
    return f;
}

} // namespace

TEST(EditorFormReader, FieldByType) {
    struct Case {
        const char *what;
        Field field;
        std::string form; // the field sits at position 3
        bool accepted;
        std::string text; // the field's text afterwards
        int value;        // and its parsed value (where the type has one)
    };
    // The secret starts as "old" so that the cases can show an empty submission leaving the stored
    // value in place, while a non-empty one replaces it.
    Field secret = plain(FIELD_STRING, "old");
    secret.secret = true;
    // Expected values follow from the choices a=0, b=1, c=2. One-of "c" is 2. Many-of b and c is
    // the bit sum 2+4=6, and the unknown F3_z box is ignored. A range keeps its first end, taken
    // from F3 with the second from F3_2, so b,c gives 1 and 2,10 gives 2. In a text area CR LF and
    // CR CR LF become LF while a lone CR stays.
    const std::vector<Case> cases = {
        {"integer", plain(FIELD_INT, "1"), "F3=12", true, "12", 12},
        {"not an integer", plain(FIELD_INT, "1"), "F3=12x", false, "", 0},
        {"boolean", plain(FIELD_BOOL, "false"), "F3=true", true, "true", 1},
        {"not a boolean", plain(FIELD_BOOL, "false"), "F3=maybe", false, "", 0},
        {"text with a tab", plain(FIELD_STRING, ""), "F3=a%09b", true, "a\tb", 0},
        {"text with an escape", plain(FIELD_STRING, ""), "F3=a%1Bb", false, "", 0},
        {"text with a NUL", plain(FIELD_STRING, ""), "F3=a%00b", false, "", 0},
        {"text with DEL", plain(FIELD_STRING, ""), "F3=a%7Fb", false, "", 0},
        {"text area CR LF", plain(FIELD_MULTILINE_STRING, ""), "F3=x%0D%0Ay%0D%0A", true, "x\ny\n", 0},
        {"text area lone CR kept", plain(FIELD_MULTILINE_STRING, ""), "F3=x%0Dy", true, "x\ry", 0},
        {"text area CR CR LF", plain(FIELD_MULTILINE_STRING, ""), "F3=x%0D%0D%0Ay", true, "x\ny", 0},
        {"secret left empty", secret, "F3=", true, "old", 0},
        {"secret changed", secret, "F3=new", true, "new", 0},
        {"optional, box not ticked", plain(FIELD_INT, "5", true), "F3=7", true, "5", 0},
        {"optional, box ticked", plain(FIELD_INT, "5", true), "F3=7&F3_active=on", true, "7", 7},
        {"one of: known", choice_field(FIELD_STRING_SELECT_ONE, "a"), "F3=c", true, "c", 2},
        {"one of: unknown", choice_field(FIELD_STRING_SELECT_ONE, "a"), "F3=z", false, "", 0},
        {"many of: none ticked", choice_field(FIELD_STRING_SELECT_MANY, "a,b"), "", true, "", 0},
        {"many of: b and c", choice_field(FIELD_STRING_SELECT_MANY), "F3_b=on&F3_c=on&F3_z=on", true, "b,c", 6},
        {"range of names", choice_field(FIELD_STRING_RANGE, "a,a"), "F3=b&F3_2=c", true, "b,c", 1},
        {"range of names, unknown", choice_field(FIELD_STRING_RANGE, "a,a"), "F3=b&F3_2=z", false, "", 0},
        {"range of integers", plain(FIELD_INT_RANGE, "0,10"), "F3=2&F3_2=10", true, "2,10", 2},
        {"range of integers, out of bounds", plain(FIELD_INT_RANGE, "0,10"), "F3=2&F3_2=11", false, "", 0},
        {"addresses", plain(FIELD_IP_RANGE_LIST, ""), "F3=10.0.0.1-10.0.0.9", true, "10.0.0.1-10.0.0.9", 0},
        {"not addresses", plain(FIELD_IP_RANGE_LIST, ""), "F3=nowhere", false, "", 0},
        {"file size", plain(FIELD_FILE_SIZE, "0"), "F3=2K", true, "2K", 0},
    };
    // Each case works on its own copy, so an accepted case never changes the field a later case
    // starts from.
    for (const Case &c : cases) {
        Field f = c.field;
        bool accepted = true;
        try {
            // A rejected value is reported only by a thrown ConfigError, which is why acceptance
            // is judged by the catch.
            editor_field_read(f, CGIMap(c.form), 3);
        } catch (const ConfigError &) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.what;
        // Text and value are compared only when both sides accept; a disagreement on acceptance
        // has already failed above.
        if (!accepted || !c.accepted)
            continue;
        EXPECT_EQ(f.text, c.text) << c.what;
        // The value is compared only for types that parse one, and not for an optional field left
        // inactive, whose expected 0 in the table is never checked.
        if (f.type != FIELD_STRING && f.type != FIELD_MULTILINE_STRING && f.type != FIELD_IP_RANGE_LIST &&
            f.type != FIELD_FILE_SIZE && !(f.optional && !f.active)) {
            EXPECT_EQ(f.value, c.value) << c.what;
        }
    }
    // At position 0 the box key would be F0_active. Its absence turns an already active optional
    // field off without touching its text.
    Field optional = plain(FIELD_INT, "5", true);
    optional.active = true;
    editor_field_read(optional, CGIMap("F0=7"), 0);
    EXPECT_FALSE(optional.active) << "an unticked box makes the field inactive";
    EXPECT_EQ(optional.text, "5") << "and keeps its text";
}

TEST(EditorFormReader, VectorCountsDisabledFieldsAndReportsEachFlaw) {
    FieldVector fields = {plain(FIELD_INT, "1"), plain(FIELD_INT, "2"), plain(FIELD_INT, "3"), plain(FIELD_BOOL, "true")};
    fields[1].enabled = false;
    fields[2].comment = "Third";
    fields[3].comment = "Fourth";
    // Positions come from the vector index, so F1 belongs to the disabled field and is skipped.
    // Flaws are named by each field's comment: F2=x is not an integer and F3=no is not a boolean.
    // Both flaws are returned rather than stopping at the first.
    std::vector<std::string> errors = editor_fields_read(fields, CGIMap("F0=10&F1=20&F2=x&F3=no"));
    EXPECT_EQ(errors, (std::vector<std::string>{"Third must be an integer", "Fourth must be true or false"}));
    EXPECT_EQ(fields[0].value, 10) << "a valid field beside a flawed one is still read (the caller drops the copy)";
    EXPECT_EQ(fields[1].text, "2") << "a disabled field keeps its value though F1 was sent";
}

TEST(EditorFormReader, IdsAndFileNames) {
    // Only plain decimal digits that fit an int give an id, and leading zeros are allowed ("007"
    // is 7). Any rejection gives -1, including empty text, a sign, a blank, hex and 2147483648,
    // which is one past the largest int.
    const std::vector<std::pair<std::string, int>> ids = {
        {"12", 12}, {"007", 7}, {"0", 0}, {"", -1}, {"-1", -1}, {"+1", -1}, {"1 ", -1},
        {"0x1", -1}, {"2147483647", 2147483647}, {"2147483648", -1}, {"99999999999", -1},
    };
    for (const auto &[text, id] : ids)
        EXPECT_EQ(editor_id_parse(text), id) << text;

    // A name must be non-empty, must not be . or .., and must contain no slash, no ".." anywhere
    // and no control character such as a newline; extra dots elsewhere are fine.
    const std::vector<std::pair<std::string, bool>> names = {
        {"config.xml", true}, {"backup.config.xml", true}, {"", false}, {".", false}, {"..", false},
        {"../x", false}, {"/etc/x", false}, {"a/b", false}, {"x..y", false}, {std::string("a\nb"), false},
    };
    for (const auto &[name, ok] : names)
        EXPECT_EQ(editor_file_name_ok(name), ok) << name;
}
