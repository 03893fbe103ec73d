/*
 * The web interface's configuration editor: it draws the section pages, entry dialogs, delete
 * confirmations and save/load forms, and applies what they post. interface_page_config picks what
 * a request gets. It may show a dialog or a delete confirmation, or it applies an action through
 * editor_section_action and then draws the section with section_view. Actions read the posted
 * fields into copies with editor_fields_read and commit them only when every field passes, under
 * the section's write guard; views draw under its read lock. Field n of a vector is always posted
 * as "F<n>" plus a suffix, so fields_dialog, field_input and editor_field_read must number the
 * same vector alike. The counters edits and edits_saved are shared by the actions, the save and
 * load pages and editor_unsaved, which compares them.
 */
#include "admin/editor.h"

#include "admin/cgi.h"
#include "admin/formtoken.h"
#include "config/configfile.h"
#include "config/regexp.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Edits made through the interface, and how many of them the configuration file holds.
std::atomic<unsigned long> edits{0};
// Set only from a reading of edits. The save page stores the count it read before saving began, so
// an edit made while the file is written still counts as unsaved.
std::atomic<unsigned long> edits_saved{0};

// Largest values file the load page reads.
constexpr std::size_t LOAD_FILE_MAX = 16 << 20;

// The form name of the field at `position`, used both when the form is drawn and when it is read
// back: arg_name(3, "_2") gives "F3_2".
std::string arg_name(int position, std::string_view suffix = {}) {
    std::string name(1, 'F'); // not "F" + ...: g++ 12 warns wrongly (-Wrestrict)
    name += std::to_string(position);
    name += suffix;
    return name;
}

// config.xml could not hold these (XML 1.0 has no other control characters), nor could a log line.
void text_check(const std::string &value) {
    // Tab, CR and LF pass; every other byte below 0x20, and DEL, throws ConfigError, which
    // editor_fields_read turns into a message. Bytes from 0x80 up pass, since `ch` is unsigned.
    for (unsigned char ch : value)
        if ((ch < 0x20 && ch != '\t' && ch != '\r' && ch != '\n') || ch == 0x7f)
            throw ConfigError();
}

// A pattern per line would otherwise end in CR and never match: every CR that ends a line goes
// (also a run of them, so that no CR LF is left behind).
std::string crlf_to_lf(const std::string &text) {
    // Example: "a\r\r\nb" becomes "a\nb". A CR not followed by LF stays, as in "a\rb" or a CR at
    // the very end of the text.
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '\n')
            while (!out.empty() && out.back() == '\r')
                out.pop_back();
        out += ch;
    }
    return out;
}

// Text for the help popup's script strings, shown as text.
std::string popup_text(const std::string &text) { return string_to_html(text, HTML_LINES | HTML_BACKSLASH); }

// Leaves the element's tag open for the caller to close. The tip is written only when `text` is
// set; the mouse handlers call the page's script functions with title and text escaped as script
// strings.
void popup_attributes(std::string &page, const std::string &title, const std::string &text) {
    if (!text.empty()) {
        page += "data-tip=\"";
        html_append(page, text);
        page += "\" ";
    }
    page += "onMouseOver=\"EnterContent('";
    page += popup_text(title);
    page += "', '";
    page += popup_text(text);
    page += "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\"";
}

// Off gives an empty string, so the attribute simply drops out of the tag.
const char *checked(bool on) { return on ? "checked" : ""; }

// Writes the control for one field, named after its position `n`. A bool is two radios: Yes is
// checked only for the text "true", and any other text shows No. A select-many is one checkbox per
// option, named "F<n>_<value>", which editor_field_read reads as "on" when ticked. A range is two
// controls, "F<n>" and "F<n>_2".
void field_input(std::string &page, const Field &f, int n) {
    std::string name = arg_name(n);
    switch (f.type) {
    case FIELD_BOOL:
        page += "Yes: <input type=\"radio\" name=\"" + name + "\" value=\"true\" " + checked(f.text == "true") +
                "> No: <input type=\"radio\" name=\"" + name + "\" value=\"false\" " + checked(f.text != "true") +
                "> ";
        break;
    case FIELD_STRING_SELECT_ONE:
        for (const StringSelect &o : f.options) {
            page += "<font ";
            popup_attributes(page, o.label, o.description);
            page += ">";
            html_append(page, o.label);
            page += ": </font><input type=\"radio\" name=\"" + name + "\" value=\"";
            html_append(page, o.value);
            page += "\" ";
            page += checked(o.selected);
            page += "> ";
        }
        break;
    case FIELD_STRING_SELECT_MANY:
        page += "<table class=\"checklist\">\n";
        for (const StringSelect &o : f.options) {
            page += "<tr><td ";
            popup_attributes(page, o.label, o.description);
            page += ">";
            html_append(page, o.label);
            page += "</td><td><input type=\"checkbox\" name=\"" + name + "_";
            html_append(page, o.value);
            page += "\" ";
            page += checked(o.selected);
            page += "></td></tr>\n";
        }
        page += "</table>";
        break;
    case FIELD_STRING_RANGE: {
        const StringSelectVector *lists[2] = {&f.options, &f.choices};
        const int chosen[2] = {f.value, f.value2};
        for (int which = 0; which < 2; which++) {
            // The first list is `options`, the second `choices`. An option is selected when its
            // index equals f.value or f.value2, so these are positions in the lists, not values.
            page += "<select name=\"" + name + (which ? "_2" : "") + "\">";
            for (std::size_t i = 0; i < lists[which]->size(); i++) {
                page += "<option value=\"";
                html_append(page, (*lists[which])[i].value);
                page += static_cast<int>(i) == chosen[which] ? "\" selected>" : "\" >";
                html_append(page, (*lists[which])[i].label);
                page += "\n";
            }
            page += "</select>";
            if (which == 0)
                page += "&nbsp;to ";
        }
        break;
    }
    case FIELD_INT_RANGE:
        page += "<input type=\"text\" name=\"" + name + "\" size=\"" + std::to_string(f.size) + "\" value=\"" +
                std::to_string(f.value) + "\"> to <input type=\"text\" name=\"" + name + "_2\" size=\"" +
                std::to_string(f.size) + "\" value=\"" + std::to_string(f.value2) + "\">";
        break;
    case FIELD_MULTILINE_STRING:
        page += "<textarea name=\"" + name + "\" cols=\"80\" rows=\"8\" wrap=\"virtual\">";
        html_append(page, f.text);
        page += "</textarea>";
        break;
    default:
        if (f.secret) {
            // Never sent to the browser; left empty, the stored value stays.
            page += "<input type=\"password\" name=\"" + name + "\" value=\"\" size=\"" + std::to_string(f.size) +
                    "\" autocomplete=\"new-password\">";
            break;
        }
        page += "<input type=\"text\" name=\"" + name + "\" value=\"";
        html_append(page, f.text);
        page += "\" size=\"" + std::to_string(f.size) + "\">";
        break;
    }
}

