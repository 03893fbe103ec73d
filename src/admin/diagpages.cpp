/*
 * Builds the diagnostic pages shown by URL commands: request variables, proxy test, active
 * profiles, raw body, headers, HTML tree and transfer limits. Most pages start with page_open, add
 * rows, and end with page_close_send, which closes the two tables page_open opened and sends the
 * page. show_profiles and show_filebuf build their own frame instead. Text taken from the request,
 * the response or the body goes through html_append or string_to_html. diag_pages_install
 * registers five of these functions with command_pages_set; show_proxytest and limits_show are not
 * among them.
 */
#include "admin/diagpages.h"

#include "admin/interface.h"
#include "http/header.h"
#include "http/htmlstream.h"
#include "net/filebuf.h"
#include "pipeline/parent.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/misc.h"
#include "session/record.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The request's host and path as every title ends, escaped.
std::string request_place(const CONNECTION_T *c) {
    // A missing request, host or path gives empty text. Host and path are joined with no
    // separator, so "example.org" and "/a" give "example.org/a".
    const HEADER *r = c->request;
    std::string place;
    html_append(place, r && r->host ? r->host : "");
    html_append(place, r && r->file ? r->file : "");
    return place;
}

// The start of a page up to the opening of its box: a table of `box_class`.
std::string page_open(CONNECTION_T *c, const std::string &title, const char *box_class) {
    // The title goes in unescaped; the callers build it from fixed text and request_place, which
    // is already escaped.
    std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                       "<html><head><title>" +
                       title + "</title></head><body>\n";
    interface_stylesheet(c, page);
    page +=
        "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n"
        "<table class=\"";
    // The box table is left open for the caller's rows; page_close_send closes it along with the
    // outer table.
    page += box_class;
    page += "\">\n";
    return page;
}

void page_close_send(CONNECTION_T *c, std::string &page) {
    page += "</table>\n</td></tr></table></body></html>\n";
    interface_send_response(c, page);
}

// A header's text as it arrived, in a preformatted row.
void header_row(std::string &page, const HEADER *h) {
    page += "<tr><td><pre>";
    // A missing header, or one without raw text, still gets a row with an empty pre block.
    if (h && h->raw)
        html_append(page, h->raw);
    page += "</pre></td></tr>\n";
}

void list_rows(std::string &page, const StringList &names) {
    for (const std::string &name : names) {
        page += "<tr><td>";
        html_append(page, name);
        page += "</td></tr>\n";
    }
}

// The largest limit a configuration states (32 bits); an unlimited one shows as that.
std::string limit_text(std::uint64_t limit) {
    // An all-ones limit means unlimited and is shown as the 32-bit maximum; any other value is
    // shown unchanged.
    return filesize(limit == ~std::uint64_t{0} ? 0xFFFFFFFFu : limit);
}

} // namespace

void show_variables(CONNECTION_T *c) {
    // variables_complete runs before c->variables is read. The rows alternate between the listeven
    // and listodd classes, starting with listeven.
    variables_complete(c);
    std::string page = page_open(c, "Variables for " + request_place(c), "list");
    page += "<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n";
    bool odd = false;
    for (const auto &[name, value] : c->variables) {
        page += odd ? "<tr class=\"listodd\"><td>" : "<tr class=\"listeven\"><td>";
        page += string_to_html(name, HTML_LINES | HTML_NBSP);
        page += "</td><td>";
        page += string_to_html(value, HTML_LINES | HTML_NBSP);
        page += "</td></tr>\n";
        odd = !odd;
    }
    page_close_send(c, page);
}

void show_proxytest(CONNECTION_T *c) {
    std::string page = page_open(c, "Proxy test for " + request_place(c), "centerdialog");
    std::string parent;
    html_append(parent, c->forward_host);
    parent += ':';
    parent += std::to_string(c->forward_port); // not ":" + ...: g++ 12 warns wrongly (-Wrestrict)
    std::string received;
    // Three outcomes: the request does not forward through an HTTP proxy; proxy_test succeeds and
    // fills received with the headers; or the parent failed to connect back.
    if (c->forward_type != FORWARD_HTTP_PROXY) {
        page += "<tr><td>Not forwarding through HTTP proxy</td></tr>\n";
    } else if (proxy_test(c, &received)) {
        page += "<tr><td>Headers received from " + parent + "</td></tr>\n<tr><td><pre>";
        html_append(page, received);
        page += "</pre></td></tr>\n";
    } else {
        page += "<tr><td>" + parent + " failed to connect back</td></tr>\n";
    }
    page_close_send(c, page);
}

