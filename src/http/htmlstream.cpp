#include "http/htmlstream.h"

#include "net/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "session/owners.h"

#include <cstring>
#include <strings.h>
#include <vector>

namespace {

struct CallbackRecord {
    HTMLStream::handler_fn handler;
    void *data;
};

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v';
}

} // namespace

// ---- tags -----------------------------------------------------------------------------------------

htmlstream_tag *htmlstream_tag_parse(const char *markup, int length) {
    if (!markup || length < 2)
        return nullptr;
    // Blanks, "=" and ">" end a token except inside double quotes; a quote starts no token itself,
    // so `a=""` gives the name without a value.
    std::vector<std::string> tokens;
    std::string token;
    bool in_token = false, quoted = false;
    auto finish = [&] {
        if (in_token)
            tokens.push_back(std::move(token));
        token.clear();
        in_token = false;
    };
    for (int j = 1; j < length; j++) {
        char ch = markup[j];
        if (quoted) {
            if (ch == '"') {
                quoted = false;
                finish();
            } else {
                token += ch;
                in_token = true;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (is_blank(ch) || ch == '=' || ch == '>') {
            finish();
        } else {
            token += ch;
            in_token = true;
        }
    }
    finish();
    if (tokens.empty())
        return nullptr;
    auto *tag = new htmlstream_tag;
    tag->name = std::move(tokens[0]);
    htmlstream_attribute **tail = &tag->attributes;
    for (std::size_t k = 1; k + 1 < tokens.size(); k += 2) {
        *tail = new htmlstream_attribute{nullptr, std::move(tokens[k]), std::move(tokens[k + 1])};
        tail = &(*tail)->next;
    }
    return tag;
}

void htmlstream_tag_free(htmlstream_tag *tag) {
    if (!tag)
        return;
    for (htmlstream_attribute *a = tag->attributes; a;) {
        htmlstream_attribute *next = a->next;
        delete a;
        a = next;
    }
    delete tag;
}

void htmlstream_tree_free(htmlstream_node *node) {
    // Along the list by iteration, into children by recursion: nesting is bounded by the fold
    // limit, a list is not.
    while (node) {
        htmlstream_node *next = node->next;
        htmlstream_tree_free(node->child);
        htmlstream_tag_free(node->tag);
        delete node->text;
        delete node;
        node = next;
    }
}

// ---- the stream -----------------------------------------------------------------------------------

HTMLStream::~HTMLStream() {
    if (callbacks_)
        hash_destroy(callbacks_);
    htmlstream_tree_free(root_);
}

void HTMLStreamDeleter::operator()(HTMLStream *stream) const noexcept { delete stream; }

bool HTMLStream::Callback(const char *tag, handler_fn handler, void *data) {
    if (!tag)
        return false;
    if (!callbacks_)
        callbacks_ = hash_create(16);
    // The table hashes keys as given: names are kept lower-cased, as HTML reads them.
    std::string name = ascii_lower(tag);
    if (hash_search(callbacks_, name.c_str()))
        return false;
    auto *record = static_cast<CallbackRecord *>(xmalloc(sizeof(CallbackRecord)));
    *record = {handler, data};
    hash_insert(callbacks_, name.c_str(), record);
    return true;
}

void HTMLStream::node_add(htmlstream_tag *tag, std::string *text) {
    auto *node = new htmlstream_node;
    node->tag = tag;
    node->text = text;
    if (current_) {
        current_->next = node;
        node->prev = current_;
    } else {
        root_ = node;
    }
    current_ = node;
    if (tag && callbacks_)
        if (HASH_ENTRY *e = hash_search(callbacks_, ascii_lower(tag->name).c_str())) {
            auto *record = static_cast<CallbackRecord *>(e->value);
            record->handler(this, node, record->data);
        }
}

void HTMLStream::text_end(std::size_t i) {
    if (i != mark_) {
        // The bytes strictly between the two marks; at the very start the first byte is text too.
        std::size_t from = mark_ == 0 ? 0 : mark_ + 1;
        if (from < i && !isempty(buffer_.data() + from, i - from)) {
            std::string_view piece(buffer_.data() + from, i - from);
            if (current_ && current_->text)
                current_->text->append(piece);
            else
                node_add(nullptr, new std::string(piece));
        }
    }
    mark_ = i;
}

void HTMLStream::fold(std::size_t close_end, bool *warned) {
    const char *name = buffer_.data() + mark_ + 2;
    std::size_t n = close_end - (mark_ + 2);
    int d = current_ && current_->depth > 0 ? current_->depth : 0;
    for (htmlstream_node *q = current_; q; q = q->prev) {
        if (q->depth > d)
            d = q->depth;
        if (d > HTMLSTREAM_DEPTH_MAX) {
            if (!*warned)
                putlog(LOG_WARNING, "HTML nesting limit %d reached", HTMLSTREAM_DEPTH_MAX);
            *warned = true;
            return;
        }
        if (!q->tag || q->tag->name.size() < n || strncasecmp(q->tag->name.c_str(), name, n) != 0)
            continue;
        // The node before the opening tag adopts it and everything after it; later nodes continue
        // that node's list.
        htmlstream_node *p = q->prev;
        if (p && !p->child) {
            p->depth = d + 1;
            p->child = q;
            q->parent = p;
            q->prev = nullptr;
            p->next = nullptr;
            current_ = p;
        }
        return;
    }
}

int HTMLStream::Add(const char *data, unsigned n) {
    const bool more = data != nullptr;
    if (more)
        buffer_.append(data, n);
    bool warned = false;
    const std::size_t length = buffer_.size();
    for (std::size_t i = mark_; i < length; i++) {
        const char ch = buffer_[i];
        if (in_comment_) {
            if (ch == '>' && i > 0 && buffer_[i - 1] == '-')
                in_comment_ = 0;
            continue;
        }
        if (ch == '>' && buffer_[mark_] == '<') {
            if (mark_ + 1 < i && buffer_[mark_ + 1] == '/')
                fold(i, &warned);
            else
                node_add(htmlstream_tag_parse(buffer_.data() + mark_, static_cast<int>(i - mark_ + 1)), nullptr);
            mark_ = i;
            continue;
        }
        if (ch == '<') {
            if (more) {
                // A piece this close to the end may be a comment's start cut short: wait for more.
                if (i + 4 >= length)
                    return 0;
                if (std::memcmp(buffer_.data() + i, "<!--", 4) == 0) {
                    // mark_ stays: the comment becomes part of the next text piece.
                    in_comment_ = 1;
                    continue;
                }
            }
            text_end(i);
            continue;
        }
        if (!more && i == length - 1)
            text_end(length);
    }
    return 0;
}