// The form rows of the enabled fields; positions count every field, shown or not.
void fields_dialog(std::string &page, const FieldVector &fields) {
    // `odd` alternates the row colours among shown rows only. `n` still counts hidden fields
    // because editor_fields_read reads back by the same index: with field 1 disabled, field 2 is
    // still posted as "F2".
    bool odd = false;
    for (std::size_t n = 0; n < fields.size(); n++) {
        const Field &f = fields[n];
        if (!f.enabled)
            continue;
        page += odd ? "<tr class=\"entryfieldodd\"><td width=\"20%\" " : "<tr class=\"entryfieldeven\"><td width=\"20%\" ";
        odd = !odd;
        popup_attributes(page, f.comment, f.desc);
        page += ">";
        html_append(page, f.comment);
        page += "</td><td>";
        // An unticked box makes editor_field_read mark the field inactive and skip its value.
        if (f.optional)
            page += "<input type=\"checkbox\" name=\"" + arg_name(static_cast<int>(n), "_active") + "\" " +
                    checked(f.active) + ">active &nbsp;&nbsp;&nbsp;";
        field_input(page, f, static_cast<int>(n));
        if (f.restart)
            page += "<div class=\"restart\">Takes effect at the next start.</div>";
        page += "</td></tr>\n";
    }
}

// Writes nothing for an empty list, so callers may call it unconditionally.
void errors_list(std::string &page, const std::vector<std::string> &errors) {
    if (errors.empty())
        return;
    page += "<tr><td colspan=\"2\"><ul class=\"errors\">\n";
    for (const std::string &e : errors) {
        page += "<li><font color=\"red\">";
        html_append(page, e);
        page += "</font></li>\n";
    }
    page += "</ul></td></tr>\n";
}

// `name` goes in unescaped and is only ever a literal here; `value` is escaped.
void hidden(std::string &page, const char *name, std::string_view value) {
    page += "<input type=\"hidden\" name=\"";
    page += name;
    page += "\" value=\"";
    html_append(page, value);
    page += "\">\n";
}

// A query value for a link: percent-encoded, then made safe for the attribute.
void link_value(std::string &page, std::string_view value) {
    // Letters, digits and "-_." stay as they are; every other byte becomes %XX. Example: "a b/c"
    // becomes "a%20b%2Fc".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char ch : value) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
            encoded += static_cast<char>(ch);
        } else {
            encoded += '%';
            encoded += kHex[ch >> 4];
            encoded += kHex[ch & 15];
        }
    }
    html_append(page, encoded);
}

// The address of a section's page: a view that can be bookmarked and reloaded.
void section_href(std::string &page, std::string_view section) {
    // A relative address, resolved against the interface page that holds the link.
    page += "config?section=";
    link_value(page, section);
}

// A form that acts on the section's page: posted to the section's own address, so that the
// browser shows (and reloads) that address afterwards; the token travels in the body only.
void action_form_open(std::string &page, std::string_view section, const char *css_class) {
    // `css_class` is written unescaped, and only literals are passed.
    page += "<form action=\"";
    section_href(page, section);
    page += "\" method=\"POST\"";
    if (css_class) {
        page += " class=\"";
        page += css_class;
        page += "\"";
    }
    page += ">\n";
}

// The heading of a section: its title, and its key as a small hint.
void section_heading(std::string &page, const std::string &title, const std::string &key) {
    // A section without a title shows its key twice: once as heading, once as hint.
    html_append(page, title.empty() ? key : title);
    page += " <span class=\"sectionkey\">";
    html_append(page, key);
    page += "</span>";
}

