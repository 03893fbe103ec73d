/*
 * Wraps the XML library behind XmlNode handles and two kinds of document: a process-wide schema
 * document and values documents, whose XmlDocument holds the library's document behind a pointer
 * to Impl. The readers on XmlNode skip comments and text to reach elements. The writers add and
 * remove the blank text around elements, so that a saved values file keeps the layout it was read
 * with. save_file writes the text of to_text through a temporary file that it renames over the
 * target. XmlElement walks the same-named children of one section under the root "korvane";
 * section_select throws ConfigError when that section is missing.
 */
#include "config/xml.h"

#include "config/values.h"
#include "runtime/assert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <pugixml.hpp>
#include <strings.h>
#include <unistd.h>

// Module name passed to fatal_assertion when section_select finds a document without its root
// element.
static constexpr const char kModule[] = "src/xml";

// White space in values is data (multi-line texts, blank-only values) and must survive a load and
// a save.
static constexpr unsigned PARSE_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata_single;
// The values file is the administrator's: its comments and the blank text between elements are
// kept, so that a save changes only the lines of the values it changes.
static constexpr unsigned VALUES_PARSE_OPTIONS =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_declaration;
// format_raw adds no indentation or line breaks of its own, so only the kept blank text nodes lay
// the file out; no_empty_element_tags writes "<a></a>" instead of "<a/>".
static constexpr unsigned SAVE_FORMAT = pugi::format_raw | pugi::format_no_empty_element_tags;

// A pugi::xml_node is a small handle around the node struct; a null struct gives a null node,
// whose calls return empty results.
static pugi::xml_node wrap(pugi::xml_node_struct *node) { return pugi::xml_node(node); }

// ---- XmlNode -----------------------------------------------------------------------------------

std::string XmlNode::name() const { return node_ ? wrap(node_).name() : ""; }