// This page builds its own frame, with the stylesheet placed inside head. It lists the active
// profiles and then the LDAP profiles, and an empty DN is shown as "_NA_".
void show_profiles(CONNECTION_T *c) {
    std::string place = request_place(c);
    std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>";
    interface_stylesheet(c, page);
    page += "<title>Active profiles for " + place +
            "</title></head>\n<body>\n"
            "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n"
            "<tr><td align=\"center\">Active profiles for " +
            place +
            "</td></tr>\n"
            "<tr><td align=\"center\"><table class=\"list\">\n";
    list_rows(page, c->profiles);
    page += "</table></td></tr>\n<tr><td align=\"center\">LDAP profiles for ";
    html_append(page, c->username);
    page += " LDAP DN: <B>";
    html_append(page, c->ldap_dn.empty() ? "_NA_" : c->ldap_dn);
    page += "</B></td></tr>\n<tr><td align=\"center\"><table class=\"list\">\n";
    list_rows(page, c->ldap_profiles);
    page += "</table></td></tr>\n</table></body></html>\n";
    interface_send_response(c, page);
}

void show_filebuf(CONNECTION_T *c, const Filebuf *body) {
    std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                       "<html><head><title>Raw contents of " +
                       request_place(c) + "</title></head><body>\n";
    interface_stylesheet(c, page);
    page += "<pre>\n";
    // A missing body or buffer gives an empty pre block. The view takes len() bytes, so the whole
    // buffer is shown even if it contains NUL bytes.
    if (body && body->data())
        html_append(page, std::string_view(body->data(), body->len()));
    page += "</pre>\n</body></html>\n";
    interface_send_response(c, page);
}

void show_headers(CONNECTION_T *c) {
    std::string page = page_open(c, "HTTP headers to/from " + request_place(c), "bigdialog");
    page += "<tr class=\"dialoghead\"><td align=\"center\">Client header</td></tr>\n";
    // Either header may be missing; header_row then writes an empty row.
    header_row(page, c->request);
    page += "<tr class=\"dialoghead\"><td align=\"center\">Server header</td></tr>\n";
    header_row(page, c->response);
    page_close_send(c, page);
}

// Walks the siblings in a loop and recurses into each node's children at level + 1. Each level
// indents by 36 units, so level 2 gets a 72-unit spacer cell.
void show_htmltree_node(std::string &page, const htmlstream_node *node, int level) {
    // Nesting is bounded by the parser's fold limit, so the recursion is too.
    for (; node; node = node->next) {
        page += "<tr><td><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td width=\"" +
                std::to_string(36 * level) + "\"></td><td>";
        // A tag shows its name and each attribute as name="value". A text node is shown in quotes.
        // A node with neither gives an empty row.
        if (node->tag) {
            html_append(page, node->tag->name);
            page += ' ';
            for (const htmlstream_attribute *a = node->tag->attributes; a; a = a->next) {
                html_append(page, a->name);
                page += "=\"";
                html_append(page, a->value);
                page += "\" ";
            }
        } else if (node->text) {
            page += '"' + string_to_html(*node->text, HTML_LINES | HTML_NBSP) + '"';
        }
        page += "</td></tr></table></td></tr>\n";
        if (node->child)
            show_htmltree_node(page, node->child, level + 1);
    }
}

void show_htmltree(CONNECTION_T *c) {
    std::string page = page_open(c, "HTML tree for " + request_place(c), "list");
    // Without an HTML stream the page holds an empty list table.
    if (c->html_stream)
        show_htmltree_node(page, c->html_stream->root(), 0);
    page_close_send(c, page);
}

void limits_show(CONNECTION_T *c) {
    std::string place = request_place(c);
    // The title and the dialog heading both show the same escaped place.
    std::string page = page_open(c, "Transfer limits for " + place, "bigdialog");
    page += "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Transfer limits for " + place +
            "</td></tr>\n"
            "<tr><td>Download limit</td><td>" +
            limit_text(c->download_limit) +
            "</td></tr>\n"
            "<tr><td>Upload limit</td><td>" +
            limit_text(c->upload_limit) + "</td></tr>\n";
    page_close_send(c, page);
}

void diag_pages_install() {
    // Registers the five pages with command_pages_set as a single list.
    command_pages_set({show_variables, show_profiles, show_headers, show_filebuf, show_htmltree});
}