// What the delete confirmation names: the entry's comment, else its number.
std::string item_label(const Item &item) {
    // The first field named "comment" with text decides; without one, an item with id 7 is called
    // "entry 7".
    for (const Field &f : item.fields)
        if (f.name == "comment" && !f.text.empty())
            return f.text;
    return "entry " + std::to_string(item.id_get());
}

// The sections as people know them: by title, the key breaking ties.
std::vector<std::pair<std::string, Section *>> sections_by_title() {
    // Titles compare without case, so "network" and "Network" tie and their keys decide. The order
    // is therefore fixed even when titles repeat.
    std::vector<std::pair<std::string, Section *>> sections;
    for (auto &[name, section] : Section::map()) {
        std::string title = section->comment_get();
        sections.emplace_back(title.empty() ? name : title, section);
    }
    std::sort(sections.begin(), sections.end(), [](const auto &a, const auto &b) {
        int order = strcasecmp(a.first.c_str(), b.first.c_str());
        return order != 0 ? order < 0 : a.second->name < b.second->name;
    });
    return sections;
}

// An empty text gives null, meaning "no condition". A text that does not compile also yields null
// here, and section_view tells the two apart by whether the text was empty.
std::shared_ptr<const Regex> search_pattern(const std::string &text) {
    if (text.empty())
        return nullptr;
    return Regex::compile(text, REGEXP_ICASE, "the editor's search");
}

// Some field whose name matches `name` and whose text matches `value` (each when set). Secrets
// are never searched: a search would tell their text letter by letter.
bool item_match(const Item &item, const Regex *name, const Regex *value) {
    // Both conditions must hold in one and the same field. A search for option "port" and value
    // "80" matches an item only if its field named port has text containing a match for 80.
    // Disabled fields never match.
    for (const Field &f : item.fields) {
        if (!f.enabled || (value && f.secret))
            continue;
        if ((!name || name->matches(f.name)) && (!value || value->matches(f.text)))
            return true;
    }
    return false;
}

// 0 when there is no general section.
int general_linelength() { return general_section ? general_section->linelength_get() : 0; }

// Draws one section: heading, the globals form (not while searching) and the entries of each
// enabled subsection, filtered by the search patterns when set. Each entry comes with links that
// carry the form token.
void section_view(std::string &page, Section &s, const CGIMap &args, CONNECTION_T *c,
                  const std::vector<std::string> &errors) {
    const std::string &matchname = args.get("matchname"), &matchvalue = args.get("matchvalue");
    bool searching = !matchname.empty() || !matchvalue.empty();
    std::shared_ptr<const Regex> name_re = search_pattern(matchname), value_re = search_pattern(matchvalue);
    // Returns before the heading is written, so a bad pattern leaves this section out of the page
    // entirely.
    if (searching && ((!matchname.empty() && !name_re) || (!matchvalue.empty() && !value_re)))
        return; // a pattern that does not compile matches nothing
    std::string token = interface_form_token(c);
    int linelength = general_linelength(); // before the lock: the general section may be this one

    // Held from here to the end, so the globals and items drawn are one consistent state.
    // Everything needing another lock is fetched before this point.
    s.read_lock();
    page += "<table class=\"entrydialog\"><tr class=\"dialoghead\"><td>";
    section_heading(page, s.comment, s.name);
    page += "</td></tr>\n<tr><td class=\"sectiondesc\">";
    html_append(page, s.desc);
    page += "</td></tr></table>\n";
    // While searching only matching entries are wanted, and the globals are not entries.
    if (!s.globals.empty() && !searching) {
        page += "<table class=\"entrydialog\">\n";
        action_form_open(page, s.name, nullptr);
        hidden(page, "section", s.name);
        hidden(page, "action", "global");
        interface_token_field(page, c);
        errors_list(page, errors);
        page += "<tr class=\"dialoghead\"><td>Option</td><td>Value</td></tr>\n";
        fields_dialog(page, s.globals);
        // "Apply": in force at once, but not in the file until saved.
        page += "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Apply\"></td></tr>\n</form>\n</table>\n";
    }
    for (const Subsection &sub : s.subsections) {
        if (!sub.enabled)
            continue;
        page += "<table class=\"entrydialog\"><tr class=\"subsectionheader\"><td>";
        html_append(page, sub.comment);
        page += " <a href=\"config?section=";
        link_value(page, s.name);
        page += "&amp;subsection=";
        link_value(page, sub.name);
        page += "&amp;dialog=show\">Add entry</a></td></tr>\n<tr><td class=\"sectiondesc\">";
        html_append(page, sub.desc);
        if (sub.restart)
            page += "<div class=\"restart\">Changes take effect at the next start.</div>";
        page += "</td></tr></table>\n";
        for (const Item &item : sub.items)
            if (!searching || item_match(item, name_re.get(), value_re.get()))
                editor_item_display(page, item, true, token, linelength);
    }
    s.unlock();
}

