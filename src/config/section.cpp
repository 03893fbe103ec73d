/*
 * Builds each configuration section from its schema declaration, registers it by name, and moves
 * its values between the data and an XML document. The constructor reads the section's globals,
 * templates and subsections through SchemaReader, stopping start-up on any flaw. load() fills
 * globals and subsection items under the write lock, runs update(), and until
 * sections_started_mark(true) also records the values that need a restart. save() writes the
 * values back under the read lock, rewriting only elements that differ. Every accessor goes
 * through read_lock/write_lock/unlock, which use either a writer-preferring rwlock or a mutex
 * depending on lock_kind.
 */
#include "config/section.h"

#include "runtime/log.h"
#include "runtime/assert.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <vector>
#include <strings.h>

static constexpr const char kModule[] = "src/section";

// Every Item constructor, copy included, takes the next id from this counter with fetch_add, so
// ids are never reused; assignment leaves the id alone.
std::atomic<int> Item::count{0};

// ---- schema parsing ----------------------------------------------------------------------------

namespace {

// Reads the schema on behalf of one section; every flaw names the section and the element, then
// stops start-up: a proxy with a broken schema would read its settings from the wrong places.
class SchemaReader {
public:
    explicit SchemaReader(const std::string &section) : section_(section) {}

    // Marked noreturn because fatal_assertion ends the process, so callers need no value after a
    // flaw.
    [[noreturn]] void flaw(const char *function, const std::string &what) const {
        putlog(LOG_ERROR, "section.xml, section %s: %s", section_.c_str(), what.c_str());
        fatal_assertion(kModule, __LINE__, function);
    }

    // A missing child is always a flaw; an empty text is a flaw only when non_empty is set.
    std::string required(XmlNode node, const char *child, bool non_empty, const char *function) const {
        XmlNode c = node.child(child);
        if (!c)
            flaw(function, node.name() + " has no \"" + child + "\"");
        std::string text = c.text();
        if (non_empty && text.empty())
            flaw(function, node.name() + ": \"" + child + "\" is empty");
        return text;
    }

    // Optional "true"/"false" element; absent gives `absent`.
    bool flag(XmlNode node, const char *child, bool absent, const char *function) const {
        XmlNode c = node.child(child);
        if (!c)
            return absent;
        std::string text = c.text();
        if (text.empty())
            flaw(function, node.name() + ": \"" + child + "\" is empty");
        return strcasecmp(text.c_str(), "true") == 0;
    }

