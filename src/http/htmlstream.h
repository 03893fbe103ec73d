// HTMLStream: an incremental HTML tag parser that turns a response body, fed block by block, into a
// tree of tag and text nodes (the "htmltree" page draws it).
//
// It never fails on malformed markup: stray ">" are text, an unmatched closing tag is ignored, a
// tag without a name gives a node with neither tag nor text. A closing tag folds the nodes after
// its opening tag under the node before it, up to a nesting depth of HTMLSTREAM_DEPTH_MAX. One
// stream belongs to one request and is used by one thread at a time; it takes no lock.
#pragma once

#include <string>

struct HASH_TABLE;

// Deepest nesting a closing tag may still fold; beyond it closing tags fold nothing (logged).
constexpr int HTMLSTREAM_DEPTH_MAX = 64;

struct htmlstream_attribute {
    htmlstream_attribute *next = nullptr;
    std::string name, value;
};

// A tag as written: its name and its attributes in order. Owns its attribute list.
struct htmlstream_tag {
    std::string name;
    htmlstream_attribute *attributes = nullptr;
};

// One node: a tag or a text (or, for markup without a name, neither). Owns its text, its tag and,
// through htmlstream_tree_free, its children and the nodes after it.
struct htmlstream_node {
    htmlstream_node *parent = nullptr, *prev = nullptr, *next = nullptr;
    htmlstream_node *child = nullptr; // first child
    int depth = 0;                    // 0 without children; set when it receives them
    std::string *text = nullptr;
    htmlstream_tag *tag = nullptr;
};

class HTMLStream {
public:
    // Called when a node whose tag name is registered is added.
    using handler_fn = void (*)(HTMLStream *stream, htmlstream_node *node, void *data);

    HTMLStream() = default;
    ~HTMLStream();
    HTMLStream(const HTMLStream &) = delete;
    HTMLStream &operator=(const HTMLStream &) = delete;

    // Appends n bytes (when data is not null) and parses what can be parsed; a piece cut by the end
    // of the data is parsed again whole on the next call. A call with null data marks the end and
    // flushes the pending text. Returns 0.
    int Add(const char *data, unsigned n);
    // Registers handler for a tag name (compared ignoring case); false when the name already has one.
    bool Callback(const char *tag, handler_fn handler, void *data);

    htmlstream_node *root() const { return root_; }
    htmlstream_node *current() const { return current_; }

private:
    void node_add(htmlstream_tag *tag, std::string *text);
    void text_end(std::size_t i);
    void fold(std::size_t close_end, bool *warned);

    HASH_TABLE *callbacks_ = nullptr; // created by the first Callback
    htmlstream_node *current_ = nullptr;
    std::size_t mark_ = 0; // the last '<' or '>' that ended a piece
    int in_comment_ = 0;
    std::string buffer_; // every byte added so far
    htmlstream_node *root_ = nullptr;
};

// The tag of markup from its "<" through its ">" (length counts both); null when it has no name.
htmlstream_tag *htmlstream_tag_parse(const char *markup, int length);
void htmlstream_tag_free(htmlstream_tag *tag);
// Frees node, its text, tag and children, and every node after it in its list.
void htmlstream_tree_free(htmlstream_node *node);