// Returns the value of the first text or CDATA child and skips comments and elements in front of
// it; an element holding only "  " returns "  ", because blank-only text is kept when parsed.
std::string XmlNode::text() const {
    if (!node_)
        return {};
    for (pugi::xml_node child = wrap(node_).first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            return child.value();
    return {};
}

XmlNode XmlNode::child(const char *name) const {
    return node_ ? XmlNode(wrap(node_).child(name).internal_object()) : XmlNode();
}

// The values parse keeps comments and blank text as children, so both walks step over every
// non-element node; without that a handle on blank text would come back.
XmlNode XmlNode::first_child() const {
    if (!node_)
        return {};
    pugi::xml_node child = wrap(node_).first_child();
    while (child && child.type() != pugi::node_element)
        child = child.next_sibling();
    return XmlNode(child.internal_object());
}

XmlNode XmlNode::next_sibling() const {
    if (!node_)
        return {};
    pugi::xml_node sibling = wrap(node_).next_sibling();
    while (sibling && sibling.type() != pugi::node_element)
        sibling = sibling.next_sibling();
    return XmlNode(sibling.internal_object());
}

XmlNode XmlNode::next_sibling(const char *name) const {
    return node_ ? XmlNode(wrap(node_).next_sibling(name).internal_object()) : XmlNode();
}

// For "<a>" at byte 0 the name starts at 1, so 0 is returned; -1 from the parser stays -1.
long XmlNode::source_offset() const {
    // The parser records where the element's name starts: its "<" is just before.
    long offset = node_ ? static_cast<long>(wrap(node_).offset_debug()) : -1;
    return offset > 0 ? offset - 1 : offset;
}

TextPlace file_place(const char *path, long offset) {
    std::FILE *f = std::fopen(path, "re");
    if (!f)
        return {};
    TextPlace place{1, 1};
    for (long i = 0; i < offset; i++) {
        int ch = std::fgetc(f);
        if (ch == EOF)
            break;
        if (ch == '\n') {
            place.line++;
            place.column = 1;
        } else {
            place.column++;
        }
    }
    std::fclose(f);
    return place;
}

std::optional<std::string> XmlNode::attribute(const char *name) const {
    if (!node_)
        return std::nullopt;
    pugi::xml_attribute attr = wrap(node_).attribute(name);
    if (!attr)
        return std::nullopt;
    return std::string(attr.value());
}

XmlNode XmlNode::append_child(const char *name) {
    return XmlNode(wrap(node_).append_child(name).internal_object());
}

// Text of only spaces, tabs, CRs and LFs counts as blank, and so does an empty text value;
// comments and elements never do.
static bool is_blank(pugi::xml_node node) {
    if (node.type() != pugi::node_pcdata)
        return false;
    for (const char *c = node.value(); *c; c++)
        if (!std::strchr(" \t\r\n", *c))
            return false;
    return true;
}

// The line break and indentation in front of `node`, from the blank text just before it; empty
// when it has none.
static std::string indentation_before(pugi::xml_node node) {
    // For blank text "\n\n    " the last newline is found and "\n    " returned, so blank lines
    // above the element are not copied; blank text with no newline gives empty.
    pugi::xml_node blank = node.previous_sibling();
    if (!blank || !is_blank(blank))
        return {};
    std::string text = blank.value();
    std::size_t line = text.rfind('\n');
    return line == std::string::npos ? std::string() : text.substr(line);
}

// The indentation comes from the first child element that has a line break in front of it; with
// none, from the parent's own indentation plus two spaces. For a parent indented "\n  " with no
// child elements the new child gets "\n    "; the root element has no blank text in front, so "\n"
// stands in and its children get "\n  ".
XmlNode XmlNode::insert_child_after(const char *name, XmlNode after) {
    pugi::xml_node parent = wrap(node_);
    pugi::xml_node first;
    std::string indent;
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) {
            if (!first)
                first = child;
            if (indent.empty())
                indent = indentation_before(child);
        }
    std::string own = indentation_before(parent);
    if (own.empty() && parent.parent() && parent.parent().type() == pugi::node_document)
        own = "\n"; // the root element starts a line of its own
    if (indent.empty() && !own.empty())
        indent = own + "  ";

    pugi::xml_node element;
    if (after) {
        // The indentation added below lands between `after` and the new element.
        element = parent.insert_child_after(name, wrap(after.node_));
    } else if (first) {
        // Before the blank text in front of the first element, so that a comment above it stays
        // with it.
        pugi::xml_node blank = first.previous_sibling();
        element = parent.insert_child_before(name, blank && is_blank(blank) ? blank : first);
    } else if (parent.last_child() && is_blank(parent.last_child())) {
        element = parent.insert_child_before(name, parent.last_child()); // before the closing tag's line
    } else {
        // The parent had no children at all: after the new element its own indentation is
        // appended, so the closing tag goes back to the parent's column.
        element = parent.append_child(name);
        if (!own.empty() && element.previous_sibling() == pugi::xml_node())
            parent.append_child(pugi::node_pcdata).set_value(own.c_str());
    }
    if (!indent.empty())
        parent.insert_child_before(pugi::node_pcdata, element).set_value(indent.c_str());
    return XmlNode(element.internal_object());
}

// The blank text in front goes with the element, so no empty line stays where it was; this handle
// reads as null afterwards.
void XmlNode::remove() {
    pugi::xml_node node = wrap(node_);
    pugi::xml_node parent = node.parent();
    pugi::xml_node blank = node.previous_sibling();
    if (blank && is_blank(blank))
        parent.remove_child(blank);
    parent.remove_child(node);
    node_ = nullptr;
}

void XmlNode::set_text(const std::string &text) {
    pugi::xml_node node = wrap(node_);
    // `next` is taken before the removal; every text and CDATA child goes, comments and child
    // elements stay, then a single text child with the new value is appended.
    for (pugi::xml_node child = node.first_child(); child;) {
        pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            node.remove_child(child);
        child = next;
    }
    node.append_child(pugi::node_pcdata).set_value(text.c_str());
}