    // Each child of `parent` defines one field, and its n attribute must spell its position
    // counted from 0. For example, the third child needs n="2", and n="3" stops start-up.
    FieldVector fields(XmlNode parent, const std::map<std::string, StringSelectVector> &selects) const {
        FieldVector out;
        int position = 0;
        for (XmlNode def = parent.first_child(); def; def = def.next_sibling(), position++) {
            std::optional<std::string> n = def.attribute("n");
            if (!n || *n != std::to_string(position))
                flaw("parse", "field " + def.name() + " has position " + std::to_string(position) +
                                  " but n=\"" + n.value_or("") + "\"");
            std::string comment = required(def, "comment", true, "parse");
            std::string value = required(def, "value", false, "parse");
            std::string type_word = required(def, "type", true, "parse");
            std::string desc = required(def, "desc", false, "parse");
            bool optional = flag(def, "optional", false, "parse");
            bool enabled = flag(def, "enabled", true, "parse");
            bool secret = flag(def, "secret", false, "parse");
            bool restart = flag(def, "restart", false, "parse");
            int type = Field::type_get(type_word);
            if (type < 0)
                flaw("type_get", "field " + def.name() + " has the unknown type " + type_word);
            // For select and range types the default names a list in `selects`; an unknown name
            // gives an empty option list instead of a flaw.
            if (type == FIELD_STRING_SELECT_ONE || type == FIELD_STRING_SELECT_MANY || type == FIELD_STRING_RANGE) {
                auto list = selects.find(value);
                out.emplace_back(enabled, def.name(), comment, desc,
                                 list == selects.end() ? StringSelectVector() : list->second, type, optional);
                out.back().secret = secret;
                out.back().restart = restart;
                continue;
            }
            // The Field constructor parses the default for its type and throws ConfigError when it
            // cannot, which becomes a flaw naming the field.
            try {
                out.emplace_back(enabled, def.name(), comment, desc, value, type, optional);
                out.back().secret = secret;
                out.back().restart = restart;
            } catch (const ConfigError &) {
                flaw("parse", "field " + def.name() + " has the malformed default \"" + value + "\"");
            }
        }
        return out;
    }

private:
    // A reference, so the reader must not outlive the string it was given; the constructor passes
    // its own member `name`.
    const std::string &section_;
};

// Each child of `select` names a list, and each grandchild is one option. The label falls back to
// the option's name when its comment is absent or empty. Two lists with the same name end up in
// one vector, because operator[] returns the existing entry.
std::map<std::string, StringSelectVector> read_selects(XmlNode select) {
    std::map<std::string, StringSelectVector> lists;
    for (XmlNode list = select.first_child(); list; list = list.next_sibling()) {
        StringSelectVector &options = lists[list.name()];
        for (XmlNode option = list.first_child(); option; option = option.next_sibling()) {
            StringSelect s;
            s.value = option.name();
            XmlNode label = option.child("comment");
            s.label = label && !label.text().empty() ? label.text() : s.value;
            s.description = option.child("desc").text();
            s.selected = strcasecmp(option.child("value").text().c_str(), "true") == 0;
            options.push_back(std::move(s));
        }
    }
    return lists;
}

} // namespace

// A function-local static is built on first call, so a Section constructed during another file's
// static initialization still finds the map.
std::map<std::string, Section *> &Section::map() {
    static std::map<std::string, Section *> sections;
    return sections;
}

Section::Section(const char *name_, int lock_kind_) : lock_kind(lock_kind_), name(name_) {
    // A second section with the same name replaces this entry; the destructor erases the entry
    // only while it still points at this object.
    map()[name] = this;
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writer-preferring: once a writer waits, new readers block. Because it is non-recursive, a
    // thread must not take the read lock twice.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rwlock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    pthread_mutex_init(&mutex_, nullptr);
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());

    // The section's declaration is the schema root's child named after the section.
    SchemaReader schema(name);
    XmlNode declaration = schema_root().child(name.c_str());
    if (!declaration)
        schema.flaw("Section", "no declaration");
    comment = schema.required(declaration, "comment", true, "Section");
    desc = schema.required(declaration, "desc", true, "Section");
    enabled = schema.flag(declaration, "enabled", true, "Section");

    std::map<std::string, StringSelectVector> selects = read_selects(declaration.child("select"));
    XmlNode global = declaration.child("global");
    if (!global)
        schema.flaw("Section", "no \"global\"");
    globals = schema.fields(global, selects);

    std::map<std::string, FieldVector> templates;
    for (XmlNode t = declaration.child("template").first_child(); t; t = t.next_sibling())
        templates[t.name()] = schema.fields(t, selects);

    for (XmlNode decl = declaration.child("subsection").first_child(); decl; decl = decl.next_sibling()) {
        Subsection sub;
        sub.section = name;
        sub.name = decl.name();
        sub.comment = schema.required(decl, "comment", true, "Section");
        std::string templ = schema.required(decl, "template", true, "Section");
        sub.desc = schema.required(decl, "desc", true, "Section");
        sub.enabled = schema.flag(decl, "enabled", true, "Section");
        sub.restart = schema.flag(decl, "restart", false, "Section");
        auto found = templates.find(templ);
        // An unknown template name leaves sub.templ empty, so that subsection's items have no
        // fields.
        if (found != templates.end())
            sub.templ = found->second;
        subsections.push_back(std::move(sub));
    }
    // Taken at construction, before any item has been loaded; load() refreshes it until start-up
    // is marked done.
    started_with_ = started_values();
}