// Draws the add form (no "id" argument, fields from the subsection's template) or the edit form
// (fields of the entry with that id). After a failed action only the errors are drawn.
void section_dialog(std::string &page, Section &s, const CGIMap &args, CONNECTION_T *c,
                    const std::vector<std::string> &errors) {
    if (!errors.empty()) {
        // An action's errors (the form is not shown again; its entry may be gone).
        page += "<table class=\"entryeditdialog\">\n";
        errors_list(page, errors);
        page += "</table>\n";
        return;
    }
    bool with_id = args.has("id");
    // A malformed id parses to -1, which the loop below treats like any id no entry has.
    int id = with_id ? editor_id_parse(args.get("id")) : -1;
    s.read_lock();
    const Subsection *sub = s.subsection_get(args.get("subsection"));
    const Item *item = nullptr;
    if (sub && with_id)
        for (const Item &i : sub->items)
            if (i.id_get() == id)
                item = &i;
    // An unknown or disabled subsection, or an id with no entry, draws nothing. Only the missing
    // entry in an enabled subsection is logged.
    if (!sub || !sub->enabled || (with_id && !item)) {
        if (sub && sub->enabled)
            putlog(LOG_ERROR | LOG_REQUEST, "interface: Bad Request");
        s.unlock();
        return;
    }
    page += "<table class=\"entryeditdialog\">\n";
    action_form_open(page, s.name, nullptr);
    hidden(page, "section", s.name);
    hidden(page, "subsection", sub->name);
    // The hidden action tells editor_section_action whether to add a new entry or edit the one
    // named by "id".
    hidden(page, "action", item ? "edit" : "add");
    if (item)
        hidden(page, "id", std::to_string(item->id_get()));
    interface_token_field(page, c);
    page += "<tr class=\"dialoghead\"><td>Option</td><td>Value</td></tr>\n";
    fields_dialog(page, item ? item->fields : sub->templ);
    page += "<tr><td colspan=\"2\"><input type=\"submit\" value=\"";
    page += item ? "Apply" : "Add entry";
    page += "\"></td></tr>\n</form>\n</table>\n";
    s.unlock();
}

// Null when no section has that key, including for an empty name.
Section *section_named(const std::string &name) {
    auto found = Section::map().find(name);
    return found == Section::map().end() ? nullptr : found->second;
}

// "/etc/p/config.xml" gives "/etc/p", "/config.xml" gives "/", and "config.xml" gives ".".
std::string configfile_directory() {
    std::string path = configfile;
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// "/etc/p/config.xml" gives "config.xml"; a path without a slash is returned whole.
std::string configfile_name() {
    std::string path = configfile;
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The "/" case avoids "//name" for a configuration file at the root.
std::string in_configfile_directory(const std::string &name) {
    std::string dir = configfile_directory();
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// `action`, `title` and `button` are written unescaped and are literals at every call. The file
// name field starts as the configuration file's own name.
void file_form(std::string &page, CONNECTION_T *c, const char *action, const char *title, bool overwrite,
               const char *button) {
    page += "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">";
    page += title;
    page += "</td></tr>\n<form action=\"";
    page += action;
    page += "\" method=\"POST\">\n";
    interface_token_field(page, c);
    page += "<tr><td width=\"10%\">File name</td><td><input type=\"text\" name=\"filename\" value=\"";
    html_append(page, configfile_name());
    page += "\" size=\"80\"></td></tr>\n";
    if (overwrite)
        page += "<tr><td width=\"10%\">Overwrite</td><td align=\"center\">Yes: <input type=\"radio\" "
                "name=\"overwrite\" value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" "
                "value=\"no\"></td></tr>\n";
    page += "<tr><td colspan=\"2\"><input type=\"submit\" value=\"";
    page += button;
    page += "\"></td></tr>\n</form>\n</table>\n";
}

// `text` goes in unescaped, so callers escape anything taken from outside.
void result_line(std::string &page, const char *text) {
    page += "<table class=\"bigdialog\"><tr><td align=\"center\">";
    page += text;
    page += "</td></tr></table>\n";
}

// The text of a values file in the configuration's directory; false when it cannot be read. A
// symbolic link is not followed: the name must be the file itself.
bool read_values_file(const std::string &path, std::string *text) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps the open of a FIFO
    // from waiting. S_ISREG below then refuses anything that is not a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        putlog(LOG_ERROR, "unable to load configuration file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // The size is checked here and again while reading, since the file may grow after fstat.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= LOAD_FILE_MAX;
    char buf[65536];
    while (ok) {
        // Retries reads cut short by a signal. End of file (0) ends with success; any other error
        // fails. `text` may hold part of the file after a failure, and callers use it only on
        // true.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text->append(buf, static_cast<std::size_t>(n));
        // A file of exactly LOAD_FILE_MAX bytes (16 << 20, that is 16777216) passes; one byte more
        // fails.
        ok = text->size() <= LOAD_FILE_MAX;
    }
    close(fd);
    if (!ok)
        putlog(LOG_ERROR, "unable to load configuration file %s: not a readable file of at most %zu bytes",
               path.c_str(), LOAD_FILE_MAX);
    return ok;
}

} // namespace

// ---- the form reader ---------------------------------------------------------------------------

void editor_field_read(Field &f, const CGIMap &args, int n) {
    // Copies the posted value of field `n` into `f`. An exception leaves `f` changed as far as the
    // reading got, which is why editor_fields_read is given copies. Disabled fields are left
    // untouched.
    if (!f.enabled)
        return;
    if (f.optional) {
        // A browser sends a ticked checkbox without a value attribute as "on"; anything else,
        // including absence, makes the field inactive. Its stored text stays as it was.
        f.active = args.get(arg_name(n, "_active")) == "on";
        if (!f.active)
            return;
    }
    const std::string &v = args.get(arg_name(n));
    // Checked before the switch, so control characters are refused for every type.
    text_check(v);
    switch (f.type) {
    case FIELD_MULTILINE_STRING: f.assign(crlf_to_lf(v)); return;
    // The value must equal one of the options' values. A posted value that is none of them throws
    // instead of being stored.
    case FIELD_STRING_SELECT_ONE: {
        bool known = false;
        for (const StringSelect &o : f.options)
            known = known || o.value == v;
        if (!known)
            throw ConfigError();
        f.assign(v);
        return;
    }
    // Ticked options are joined by commas in option order: with options a, b and c and only b and
    // c ticked, the text is "b,c"; none ticked gives "". The values come from the options, not the
    // request, so they skip text_check.
    case FIELD_STRING_SELECT_MANY: {
        std::string text;
        for (const StringSelect &o : f.options)
            if (args.get(arg_name(n, "_" + o.value)) == "on")
                text += (text.empty() ? "" : ",") + o.value;
        f.assign(text);
        return;
    }
    // Both halves are checked for control characters and passed as "low,high", for example
    // "10,20". Whether they form a valid range is left to assign.
    case FIELD_STRING_RANGE:
    case FIELD_INT_RANGE: {
        const std::string &second = args.get(arg_name(n, "_2"));
        text_check(second);
        f.assign(v + "," + second);
        return;
    }
    default:
        // Matches the password input, which is always drawn empty: posting it unchanged keeps the
        // stored secret.
        if (f.secret && v.empty())
            return;
        f.assign(v);
        return;
    }
}

// Reads every field, even after one fails, so the page lists all problems at once, each as the
// field's title, " must be " and its nature(). Callers commit `fields` only when the list is
// empty.
std::vector<std::string> editor_fields_read(FieldVector &fields, const CGIMap &args) {
    std::vector<std::string> errors;
    for (std::size_t n = 0; n < fields.size(); n++) {
        try {
            editor_field_read(fields[n], args, static_cast<int>(n));
        } catch (const ConfigError &) {
            errors.push_back(fields[n].comment + " must be " + fields[n].nature());
        }
    }
    return errors;
}

// Only plain decimal digits, at most 10 of them, so `id` cannot overflow a long long. Examples:
// "007" gives 7, "2147483648" gives -1, and "", "+5" and "12a" give -1.
int editor_id_parse(std::string_view text) {
    if (text.empty() || text.size() > 10)
        return -1;
    long long id = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return -1;
        id = id * 10 + (ch - '0');
    }
    return id > INT_MAX ? -1 : static_cast<int>(id);
}