// An existing attribute keeps its place and gets the new value; a new one is appended after the
// others.
void XmlNode::set_attribute(const char *name, const char *value) {
    pugi::xml_node node = wrap(node_);
    pugi::xml_attribute attr = node.attribute(name);
    if (!attr)
        attr = node.append_attribute(name);
    attr.set_value(value);
}

// Removes every child: elements, comments and blank text alike.
void XmlNode::remove_children() {
    pugi::xml_node node = wrap(node_);
    while (node.first_child())
        node.remove_child(node.first_child());
}

// ---- the schema --------------------------------------------------------------------------------

static pugi::xml_document schema_document;

// On failure `error` is written without a check, so it must not be null; `offset` may be. On
// success neither is touched.
static bool schema_result(const pugi::xml_parse_result &result, std::string *error, long *offset = nullptr) {
    if (result)
        return true;
    *error = result.description();
    if (offset)
        *offset = static_cast<long>(result.offset);
    return false;
}

bool schema_load_file(const char *path, std::string *error, long *offset) {
    // The schema parse keeps no comments, unlike a values parse, and each load replaces the
    // schema's previous tree.
    return schema_result(schema_document.load_file(path, PARSE_OPTIONS), error, offset);
}

bool schema_load_text(const std::string &text, std::string *error) {
    return schema_result(schema_document.load_string(text.c_str(), PARSE_OPTIONS), error);
}

// A null handle also when the document's root element has another name.
XmlNode schema_root() { return XmlNode(schema_document.child("section").internal_object()); }

// ---- XmlDocument -------------------------------------------------------------------------------

std::mutex documentlock;

struct XmlDocument::Impl {
    pugi::xml_document doc;
};

XmlDocument::XmlDocument() : impl_(new Impl) {}
XmlDocument::~XmlDocument() { delete impl_; }
// The moved-from document gets a fresh empty Impl, so impl_ is never null and both destructors
// free something of their own.
XmlDocument::XmlDocument(XmlDocument &&other) noexcept : impl_(other.impl_) { other.impl_ = new Impl; }
XmlDocument &XmlDocument::operator=(XmlDocument &&other) noexcept {
    // The swap hands the old tree to `other`, whose destructor frees it.
    std::swap(impl_, other.impl_);
    return *this;
}

// With `offset` the message and the offset come back apart; without it the offset is appended to
// the message, as in the description followed by " at offset 42". Either pointer may be null.
static bool document_result(const pugi::xml_parse_result &result, std::string *error, long *offset) {
    if (result)
        return true;
    if (offset) {
        *offset = static_cast<long>(result.offset);
        if (error)
            *error = result.description();
    } else if (error) {
        *error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    }
    return false;
}

bool XmlDocument::load_file(const char *path, std::string *error, long *offset) {
    return document_result(impl_->doc.load_file(path, VALUES_PARSE_OPTIONS), error, offset);
}

bool XmlDocument::load_text(const std::string &text, std::string *error, long *offset) {
    return document_result(impl_->doc.load_string(text.c_str(), VALUES_PARSE_OPTIONS), error, offset);
}

XmlDocument XmlDocument::empty() {
    XmlDocument document;
    // No declaration is added here; to_text writes one when the document starts without it.
    document.impl_->doc.append_child("korvane");
    return document;
}

XmlDocument XmlDocument::clone() const {
    XmlDocument copy;
    // reset with a document copies its whole tree, so the clone changes apart from the original.
    copy.impl_->doc.reset(impl_->doc);
    return copy;
}

