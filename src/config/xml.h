// The XML documents of the configuration: the schema (section.xml) and the values (config.xml).
//
// This module is the only one that knows the XML library. Everything else sees XmlNode, a cheap
// copyable handle on one element of a document (or a null handle), and XmlElement, the cursor the
// sections load their values with.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace pugi {
struct xml_node_struct;
}

class XmlNode {
public:
    XmlNode() = default;

    explicit operator bool() const { return node_ != nullptr; }
    std::string name() const;
    // Text of the element's first text child; empty when it has none. White space is kept.
    std::string text() const;
    // First child element with that name, or a null handle.
    XmlNode child(const char *name) const;
    XmlNode first_child() const;   // first child element
    XmlNode next_sibling() const;  // next sibling element
    XmlNode next_sibling(const char *name) const;
    std::optional<std::string> attribute(const char *name) const;
    // Byte offset of the element's "<" in the text it was parsed from; -1 when unknown (built in memory).
    long source_offset() const;

    // Writers: only the loader and the saver call them, under documentlock.
    XmlNode append_child(const char *name);
    // Inserts a new element after the child element `after` (a null handle: before the first child
    // element), indented as its siblings are, so that a saved file keeps the layout it was read with.
    XmlNode insert_child_after(const char *name, XmlNode after);
    // Removes this element with the indentation in front of it.
    void remove();
    void set_text(const std::string &text);
    void set_attribute(const char *name, const char *value);
    void remove_children();

    pugi::xml_node_struct *internal() const { return node_; }
    explicit XmlNode(pugi::xml_node_struct *node) : node_(node) {}

private:
    pugi::xml_node_struct *node_ = nullptr;
};

// ---- the schema ----

// Parses section.xml into the process-wide schema document. Returns false with the parser's
// message in `error` (and where it stopped in `offset`, when given) when it does not parse.
bool schema_load_file(const char *path, std::string *error, long *offset = nullptr);
bool schema_load_text(const std::string &text, std::string *error);
// The root element "section" of the schema, or a null handle.
XmlNode schema_root();

// Line and column (both from 1, the column in bytes) of byte `offset` of the file at `path`;
// {0, 0} when the file cannot be read.
struct TextPlace {
    int line = 0;
    int column = 0;
};
TextPlace file_place(const char *path, long offset);

// ---- the values document ----

// Guards the values document: held for the whole of every load and save.
extern std::mutex documentlock;

// A parsed values document. Movable, not copyable.
class XmlDocument {
public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(XmlDocument &&other) noexcept;
    XmlDocument &operator=(XmlDocument &&other) noexcept;

    // Returns false with the parser's message when the file or text does not parse; `offset`, when
    // given, receives the byte offset where parsing stopped.
    bool load_file(const char *path, std::string *error, long *offset = nullptr);
    bool load_text(const std::string &text, std::string *error, long *offset = nullptr);
    // Writes the document to `path` through a temporary file in the same directory that is flushed,
    // synced and renamed over the target: a failure never leaves a truncated file.
    // The old file's owner and mode (at most 0640) carry over, and the directory is synced after
    // the rename. `written`, when given, receives the text written.
    bool save_file(const char *path, std::string *written = nullptr) const;
    // The text as saved: every node the file was read with (comments, blank text between elements)
    // comes out as it went in; each top-level node on a line of its own.
    std::string to_text() const;
    // A document holding only the root element "korvane".
    static XmlDocument empty();
    XmlDocument clone() const;
    // The root element "korvane", or a null handle.
    XmlNode root() const;

private:
    struct Impl;
    Impl *impl_;
};

// The current values document (documentlock).
XmlDocument &values_document();

// A cursor over the same-named child elements of one section element of a values document.
class XmlElement {
public:
    // Positioned on the section's own element; throws ConfigError when the document has none.
    XmlElement(const XmlDocument &document, const std::string &section);
    // Positioned on the first child of the section element named `element` (maybe none).
    XmlElement(const XmlDocument &document, const std::string &section, const std::string &element);

    bool full() const { return static_cast<bool>(current_); }
    void next();
    // Text of the current element's first child named `child`; empty when absent.
    std::string string_read(const char *child) const;
    // "active" attribute of that child: absent or "true" (any case) is true, "false" (any case) is
    // false; anything else, or a missing child, throws ConfigError.
    bool check_active(const char *child) const;
    const std::string &section_get() const { return section_; }
    const std::string &element_get() const { return element_; }
    XmlNode current() const { return current_; }

private:
    XmlNode current_;
    std::string section_;
    std::string element_;
};

// The child of the root "korvane" named `name`; throws ConfigError when there is none. A document
// without its root element is a fatal assertion.
XmlNode section_select(const XmlDocument &document, const std::string &name);