// A name for a file in the configuration file's own directory. Any "/" or ".." refuses it, so
// "a..b" is refused as well, as is any control byte.
bool editor_file_name_ok(std::string_view name) {
    if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return false;
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f)
            return false;
    return true;
}

// ---- actions -----------------------------------------------------------------------------------

std::vector<std::string> editor_section_action(Section &s, const CGIMap &args) {
    const std::string &action = args.get("action");
    if (action.empty())
        return {};
    // Held until return, so the whole action, including s.update(), runs under the write lock.
    SectionWriteGuard guard(s);
    const std::string &subsection = args.get("subsection");
    Subsection *sub = subsection.empty() ? nullptr : s.subsection_get(subsection);
    if (sub && !sub->enabled)
        return {};
    std::vector<std::string> errors;

    if (action == "global") {
        FieldVector copy = s.globals;
        errors = editor_fields_read(copy, args);
        if (errors.empty()) {
            // Element by element: the subclasses keep pointers into the globals.
            for (std::size_t i = 0; i < copy.size(); i++)
                s.globals[i] = copy[i];
            edits++;
        }
        // Runs whether or not the fields were taken.
        s.update();
        return errors;
    }
    if (action == "add") {
        if (!sub)
            return {};
        // Built from the subsection, then filled from the form. It joins the list, and counts as
        // an edit, only when every field passed.
        Item item(*sub);
        errors = editor_fields_read(item.fields, args);
        if (errors.empty()) {
            sub->items.push_back(item);
            edits++;
        }
        s.update();
        return errors;
    }

    // Every other action needs an existing entry. A missing subsection, an unparsable id and an
    // unknown id all give the same message.
    int id = args.has("id") ? editor_id_parse(args.get("id")) : -1;
    ItemList::iterator it;
    bool found = false;
    if (sub && id >= 0)
        for (it = sub->items.begin(); it != sub->items.end(); ++it)
            if (it->id_get() == id) {
                found = true;
                break;
            }
    if (!found)
        return {"Entry ID doesn't exist"};

    // `sub` is set here, since `found` can only be true with a subsection.
    ItemList &items = sub->items;
    const std::string &direction = args.get("direction");
    bool changed = true;
    if (action == "delete") {
        items.erase(it);
    } else if (action == "edit") {
        FieldVector copy = it->fields;
        errors = editor_fields_read(copy, args);
        if (errors.empty())
            it->fields = std::move(copy);
        changed = errors.empty();
    } else if (action == "clone") {
        items.insert(it, *it); // the copy, with an id of its own, goes above
    } else if (action == "shift" && direction == "up" && it != items.begin()) {
        items.splice(std::prev(it), items, it); // keeps its id
    } else if (action == "shift" && direction == "down" && std::next(it) != items.end()) {
        items.splice(it, items, std::next(it));
    } else if (action == "shift" && direction == "top" && it != items.begin()) {
        items.push_front(*it);
        items.erase(it);
    } else if (action == "shift" && direction == "bottom" && std::next(it) != items.end()) {
        items.push_back(*it);
        items.erase(it);
    } else {
        changed = false;
    }
    if (changed)
        edits++;
    s.update();
    return errors;
}