// Once set, load() stops refreshing started_with_, so any later edit to a restart field shows up
// in restart_pending().
static std::atomic<bool> sections_started{false};

void sections_started_mark(bool started) { sections_started.store(started); }

// One text for a field's value, active flag included.
static void value_append(std::string &out, const Field &field) {
    // A length prefix keeps field boundaries unambiguous. An active optional field with text "ab"
    // gives "+2:ab;", an inactive one "-2:ab;", and a plain field with text "a;b" gives "3:a;b;".
    out += field.optional ? (field.active ? "+" : "-") : "";
    out += std::to_string(field.text.size()) + ":" + field.text + ";";
}

// Keys are the names of restart globals and of restart subsections.
std::map<std::string, std::string> Section::started_values() const {
    std::map<std::string, std::string> values;
    for (const Field &field : globals)
        if (field.restart)
            value_append(values[field.name], field);
    for (const Subsection &sub : subsections)
        if (sub.restart) {
            std::string &text = values[sub.name];
            // One line per item with all its fields, so adding, removing, reordering or editing
            // any item changes the subsection's text.
            for (const Item &item : sub.items) {
                for (const Field &field : item.fields)
                    value_append(text, field);
                text += "\n";
            }
        }
    return values;
}

std::vector<std::string> Section::restart_pending() {
    std::vector<std::string> pending;
    read_lock();
    // Several readers at once: the map of start-up is only looked at, never indexed into.
    std::map<std::string, std::string> now = started_values();
    // A key absent from the start-up snapshot counts as changed.
    auto changed = [&](const std::string &key) {
        auto then = started_with_.find(key);
        return then == started_with_.end() || then->second != now[key];
    };
    // Reports the comment (the human label), not the name, of each changed field or subsection.
    for (const Field &field : globals)
        if (field.restart && changed(field.name))
            pending.push_back(field.comment);
    for (const Subsection &sub : subsections)
        if (sub.restart && changed(sub.name))
            pending.push_back(sub.comment);
    unlock();
    return pending;
}

Section::~Section() {
    auto found = map().find(name);
    if (found != map().end() && found->second == this)
        map().erase(found);
    pthread_rwlock_destroy(&rwlock_);
    pthread_mutex_destroy(&mutex_);
}

// Checks only the listed positions: each must exist with the given name and type. Fields beyond
// the layout are not reported.
static void compare_layout(const std::string &where, const FieldVector &fields,
                           std::span<const FieldLayout> layout, std::vector<std::string> *out) {
    for (const FieldLayout &want : layout) {
        std::string expected = "field " + std::to_string(want.position) + " of " + where + " must be \"" +
                               want.name + "\" of type " + std::to_string(want.type);
        if (want.position >= static_cast<int>(fields.size()))
            out->push_back(expected + ", but there is none");
        else if (fields[want.position].name != want.name || fields[want.position].type != want.type)
            out->push_back(expected + ", but it is \"" + fields[want.position].name + "\" of type " +
                           std::to_string(fields[want.position].type));
    }
}

// Entry layouts are checked against the first subsection's template only; use
// layout_require_entries for the others.
std::vector<std::string> Section::layout_mismatches(std::span<const FieldLayout> global_fields,
                                                    std::span<const FieldLayout> entry_fields) const {
    std::vector<std::string> out;
    compare_layout("the globals", globals, global_fields, &out);
    if (!entry_fields.empty()) {
        if (subsections.empty())
            out.push_back("there is no subsection for the entries");
        else
            compare_layout("the entries", subsections[0].templ, entry_fields, &out);
    }
    return out;
}

void Section::layout_require(std::span<const FieldLayout> global_fields, std::span<const FieldLayout> entry_fields) {
    std::vector<std::string> mismatches = layout_mismatches(global_fields, entry_fields);
    for (const std::string &m : mismatches)
        putlog(LOG_ERROR, "section.xml, section %s: %s", name.c_str(), m.c_str());
    if (!mismatches.empty())
        fatal_assertion(kModule, __LINE__, "Section");
}

