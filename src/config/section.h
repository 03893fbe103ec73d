// The configuration model: a section is built from its declaration in section.xml (title, help,
// select lists, global fields, subsections of typed entries), receives its values from config.xml
// or the editor, and turns them into typed rules in its own update().
//
// Subclasses read fields by position, never by name: the schema fixes the order of fields.
#pragma once

#include "config/field.h"
#include "config/xml.h"

#include <atomic>
#include <list>
#include <map>
#include <pthread.h>
#include <span>
#include <string>
#include <vector>

struct Subsection;

// Position, name and type of a field the code reads; the schema must agree.
struct FieldLayout {
    int position;
    const char *name;
    int type;
};

// One entry of a subsection.
class Item {
public:
    // A new entry with the subsection's template fields, set from `values` when given (fields whose
    // value is flawed are reported through `errors`, see Section::load).
    Item(const Subsection &subsection, const XmlElement *values = nullptr, int *errors = nullptr);
    // A copy gets an id of its own.
    Item(const Item &other);
    Item &operator=(const Item &other);

    int id_get() const { return id_; }

    std::string section;
    std::string subsection;
    FieldVector fields;

    // Ids are unique for the life of the process and never reused.
    static std::atomic<int> count;

private:
    int id_;
};

using ItemList = std::list<Item>;

struct Subsection {
    bool enabled = true;
    std::string section;
    std::string name;
    std::string comment;
    std::string desc;
    ItemList items;
    FieldVector templ; // the fields every new entry copies
    // Its entries are read once at start-up (see Field::restart).
    bool restart = false;
};

class Section {
public:
    enum LockKind : int { LOCK_RW = 0, LOCK_MUTEX = 1 };

    // Builds the section from its declaration in the schema and enters it in Section::map.
    // A flawed declaration is a fatal assertion (after a log line naming what is wrong).
    Section(const char *name, int lock_kind);
    virtual ~Section();
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    // Rebuilds the subclass's typed rules from globals and subsections. Called with the write lock
    // held, after every load and every editor change.
    virtual void update() = 0;

    // The registry of sections by name, in ascending byte order of the names.
    static std::map<std::string, Section *> &map();

    // Writers are preferred: a load or an edit is never starved by traffic. Never take the same
    // section's read lock twice on one thread.
    void read_lock();
    void write_lock();
    void unlock();
    // Only for LOCK_MUTEX sections (the cache); a fatal assertion otherwise.
    void mutex_lock();
    void cond_wait(pthread_cond_t *cond);
    int cond_timedwait(pthread_cond_t *cond, const struct timespec *deadline);

    template <class T> T atomic_read(const T *p) {
        read_lock();
        T v = *p;
        unlock();
        return v;
    }

    bool is_enabled();
    std::string name_get();
    std::string comment_get();
    Subsection *subsection_get(const std::string &name);
    // The entry with that id in any subsection; throws ConfigError when none has it.
    ItemList::iterator item_iterator_get(int id);
    Item &item_get(int id);

    // Loads the section's values from `document`; `flag` non-zero replaces every subsection's
    // entries, zero appends. Throws ConfigError (and changes nothing) when the document has no
    // element for this section. Returns the number of flawed values, each logged with the
    // "flawed XML file" message; a flawed value leaves the field's text and parsed value as they were.
    int load(const XmlDocument &document, int flag);
    // Brings the section's element in `document` to the live values, changing only the elements
    // whose values differ (added where missing), so that the rest of the file stays as it was.
    void save(XmlDocument &document);

    // The titles of the settings read only at start-up ("Extra CA file"; a subsection's title for
    // its entries) whose live values differ from those the process started with.
    std::vector<std::string> restart_pending();

    // What in the schema disagrees with the fields the code reads (global fields, and the fields of
    // the first subsection's entries): one line per disagreement, empty when all agree.
    std::vector<std::string> layout_mismatches(std::span<const FieldLayout> global_fields,
                                               std::span<const FieldLayout> entry_fields) const;
    // Stops start-up (logged, fatal assertion) when the schema disagrees with the code.
    void layout_require(std::span<const FieldLayout> global_fields, std::span<const FieldLayout> entry_fields);
    // The same for the entries of another subsection than the first.
    void layout_require_entries(std::size_t subsection, std::span<const FieldLayout> entry_fields);

    const int lock_kind;
    bool enabled = true;
    std::string name;
    std::string comment;
    std::string desc;
    // Never reallocated after construction: subclasses keep pointers to its values.
    FieldVector globals;
    std::vector<Subsection> subsections;

private:
    // The values of the settings read only at start-up, by field or subsection name (lock held).
    std::map<std::string, std::string> started_values() const;

    pthread_rwlock_t rwlock_;
    pthread_mutex_t mutex_;
    // Until start-up ends every load is part of it: what is loaded then is what is in force.
    std::map<std::string, std::string> started_with_;
};

// Called once the configuration of start-up is loaded: later loads and edits of settings read only
// at start-up are reported by Section::restart_pending. `started` false returns to before start-up
// (for tests).
void sections_started_mark(bool started = true);

// Holds a section's write lock for its scope, so that an exception cannot leave it taken.
class SectionWriteGuard {
public:
    explicit SectionWriteGuard(Section &section) : section_(section) { section_.write_lock(); }
    ~SectionWriteGuard() { section_.unlock(); }
    SectionWriteGuard(const SectionWriteGuard &) = delete;
    SectionWriteGuard &operator=(const SectionWriteGuard &) = delete;

private:
    Section &section_;
};

// Sets `field` from the cursor's child of the same name. Returns false when the value is flawed
// (logged). Throws ConfigError when an optional field's element is missing or its "active"
// attribute is malformed: the field's text changes, nothing else. A flawed value keeps the field's
// previous text and "active" flag, as its parsed value is kept.
bool field_load(Field &field, const XmlElement &cursor);

// A flawed value met by field_load: where it is and what is wrong with it.
struct FieldProblem {
    std::string section;
    std::string element; // the entry's element name; empty for a global field
    std::string field;
    std::string message; // "must be <nature>, but it is given value <text>"
    long offset;         // of the field's element (else its parent's) in the parsed text; -1 unknown
};
// While `sink` is set (per thread), field_load also records every flawed value there.
void field_problems_collect(std::vector<FieldProblem> *sink);
// Appends the field's element to `parent`.