// ---- views -------------------------------------------------------------------------------------

void editor_item_display(std::string &page, const Item &item, bool move_links, const std::string &token,
                         int linelength) {
    // A row is shown for each enabled field that is active (when optional) or has text
    // (otherwise). Secrets show eight stars when set and nothing when empty, never their text.
    // Without a token no action form is drawn, as on the delete confirmation page.
    page += "<table class=\"entrydialog\">\n<tr class=\"dialoghead\"><td>Option</td><td>Value</td></tr>\n";
    bool odd = false;
    for (const Field &f : item.fields) {
        if (!f.enabled || (f.optional ? !f.active : f.text.empty()))
            continue;
        page += odd ? "<tr class=\"entryfieldodd\"><td width=\"20%\">" : "<tr class=\"entryfieldeven\"><td width=\"20%\">";
        odd = !odd;
        html_append(page, f.comment);
        page += "</td><td>";
        page += f.secret ? (f.text.empty() ? "" : "********") : string_to_html_lines(f.text, linelength);
        page += "</td></tr>\n";
    }
    page += "<tr><td colspan=\"2\" class=\"entrylinks\">";
    if (token.empty()) {
        page += "</td></tr>\n</table>\n";
        return;
    }
    // One form per entry, its token in the body. The hidden action is "shift", which the move
    // buttons complete with their direction; a button naming another action (or the dialog, or
    // the delete confirmation) comes after it in the body, and a later value of a name replaces
    // an earlier one.
    action_form_open(page, item.section, "entryactions");
    hidden(page, "section", item.section);
    hidden(page, "subsection", item.subsection);
    hidden(page, "id", std::to_string(item.id_get()));
    hidden(page, "token", token);
    hidden(page, "action", "shift");
    page += "<button type=\"submit\" class=\"link\" name=\"dialog\" value=\"show\">Edit</button>\n"
            "<button type=\"submit\" class=\"link\" name=\"confirm\" value=\"delete\" data-entry=\"";
    html_append(page, item_label(item));
    page += "\">Delete</button>\n"
            "<button type=\"submit\" class=\"link\" name=\"action\" value=\"clone\">Clone</button>\n";
    if (move_links)
        page += "<button type=\"submit\" class=\"link\" name=\"direction\" value=\"up\">Up</button>\n"
                "<button type=\"submit\" class=\"link\" name=\"direction\" value=\"down\">Down</button>\n"
                "<button type=\"submit\" class=\"link\" name=\"direction\" value=\"top\">Top</button>\n"
                "<button type=\"submit\" class=\"link\" name=\"direction\" value=\"bottom\">Bottom</button>\n";
    page += "</form></td></tr>\n</table>\n";
}

// The counters differ from the moment an edit is made until a save or a whole load of the
// configuration file copies `edits` into `edits_saved`.
bool editor_unsaved() { return edits.load() != edits_saved.load(); }

// "Extra CA file (Network), Listening addresses (Network)": what waits for a restart.
static std::string restart_pending_list() {
    // The list is escaped as it is built, so callers add it to the page as it is.
    std::string list;
    for (auto &[name, section] : Section::map())
        for (const std::string &title : section->restart_pending()) {
            if (!list.empty())
                list += ", ";
            html_append(list, title);
            list += " (";
            html_append(list, section->comment_get());
            list += ")";
        }
    return list;
}

// Draws nothing when all is saved and nothing waits for a restart. With only pending restarts it
// says so. With unsaved edits it offers a Save button that posts the configuration file's own name
// to the save page, the one save that resets the counters.
void editor_unsaved_notice(std::string &page, const CONNECTION_T *c) {
    bool unsaved = editor_unsaved();
    std::string pending = restart_pending_list();
    if (!unsaved && pending.empty())
        return;
    page += "<table class=\"bigdialog unsaved\"><tr><td align=\"center\">";
    if (!unsaved) {
        page += "Saved, but in force only after a restart: " + pending + ".</td></tr></table>\n";
        return;
    }
    if (pending.empty())
        page += "There are unsaved changes: they are in force, but not yet in the configuration file.\n";
    else
        page += "There are unsaved changes, not yet in the configuration file. They are in force, except " +
                pending + ", which take effect at the next start.\n";
    page += "<form action=\"save\" method=\"POST\">\n";
    hidden(page, "filename", configfile_name());
    interface_token_field(page, c);
    page += "<input type=\"submit\" value=\"Save\"></form></td></tr></table>\n";
}