std::string XmlDocument::to_text() const {
    struct Collect : pugi::xml_writer {
        std::string text;
        void write(const void *data, size_t size) override { text.append(static_cast<const char *>(data), size); }
    } out;
    // The parser keeps no blank text outside the root element: each top-level node gets a line.
    if (impl_->doc.first_child().type() != pugi::node_declaration)
        out.text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Each top-level node, whether declaration, comment or root, is printed raw and followed by
    // one line break.
    for (pugi::xml_node node = impl_->doc.first_child(); node; node = node.next_sibling()) {
        node.print(out, "", SAVE_FORMAT, pugi::encoding_utf8);
        out.text += '\n';
    }
    return out.text;
}

// Makes a rename in the directory of `path` survive a crash of the machine.
static void directory_sync(const char *path) {
    std::string directory = path;
    std::size_t slash = directory.rfind('/');
    // "config.xml" gives ".", "/config.xml" gives "/", "/etc/x/config.xml" gives "/etc/x".
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure to open or sync the directory is ignored: the rename has already been done.
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

bool XmlDocument::save_file(const char *path, std::string *written) const {
    std::string text = to_text();
    // mkstemp replaces the six X's and creates the file in the target's directory, so the rename
    // stays within one file system.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = true;
    // A write interrupted by a signal is retried; one that writes nothing ends the loop as a
    // failure instead of spinning.
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The file holds secrets: readable by the proxy's user and group at most, whatever the mode of
    // the file it replaces (a copy made world-readable by hand loses that at the first save).
    struct stat existing{};
    bool replaces = stat(path, &existing) == 0;
    // The old mode is masked with 0640: 0664 becomes 0640, 0600 stays 0600; a new file gets 0640.
    mode_t mode = replaces ? (existing.st_mode & 0640) : 0640;
    // The owner carries over where the proxy may give it (as root); otherwise the file stays the
    // proxy's, which may already write the directory.
    if (ok && replaces && fchown(fd, existing.st_uid, existing.st_gid) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is never left open.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path) == 0) {
        directory_sync(path);
        if (written)
            *written = std::move(text);
        return true;
    }
    // errno is kept across unlink, so the caller sees the error of the step that failed.
    int saved_errno = errno;
    unlink(temp.c_str());
    errno = saved_errno;
    return false;
}

// A null handle when the document has no "korvane" element, as for a freshly built XmlDocument.
XmlNode XmlDocument::root() const { return XmlNode(impl_->doc.child("korvane").internal_object()); }

static XmlDocument current_document;

XmlDocument &values_document() { return current_document; }

// ---- XmlElement --------------------------------------------------------------------------------

XmlNode section_select(const XmlDocument &document, const std::string &name) {
    XmlNode root = document.root();
    if (!root)
        fatal_assertion(kModule, __LINE__, "section_select");
    // A missing section throws, where a missing root is a fatal assertion; the constructors below
    // let the throw through, so no XmlElement exists for a missing section.
    XmlNode section = root.child(name.c_str());
    if (!section)
        throw ConfigError();
    return section;
}

XmlElement::XmlElement(const XmlDocument &document, const std::string &section)
    : current_(section_select(document, section)), section_(section) {}

XmlElement::XmlElement(const XmlDocument &document, const std::string &section, const std::string &element)
    : current_(section_select(document, section).child(element.c_str())), section_(section), element_(element) {}

// Moves to the next sibling with the same name; once null the cursor stays null.
void XmlElement::next() { current_ = current_.next_sibling(element_.c_str()); }

// A missing child gives a null handle whose text is empty, so an absent child and an empty one
// read alike.
std::string XmlElement::string_read(const char *child) const { return current_.child(child).text(); }

bool XmlElement::check_active(const char *child) const {
    XmlNode node = current_.child(child);
    if (!node)
        throw ConfigError();
    std::optional<std::string> active = node.attribute("active");
    // active="TRUE" gives true, "False" gives false, "no" throws.
    if (!active || strcasecmp(active->c_str(), "true") == 0)
        return true;
    if (strcasecmp(active->c_str(), "false") == 0)
        return false;
    throw ConfigError();
}
