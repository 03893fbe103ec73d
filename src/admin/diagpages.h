// The diagnostic pages of URL commands: what the proxy knows about one request (its template
// variables, profiles, limits, headers, body and HTML tree, and what an HTTP parent makes of it).
//
// Each builds a whole HTML document, titled by the request's host and path, and sends it with
// interface_send_response, which marks the access-log record without writing it. Everything taken
// from the request, the response or the configuration is escaped. The request driver calls the
// pages itself; the layers below reach theirs through `command_pages`, which diag_pages_install
// fills at start-up.
#pragma once

#include <string>

class Filebuf;
struct CONNECTION_T;
struct htmlstream_node;

// "variables": the template variables of the request (those only made for pages included), in
// name order, blanks and line ends kept visible.
void show_variables(CONNECTION_T *connection);
// "proxytest": the request header an HTTP parent forwards (proxy_test), or why there is none.
void show_proxytest(CONNECTION_T *connection);
// "profiles" and "mimeprofiles": the request's profiles and directory profiles.
void show_profiles(CONNECTION_T *connection);
// "raw": `body` as text; the buffer is not changed.
void show_filebuf(CONNECTION_T *connection, const Filebuf *body);
// "headers": the client's request header and the server's response header as they arrived.
void show_headers(CONNECTION_T *connection);
// "htmltree": the parse tree in the connection's html_stream (an empty table without one).
void show_htmltree(CONNECTION_T *connection);
// "limits": the request's download and upload limits; an unlimited one reads "4.0 GB", the
// largest limit a configuration can state.
void limits_show(CONNECTION_T *connection);

// Appends one table row per node of the list from `node` on, each followed by its children one
// level deeper (36 pixels of indentation a level): a tag as its name and attributes, a text in
// quotes.
void show_htmltree_node(std::string &page, const htmlstream_node *node, int level);

// Installs the pages the layers below answer (command_pages). Called once by start-up, before
// anything is served.
void diag_pages_install();