// ---- pages -------------------------------------------------------------------------------------

namespace {

// The question a Delete button asks before the form goes: a dialog on the page. Without scripts
// (or without dialogs) the button asks the server, which answers with a confirmation page.
const char DELETE_DIALOG[] =
    "<dialog id=\"deletedialog\" class=\"confirm\"><form method=\"dialog\">\n"
    "<p>Delete <b id=\"deleteentry\"></b>?</p>\n"
    "<button value=\"cancel\" class=\"secondary\" autofocus>Keep it</button>\n"
    "<button value=\"delete\">Delete</button>\n"
    "</form></dialog>\n"
    "<script type=\"text/javascript\">\n"
    "(function () {\n"
    "  var dialog = document.getElementById('deletedialog');\n"
    "  if (!dialog || typeof dialog.showModal !== 'function') return;\n"
    "  var pending = null;\n"
    "  document.addEventListener('click', function (e) {\n"
    "    var button = e.target.closest ? e.target.closest('button[name=confirm][value=delete]') : null;\n"
    "    if (!button || !button.form) return;\n"
    "    e.preventDefault();\n"
    "    pending = button.form;\n"
    "    var what = button.getAttribute('data-entry') || 'this entry';\n"
    "    document.getElementById('deleteentry').textContent = what;\n"
    "    dialog.returnValue = '';\n"
    "    dialog.showModal();\n"
    "  });\n"
    "  dialog.addEventListener('close', function () {\n"
    "    var form = pending;\n"
    "    pending = null;\n"
    "    if (!form || dialog.returnValue !== 'delete') return;\n"
    // Sent without a submitter: the form's hidden action alone, now "delete".
    "    form.querySelector('input[name=action]').value = 'delete';\n"
    "    form.submit();\n"
    "  });\n"
    "})();\n"
    "</script>\n";

// The confirmation page of a Delete sent without the dialog: the entry as it is, and a form that
// posts the deletion with the token.
void section_confirm_delete(std::string &page, Section &s, const CGIMap &args, CONNECTION_T *c) {
    // `token` and `linelength` are fetched before the read lock, as in section_view. The entry is
    // drawn with an empty token so it has no action buttons of its own.
    int id = editor_id_parse(args.get("id"));
    std::string token = interface_form_token(c);
    int linelength = general_linelength();
    s.read_lock();
    const Subsection *sub = s.subsection_get(args.get("subsection"));
    const Item *item = nullptr;
    if (sub && sub->enabled)
        for (const Item &i : sub->items)
            if (i.id_get() == id)
                item = &i;
    if (!item) {
        s.unlock();
        page += "<table class=\"entryeditdialog\">\n";
        errors_list(page, {"Entry ID doesn't exist"});
        page += "</table>\n";
        return;
    }
    page += "<table class=\"entryeditdialog\"><tr class=\"dialoghead\"><td>Delete this entry of ";
    html_append(page, sub->comment);
    page += " (";
    html_append(page, s.comment.empty() ? s.name : s.comment);
    page += ")?</td></tr></table>\n";
    editor_item_display(page, *item, false, "", linelength);
    page += "<table class=\"entryeditdialog\"><tr><td>";
    action_form_open(page, s.name, nullptr);
    hidden(page, "section", s.name);
    hidden(page, "subsection", sub->name);
    hidden(page, "id", std::to_string(id));
    hidden(page, "action", "delete");
    hidden(page, "token", token);
    page += "<input type=\"submit\" value=\"Delete\"> <a href=\"";
    section_href(page, s.name);
    page += "\">Keep it</a>\n</form></td></tr></table>\n";
    s.unlock();
}

} // namespace