// Picks the subsection by index. An index past the end is a mismatch, which stops start-up like
// any other.
void Section::layout_require_entries(std::size_t subsection, std::span<const FieldLayout> entry_fields) {
    std::vector<std::string> mismatches;
    if (subsection >= subsections.size())
        mismatches.push_back("there is no subsection " + std::to_string(subsection) + " for the entries");
    else
        compare_layout(("the entries of " + subsections[subsection].name).c_str(), subsections[subsection].templ,
                       entry_fields, &mismatches);
    for (const std::string &m : mismatches)
        putlog(LOG_ERROR, "section.xml, section %s: %s", name.c_str(), m.c_str());
    if (!mismatches.empty())
        fatal_assertion(kModule, __LINE__, "Section");
}

// ---- locks -------------------------------------------------------------------------------------

void Section::read_lock() {
    // With LOCK_MUTEX, readers also exclude each other, because read and write both take the same
    // mutex.
    if (lock_kind == LOCK_MUTEX)
        pthread_mutex_lock(&mutex_);
    else
        pthread_rwlock_rdlock(&rwlock_);
}

void Section::write_lock() {
    if (lock_kind == LOCK_MUTEX)
        pthread_mutex_lock(&mutex_);
    else
        pthread_rwlock_wrlock(&rwlock_);
}

void Section::unlock() {
    if (lock_kind == LOCK_MUTEX)
        pthread_mutex_unlock(&mutex_);
    else
        pthread_rwlock_unlock(&rwlock_);
}

void Section::mutex_lock() {
    // Condition waits need mutex_, so these require LOCK_MUTEX. The caller must hold the mutex,
    // since pthread_cond_wait releases and reacquires it.
    FATAL_ASSERT(lock_kind == LOCK_MUTEX);
    pthread_mutex_lock(&mutex_);
}

void Section::cond_wait(pthread_cond_t *cond) {
    FATAL_ASSERT(lock_kind == LOCK_MUTEX);
    pthread_cond_wait(cond, &mutex_);
}

int Section::cond_timedwait(pthread_cond_t *cond, const struct timespec *deadline) {
    FATAL_ASSERT(lock_kind == LOCK_MUTEX);
    // Returns pthread's result, for example ETIMEDOUT once the deadline passes; the mutex is held
    // again either way.
    return pthread_cond_timedwait(cond, &mutex_, deadline);
}

// ---- accessors ---------------------------------------------------------------------------------

bool Section::is_enabled() {
    read_lock();
    bool on = enabled;
    unlock();
    return on;
}

std::string Section::name_get() {
    read_lock();
    std::string copy = name;
    unlock();
    return copy;
}

std::string Section::comment_get() {
    read_lock();
    std::string copy = comment;
    unlock();
    return copy;
}

// Takes no lock. The pointer aims into the subsections vector and stays valid while that vector is
// not resized.
Subsection *Section::subsection_get(const std::string &wanted) {
    for (Subsection &sub : subsections)
        if (sub.name == wanted)
            return &sub;
    return nullptr;
}

// Searches every subsection in order; throws ConfigError when no item has the id.
ItemList::iterator Section::item_iterator_get(int id) {
    for (Subsection &sub : subsections)
        for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
            if (it->id_get() == id)
                return it;
    throw ConfigError();
}

Item &Section::item_get(int id) { return *item_iterator_get(id); }

// ---- items -------------------------------------------------------------------------------------

Item::Item(const Subsection &sub, const XmlElement *values, int *errors)
    : section(sub.section), subsection(sub.name), fields(sub.templ), id_(count.fetch_add(1)) {
    // Without values, the item keeps the template's defaults. Otherwise each field is loaded, and
    // a rejected value adds one to *errors.
    if (!values)
        return;
    for (Field &field : fields) {
        try {
            if (!field_load(field, *values) && errors)
                (*errors)++;
        } catch (const ConfigError &) {
            // a missing element or malformed "active" skips this field only
        }
    }
}

