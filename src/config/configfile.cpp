/*
 * Loads the values document from a file, a URL or text already in hand, makes it the current
 * document, and has every registered section read its values from it. It also writes the sections'
 * live values back to a file. Each path that touches the document or seen_files holds documentlock
 * for its whole run. A load therefore parses into a local XmlDocument first and replaces the
 * current one only once the text has parsed. seen_files keeps a digest of what each file held when
 * this process last read or wrote it, and config_save checks that digest before it writes.
 */
#include "config/configfile.h"

#include "config/section.h"
#include "config/xml.h"
#include "runtime/log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

// Loads every section from the current document; documentlock is held.
static int load_sections_unlocked(int flag) {
    // Adds up the flawed counts the sections' loads return. A section whose load throws
    // ConfigError adds nothing and keeps its earlier values, and the other sections still load.
    int flawed = 0;
    for (auto &[name, section] : Section::map()) {
        try {
            flawed += section->load(values_document(), flag);
        } catch (const ConfigError &) {
            // no element for this section: it keeps its values
        }
    }
    // Gives 1 only when no section reported a flawed value; the sections have been loaded either
    // way.
    return flawed == 0 ? 1 : 0;
}

// Makes `loaded` the current document and loads every section from it; documentlock is held.
static int document_install(XmlDocument &loaded, int flag) {
    // The new document replaces the current one before any section reads it, and it stays current
    // even when some values turn out flawed; `loaded` is left moved-from.
    values_document() = std::move(loaded);
    return load_sections_unlocked(flag);
}

// ---- what each file held when this process last read or wrote it (documentlock) ----------------

static std::map<std::string, std::uint64_t> seen_files;

static std::uint64_t text_digest(const std::string &text) {
    // FNV-1a: this tells an edit from none, it is no defence against whoever may write the file.
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ull;
    // The length is folded in after the bytes; callers only ever compare two digests for equality.
    return hash ^ text.size();
}

