#include "http/htmlstream.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tree as text: tags by name with their attributes in brackets, texts quoted, a node with
// neither as "?", children in braces after their parent.
std::string dump(const htmlstream_node *node) {
    std::string out;
    for (; node; node = node->next) {
        if (!out.empty())
            out += ' ';
        if (node->tag) {
            out += node->tag->name;
            std::string attributes;
            for (const htmlstream_attribute *a = node->tag->attributes; a; a = a->next)
                attributes += (attributes.empty() ? "" : ",") + a->name + "=" + a->value;
            if (!attributes.empty())
                out += "[" + attributes + "]";
        } else if (node->text) {
            out += "\"" + *node->text + "\"";
        } else {
            out += "?";
        }
        if (node->child)
            out += "{" + dump(node->child) + "}";
    }
    return out;
}

// Parses the document fed in blocks of `block` bytes (0: whole), then the end of the data.
std::string parse(const std::string &html, std::size_t block = 0) {
    HTMLStream stream;
    if (block == 0)
        block = html.size() + 1;
    for (std::size_t at = 0; at < html.size(); at += block)
        stream.Add(html.data() + at, static_cast<unsigned>(std::min(block, html.size() - at)));
    stream.Add(nullptr, 0);
    return dump(stream.root());
}

int deepest(const htmlstream_node *node) {
    int most = 0;
    for (; node; node = node->next)
        most = std::max({most, node->depth, deepest(node->child)});
    return most;
}

} // namespace

TEST(HTMLStream, Trees) {
    struct Case {
        const char *html;
        const char *tree;
    } cases[] = {
        {"<p>a</p>", "p \"a\""}, // "p" has no predecessor to adopt it
        {"<b><i>x</i></b>", "b{i \"x\"}"},
        {"<div><ul><li>a<li>b</ul>z", "div{ul li \"a\" li \"b\"} \"z\""},
        {"<i>a</i>b", "i \"ab\""}, // text after a fold nothing continues the text before it
        // A comment ends at the first ">" after a "-"; it stays in the next text piece.
        {"<i><!-- a -> <b> -->", "i \"<!-- a -> \" b \" -->\""},
        {"<b><!-- c -->y<i>abcdef", "b \"<!-- c -->y\" i \"abcdef\""},
        {"<a href=\"x y\" b=c d>t", "a[href=x y,b=c] \"t\""}, // a name without a value is dropped
        {"<input value=\"\" name=q>", "input[value=name]"},    // an empty quoted run is no token
        {"<>x< >", "? \"x\" ?"},
        {"a>b</zz>c", "\"a>bc\""}, // stray ">" is text, an unmatched closing tag folds nothing
        {"   <br>\n\t", "br"},      // blank pieces make no node
        {"<P>x</p>", "P \"x\""},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse(c.html), c.tree) << c.html;
        // Any block boundary parses the same: cut pieces are parsed again whole.
        for (std::size_t block = 1; block < std::string(c.html).size(); block++)
            EXPECT_EQ(parse(c.html, block), c.tree) << c.html << " in blocks of " << block;
    }
}

TEST(HTMLStream, NestingLimit) {
    std::string html;
    for (int i = 0; i < 80; i++)
        html += "<d>";
    html += "x";
    for (int i = 0; i < 80; i++)
        html += "</d>";
    html += "end"; // every closing tag parsed by the first call
    LogCapture log;
    HTMLStream stream;
    stream.Add(html.data(), static_cast<unsigned>(html.size()));
    stream.Add(nullptr, 0);
    EXPECT_EQ(deepest(stream.root()), HTMLSTREAM_DEPTH_MAX + 1);
    std::string text = log.text();
    std::size_t first = text.find("HTML nesting limit 64 reached");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("HTML nesting limit", first + 1), std::string::npos) << "logged once per call";
}

TEST(HTMLStream, Callbacks) {
    HTMLStream stream;
    std::vector<std::string> seen;
    auto record = [](HTMLStream *, htmlstream_node *node, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(node->tag->attributes->value);
    };
    EXPECT_TRUE(stream.Callback("img", record, &seen));
    EXPECT_FALSE(stream.Callback("IMG", record, &seen));
    std::string html = "<img src=a><p>t</p><IMG src=b><imgx src=c>";
    stream.Add(html.data(), static_cast<unsigned>(html.size()));
    stream.Add(nullptr, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}