// A copy gets a fresh id, so two items never share one.
Item::Item(const Item &other)
    : section(other.section), subsection(other.subsection), fields(other.fields), id_(count.fetch_add(1)) {}

Item &Item::operator=(const Item &other) {
    section = other.section;
    subsection = other.subsection;
    fields = other.fields;
    return *this; // keeps its own id
}

// ---- load and save -----------------------------------------------------------------------------

static thread_local std::vector<FieldProblem> *field_problems = nullptr;

// The pointer is kept as given, so the vector must outlive the loads it collects for; pass null to
// stop collecting.
void field_problems_collect(std::vector<FieldProblem> *sink) { field_problems = sink; }

// Returns false only when the new text fails the field's type check. A disabled field, an absent
// element, an inactive optional field or a valid value all give true.
bool field_load(Field &field, const XmlElement &cursor) {
    if (!field.enabled)
        return true;
    // A file written before the field existed keeps its default (or the value in force): read as
    // an empty text it would switch off what an upgrade brought, or fail a start.
    if (!cursor.current().child(field.name.c_str()))
        return true;
    // A flawed value must not stay as the field's text: the value in force is still the previous
    // one, and a later save would write a file the proxy refuses.
    std::string previous_text = field.text;
    bool previous_active = field.active;
    field.text = cursor.string_read(field.name.c_str());
    // An inactive optional field keeps its text without validation, so a malformed but
    // switched-off value loads without error.
    if (field.optional) {
        field.active = cursor.check_active(field.name.c_str());
        if (!field.active)
            return true;
    }
    try {
        field.assign(field.text);
        return true;
    } catch (const ConfigError &) {
        putlog(LOG_ERROR, "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
               cursor.section_get().c_str(), cursor.element_get().c_str(), field.name.c_str(),
               field.nature().c_str(), field.text.c_str());
        if (field_problems) {
            XmlNode element = cursor.current().child(field.name.c_str());
            // Points at the field's own element, or at the entry when no element is found, so the
            // problem still carries a place in the source.
            long offset = (element ? element : cursor.current()).source_offset();
            field_problems->push_back({cursor.section_get(), cursor.element_get(), field.name,
                                       "must be " + field.nature() + ", but it is given value " + field.text,
                                       offset});
        }
        field.text = std::move(previous_text);
        field.active = previous_active;
        return false;
    }
}

// Whether `element` already holds the field's value as saved.
static bool field_saved(const Field &field, XmlNode element) {
    // An optional field counts as saved only when its active attribute is exactly "true" or
    // "false" to match.
    if (field.optional && element.attribute("active") != std::optional<std::string>(field.active ? "true" : "false"))
        return false;
    return element.text() == field.text;
}

// Writes the field into its element under `parent` when it differs, adding the element after
// `after` when there is none; returns the element.
static XmlNode field_save(const Field &field, XmlNode parent, XmlNode after) {
    // New elements go right after the previous field's element, so they follow the template's
    // order.
    XmlNode element = parent.child(field.name.c_str());
    if (element && field_saved(field, element))
        return element;
    if (!element)
        element = parent.insert_child_after(field.name.c_str(), after);
    if (field.optional)
        element.set_attribute("active", field.active ? "true" : "false");
    element.set_text(field.text);
    return element;
}

// Writes an entry's fields into `entry` where they differ; an element no field names is left as
// it is.
static void item_save(const Item &item, XmlNode entry) {
    // Each field is placed after the one before it, chaining the insert position.
    XmlNode last;
    for (const Field &field : item.fields)
        last = field_save(field, entry, last);
}

// Elements that name no field do not make an entry differ.
static bool item_saved(const Item &item, XmlNode entry) {
    for (const Field &field : item.fields) {
        XmlNode element = entry.child(field.name.c_str());
        if (!element || !field_saved(field, element))
            return false;
    }
    return true;
}