// The same file under any name it is reached by.
static std::string file_key(const char *path) {
    char resolved[PATH_MAX];
    // When realpath fails, for example for a file that does not exist yet, the path as given
    // becomes the key.
    return realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

// Replaces any earlier record for the same resolved file, so a save compares with the latest read
// or write.
static void seen_unlocked(const char *path, const std::string &text) { seen_files[file_key(path)] = text_digest(text); }

void config_file_seen(const char *path, const std::string &text) {
    std::lock_guard guard(documentlock);
    seen_unlocked(path, text);
}

// The whole file, or false with errno set.
static bool file_read(const char *path, std::string *text) {
    // Binary mode gives the file's exact bytes, so the digest covers what is really on disk.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    // After the whole buffer has been copied out, only a stream left in bad state counts as a
    // failure.
    return !in.bad();
}

// Installed and read without documentlock, so it is atomic; config_load copies it once into a
// local before calling it.
static std::atomic<config_url_loader_fn> url_loader{nullptr};

void config_url_loader_set(config_url_loader_fn loader) { url_loader = loader; }

static bool is_url(const char *path) {
    const char *colon = std::strchr(path, ':');
    return colon && colon != path && colon[1] != '\0';
}

int config_load(int flag, const char *path) {
    // The URL branch runs before documentlock is taken; the header says the loader passes the text
    // to config_text_load, which takes documentlock itself.
    if (is_url(path)) {
        config_url_loader_fn loader = url_loader;
        if (loader)
            return loader(path, flag);
        putlog(LOG_ERROR, "unable to load configuration from %s: %s", path, "the URL could not be fetched");
        return 0;
    }
    std::lock_guard guard(documentlock);
    XmlDocument loaded;
    std::string error, text;
    // Stays -1 unless the parser reports a byte offset, which file_place turns into the
    // path:line:column of the log line.
    long offset = -1;
    if (!file_read(path, &text)) {
        putlog(LOG_ERROR, "unable to load configuration file %s: %s", path, std::strerror(errno));
        return 0;
    }
    if (!loaded.load_text(text, &error, &offset)) {
        TextPlace place = offset >= 0 ? file_place(path, offset) : TextPlace{};
        std::string where = path;
        if (place.line > 0)
            where += ":" + std::to_string(place.line) + ":" + std::to_string(place.column);
        putlog(LOG_ERROR, "unable to load configuration file %s: %s", where.c_str(), error.c_str());
        return 0;
    }
    // The digest is recorded as soon as the file parses, even if some values prove flawed, so a
    // later save is compared against exactly this text.
    seen_unlocked(path, text);
    return document_install(loaded, flag);
}

// Text with no file behind it: nothing is recorded in seen_files, and a parse error is logged
// without a place.
int config_text_load(const std::string &text, int flag, const char *source) {
    std::lock_guard guard(documentlock);
    XmlDocument loaded;
    std::string error;
    if (!loaded.load_text(text, &error)) {
        putlog(LOG_ERROR, "unable to load configuration from %s: %s", source, error.c_str());
        return 0;
    }
    return document_install(loaded, flag);
}

std::string config_problem_line(const ConfigProblem &p) {
    std::string place = p.file + ":";
    if (p.line > 0)
        place += std::to_string(p.line) + ":" + std::to_string(p.column) + ":";
    return place + (p.error ? " error: " : " warning: ") + p.text;
}

namespace {

// Ties problems to one file. A byte offset becomes a line and column through file_place; a
// negative offset leaves both at 0.
struct Reporter {
    const char *path;
    std::vector<ConfigProblem> *problems;

    void add(bool error, long offset, std::string text) const {
        TextPlace place = offset >= 0 ? file_place(path, offset) : TextPlace{};
        problems->push_back({error, path, place.line, place.column, std::move(text)});
    }
};

bool has_field(const FieldVector &fields, const std::string &name) {
    for (const Field &f : fields)
        if (f.name == name)
            return true;
    return false;
}

// Elements no section reads: kept in the document, but most likely a typing mistake.
void report_unread(const XmlDocument &document, const Reporter &report) {
    // Checks three levels. Each child of the root must name a registered section, each of its
    // children must be a global field or a subsection, and each child of a subsection must be a
    // field of that subsection's template. Everything reported here is a warning.
    for (XmlNode node = document.root().first_child(); node; node = node.next_sibling()) {
        std::string name = node.name();
        auto found = Section::map().find(name);
        if (found == Section::map().end()) {
            report.add(false, node.source_offset(), "unknown section " + name + ": ignored");
            continue;
        }
        Section &section = *found->second;
        for (XmlNode child = node.first_child(); child; child = child.next_sibling()) {
            std::string element = child.name();
            if (has_field(section.globals, element))
                continue;
            // When several subsections share a name, the last one wins, because the loop does not
            // stop at the first match.
            const Subsection *sub = nullptr;
            for (const Subsection &s : section.subsections)
                if (s.name == element)
                    sub = &s;
            if (!sub) {
                report.add(false, child.source_offset(),
                           "section " + name + ": unknown element " + element + ": ignored");
                continue;
            }
            for (XmlNode field = child.first_child(); field; field = field.next_sibling())
                if (!has_field(sub->templ, field.name()))
                    report.add(false, field.source_offset(),
                               "section " + name + ", element " + element + ": unknown field " + field.name() +
                                   ": ignored");
        }
    }
}

} // namespace

int config_load_report(int flag, const char *path, std::vector<ConfigProblem> *problems) {
    Reporter report{path, problems};
    // Problems already in the vector come from earlier calls; only errors added from this index on
    // decide the result.
    std::size_t first = problems->size();
    std::lock_guard guard(documentlock);
    XmlDocument loaded;
    std::string error, text;
    long offset = -1;
    if (!file_read(path, &text)) {
        report.add(true, -1, std::string("the file cannot be read: ") + std::strerror(errno));
        return 0;
    }
    if (!loaded.load_text(text, &error, &offset)) {
        report.add(true, offset, "the file does not parse: " + error);
        return 0;
    }
    seen_unlocked(path, text);
    // A document with no root element is refused before any section reads it.
    if (!loaded.root()) {
        report.add(true, 0, "the root element is not korvane");
        return 0;
    }
    // Unread elements are reported from the parsed document before document_install moves it into
    // place.
    report_unread(loaded, report);
    std::vector<FieldProblem> flawed;
    // Collection is switched on only around the install, so the flawed values of this load are
    // gathered here. The install's own 1 or 0 is ignored and the collected list decides.
    field_problems_collect(&flawed);
    document_install(loaded, flag);
    field_problems_collect(nullptr);
    for (const FieldProblem &f : flawed)
        report.add(true, f.offset,
                   "section " + f.section + (f.element.empty() ? "" : ", element " + f.element) + ", field " +
                       f.field + ": " + f.message);
    // Any error from this call, including the flawed values just added, makes the result 0;
    // warnings alone keep it 1.
    for (std::size_t i = first; i < problems->size(); i++)
        if ((*problems)[i].error)
            return 0;
    return 1;
}

bool config_save(const char *path, std::string *error) {
    std::lock_guard guard(documentlock);
    std::string text;
    // A missing file (ENOENT) is allowed and the save creates it; any other read failure stops the
    // save.
    bool exists = file_read(path, &text);
    if (!exists && errno != ENOENT) {
        if (error)
            *error = std::string("the file cannot be read: ") + std::strerror(errno);
        return false;
    }
    auto seen = seen_files.find(file_key(path));
    // Refused only when this process holds a record for the file and the bytes now on disk differ
    // from it. A file never read or written here is not checked.
    if (exists && seen != seen_files.end() && seen->second != text_digest(text)) {
        if (error)
            *error = "the file changed on disk since it was loaded: load it again, or save under another name";
        return false;
    }
    // The file's own comments and layout when it has them; else those of the document the values
    // came from.
    XmlDocument document;
    // Falls back when the file is absent, does not parse or has no root. A clone of the current
    // document then gives the comments and layout, and an empty document is used when there is no
    // current one.
    if (!exists || !document.load_text(text, nullptr) || !document.root())
        document = values_document().root() ? values_document().clone() : XmlDocument::empty();
    for (auto &[name, section] : Section::map())
        section->save(document);
    std::string saved;
    // save_file hands back the text it wrote; that text's digest becomes the new record, so this
    // process's next save is not refused because of its own write.
    if (!document.save_file(path, &saved)) {
        if (error)
            *error = std::string("the file cannot be written: ") + std::strerror(errno);
        return false;
    }
    seen_unlocked(path, saved);
    return true;
}
