// Editor forms through the form reader: whatever a client posts, a value the reader accepts is one
// the loader accepts again (a saved config.xml always loads), and it holds no control character
// other than TAB, CR and LF, nor a CR LF line end in a text area.
#include "admin/cgi.h"
#include "admin/editor.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

FieldVector fields() {
    StringSelectVector list;
    for (const char *v : {"a", "b", "c"})
        list.push_back({v, v, "", false});
    FieldVector out;
    for (int type : {FIELD_INT, FIELD_UINT, FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_IP_RANGE_LIST,
                     FIELD_PORT_RANGE_LIST, FIELD_FILE_SIZE, FIELD_MULTILINE_STRING, FIELD_LONG_FILE_SIZE,
                     FIELD_DOUBLE})
        out.emplace_back(true, "f", "f", "", type == FIELD_BOOL ? "false" : type == FIELD_INT || type == FIELD_UINT ||
                                                  type == FIELD_FILE_SIZE || type == FIELD_LONG_FILE_SIZE ||
                                                  type == FIELD_DOUBLE ? "0" : "",
                         type, type == FIELD_UINT);
    out.emplace_back(true, "f", "f", "", "0,100", FIELD_INT_RANGE, false);
    for (int type : {FIELD_STRING_SELECT_ONE, FIELD_STRING_SELECT_MANY, FIELD_STRING_RANGE})
        out.emplace_back(true, "f", "f", "", list, type, false);
    out[3].secret = true;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const FieldVector schema = fields();
    CGIMap args(std::string_view(reinterpret_cast<const char *>(data), size));
    for (std::size_t n = 0; n < schema.size(); n++) {
        Field field = schema[n];
        try {
            editor_field_read(field, args, static_cast<int>(n));
        } catch (const ConfigError &) {
            continue;
        }
        for (unsigned char ch : field.text)
            if ((ch < 0x20 && ch != '\t' && ch != '\r' && ch != '\n') || ch == 0x7f)
                std::abort();
        if (field.type == FIELD_MULTILINE_STRING && field.text.find("\r\n") != std::string::npos)
            std::abort();
        if (field.optional && !field.active)
            continue;
        Field reloaded = schema[n];
        try {
            reloaded.assign(field.text);
        } catch (const ConfigError &) {
            std::abort(); // accepted by the editor, refused by the loader
        }
    }
    return 0;
}