// Brings the entries of one subsection in the document to the items, touching as few of them as
// it can: equal entries at both ends stay, the ones between are rewritten in place (so a comment
// above an edited entry stays above it), and only the surplus is removed or added. Returns the
// last entry element, or `last` when there is none.
static XmlNode subsection_save(const Subsection &sub, XmlNode element, XmlNode last) {
    std::vector<XmlNode> entries;
    for (XmlNode entry = element.child(sub.name.c_str()); entry; entry = entry.next_sibling(sub.name.c_str()))
        entries.push_back(entry);
    std::vector<const Item *> items;
    for (const Item &item : sub.items)
        items.push_back(&item);
    // Example: entries A,B,C,D and items A,X,D give head 1 and tail 1. That leaves old_middle 2
    // (B,C) and new_middle 1 (X): B is rewritten as X, C is removed, and D is returned.
    std::size_t common = std::min(entries.size(), items.size());
    std::size_t head = 0;
    while (head < common && item_saved(*items[head], entries[head]))
        head++;
    std::size_t tail = 0;
    // head never exceeds common, so common - head cannot wrap. The tail count stops before entries
    // already matched at the head.
    while (tail < common - head && item_saved(*items[items.size() - 1 - tail], entries[entries.size() - 1 - tail]))
        tail++;
    std::size_t old_middle = entries.size() - head - tail, new_middle = items.size() - head - tail;
    std::size_t paired = std::min(old_middle, new_middle);
    for (std::size_t i = 0; i < paired; i++)
        item_save(*items[head + i], entries[head + i]);
    for (std::size_t i = paired; i < old_middle; i++)
        entries[head + i].remove();
    // Added entries follow the last entry kept or rewritten, or `last` (the element before this
    // subsection) when there is none.
    XmlNode after = head + paired > 0 ? entries[head + paired - 1] : last;
    for (std::size_t i = paired; i < new_middle; i++) {
        after = element.insert_child_after(sub.name.c_str(), after);
        item_save(*items[head + i], after);
    }
    // With a matching tail, the document's last entry is the subsection's last element, so the
    // next subsection goes after it.
    if (tail > 0)
        return entries.back();
    return after;
}

// A nonzero flag replaces the items, while zero appends the document's entries to those already
// held. Returns the number of rejected values.
int Section::load(const XmlDocument &document, int flag) {
    XmlElement cursor(document, name); // throws ConfigError when the section has no element
    int errors = 0;
    // The write lock covers loading and update() together, so readers never see the new values
    // before update() has run.
    SectionWriteGuard guard(*this);
    for (Field &field : globals) {
        try {
            if (!field_load(field, cursor))
                errors++;
        } catch (const ConfigError &) {
            // skips this field only
        }
    }
    for (Subsection &sub : subsections) {
        // Walks this subsection's entries in the document, one item per entry.
        XmlElement entries(document, name, sub.name);
        if (flag)
            sub.items.clear();
        for (; entries.full(); entries.next())
            sub.items.emplace_back(sub, &entries, &errors);
    }
    update();
    // Before start-up is marked done, the loaded values become the baseline that restart_pending()
    // compares against.
    if (!sections_started.load())
        started_with_ = started_values();
    return errors;
}

void Section::save(XmlDocument &document) {
    XmlNode root = document.root();
    FATAL_ASSERT(static_cast<bool>(root));
    read_lock();
    XmlNode element = root.child(name.c_str());
    // A missing section element is appended after the root's last child.
    if (!element) {
        XmlNode last_section;
        for (XmlNode other = root.first_child(); other; other = other.next_sibling())
            last_section = other;
        element = root.insert_child_after(name.c_str(), last_section);
    }
    XmlNode last;
    // Each subsection's entries go after the globals or the previous subsection, so the order
    // follows the schema.
    for (const Field &field : globals)
        last = field_save(field, element, last);
    for (const Subsection &sub : subsections)
        last = subsection_save(sub, element, last);
    unlock();
}