// Draws the section chooser and the search form, then one of four things. With "dialog" it draws
// the add or edit form. With a section it draws a confirmation, or applies an action and redraws
// the section. With only a search it searches every section, or else draws nothing more.
void interface_page_config(std::string &page, const CGIMap &args, CONNECTION_T *c) {
    const std::string &section_name = args.get("section");
    // Fetched once, for the chooser and for a search over all sections.
    const auto sections = sections_by_title();
    // GET forms: what they show has an address of its own, and they carry no token.
    page += "<table class=\"bigdialog\"><tr class=\"dialoghead\"><td>Select a Section to Configure</td></tr>\n"
            "<tr><td><form action=\"config\" method=\"GET\">\n<select name=\"section\">\n"
            "<option value=\"\">Select a section\n";
    for (const auto &[title, section] : sections) {
        page += "<option value=\"";
        html_append(page, section->name);
        page += "\" title=\"";
        html_append(page, section->name);
        page += section->name == section_name ? "\" selected>" : "\">";
        html_append(page, title);
        page += "\n";
    }
    page += "</select>\n<input type=\"submit\" value=\"Open\"></form></td></tr></table>\n";

    page += "<table class=\"bigdialog\"><tr class=\"dialoghead\"><td colspan=\"2\">Search entries</td></tr>\n"
            "<form action=\"config\" method=\"GET\">\n";
    // Keeps a search inside the open section; with none open, the search covers all sections.
    hidden(page, "section", section_name);
    page += "<tr><td>Option:</td><td><input type=\"text\" name=\"matchname\" size=\"20\" value=\"";
    html_append(page, args.get("matchname"));
    page += "\"></td></tr>\n<tr><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"20\" value=\"";
    html_append(page, args.get("matchvalue"));
    page += "\"></td></tr>\n<tr><td colspan=\"2\"><input type=\"submit\" value=\"Search\"></td></tr>\n</form></table>\n";

    Section *s = section_named(section_name);
    std::vector<std::string> errors;
    // Checked first: the Edit button posts the entry form's hidden action "shift" along with
    // dialog=show. Here that only opens the dialog, and the shift is never applied.
    if (!args.get("dialog").empty()) {
        if (s)
            section_dialog(page, *s, args, c, errors);
    } else if (!section_name.empty()) {
        if (!s)
            return;
        // Checked before the action, so a Delete sent without the page's dialog brings the
        // confirmation page instead of the form's hidden "shift". The dialog's own submit sends
        // action=delete with no "confirm".
        if (args.get("confirm") == "delete") {
            section_confirm_delete(page, *s, args, c);
            return;
        }
        if (!args.get("action").empty()) {
            // A refused request applies nothing, and the section is still drawn beneath the
            // notice.
            if (interface_may_act(c, args, "/config"))
                errors = editor_section_action(*s, args);
            else
                interface_reload_notice(page);
        }
        // Failed add or edit forms show their errors alone. Failed globals show them inside the
        // globals form of the section view.
        if (!errors.empty() && !args.get("subsection").empty())
            section_dialog(page, *s, args, c, errors);
        else
            section_view(page, *s, args, c, errors);
        page += DELETE_DIALOG;
    } else if (!args.get("matchname").empty() || !args.get("matchvalue").empty()) {
        for (const auto &[title, section] : sections)
            section_view(page, *section, args, c, errors);
        page += DELETE_DIALOG;
    }
}

// Without a name it draws the form. Otherwise it saves into the configuration file's directory
// under `name`, refusing names that leave it and symbolic links.
void interface_page_save(std::string &page, const CGIMap &args, CONNECTION_T *c) {
    const std::string &name = args.get("filename");
    if (name.empty()) {
        file_form(page, c, "save", "Save settings", false, "Save");
        return;
    }
    if (!interface_may_act(c, args, "/save")) {
        interface_reload_notice(page);
        return;
    }
    bool ok = false;
    std::string reason;
    if (editor_file_name_ok(name)) {
        std::string path = in_configfile_directory(name);
        struct stat st {};
        // The file is replaced by a rename, which never writes through a link; a link in its place
        // is refused all the same, as the load page refuses it.
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            putlog(LOG_ERROR, "unable to save configuration file %s: it is a symbolic link", path.c_str());
        } else {
            // Read before saving. Only a save under the configuration file's own name marks the
            // edits saved; a copy under another name does not.
            unsigned long at = edits.load();
            ok = config_save(path.c_str(), &reason);
            if (ok && name == configfile_name())
                edits_saved = at;
            if (!ok)
                putlog(LOG_ERROR, "unable to save configuration file %s: %s", path.c_str(), reason.c_str());
        }
    } else {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface: save to a name outside the configuration "
               "directory refused", c->client_ip.c_str());
    }
    // `reason` is empty when the name or the link was refused, or when config_save gave no reason,
    // and the generic line is shown. A reason is escaped before it reaches the page.
    if (ok || reason.empty()) {
        result_line(page, ok ? "File saved\n" : "Saved failed\n");
        return;
    }
    std::string line = "Saved failed: ";
    html_append(line, reason);
    result_line(page, (line + "\n").c_str());
}

// Loads values from an http or https address or from a file in the configuration file's directory.
// Overwrite is chosen by the form, and its radio starts at yes.
void interface_page_load(std::string &page, const CGIMap &args, CONNECTION_T *c) {
    const std::string &name = args.get("filename");
    if (name.empty()) {
        file_form(page, c, "load", "Load settings", true, "Load");
        return;
    }
    if (!interface_may_act(c, args, "/load")) {
        interface_reload_notice(page);
        return;
    }
    // Only "yes" sets the flag; a missing or other value loads without overwriting.
    int flag = args.get("overwrite") == "yes" ? 1 : 0;
    int ok = 0;
    bool url = starts_with_nocase(name, "http://") || starts_with_nocase(name, "https://");
    bool tried = false;
    if (url) {
        tried = true;
        ok = config_load(flag, name.c_str());
    } else if (editor_file_name_ok(name)) {
        // `tried` is true only when the file was read. A refused name or unreadable file counts as
        // no edit, since nothing was loaded.
        std::string path = in_configfile_directory(name), text;
        tried = read_values_file(path, &text);
        if (tried)
            ok = config_text_load(text, flag, path.c_str());
        if (ok)
            config_file_seen(path.c_str(), text);
    } else {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface: load from a name outside the configuration "
               "directory refused", c->client_ip.c_str());
    }
    // Loading the configuration file whole over the live values makes them what the file holds;
    // any other load (even one with flawed values, the rest of which is in force) is an edit.
    if (ok && !url && flag && name == configfile_name())
        edits_saved = edits.load();
    else if (tried)
        edits++;
    result_line(page, ok ? "File loaded\n" : "Load failed\n");
}
