// The web interface: the proxy's own administration pages, served to requests for a reserved host
// name (INTERFACE_HOST) that no real site uses.
//
// Interface requests pass access rules and authentication like any other request and skip every
// content filter. The dispatcher then checks the matched rule's "interface" permission, reads
// arguments only from requests whose Referer is one of the interface's own pages (so that a foreign
// page cannot make a visitor's browser act here), asks for the rule's interface login when it has
// one, draws the page frame and menu, and calls the handlers of the requested page. A login opens a
// session (loginsession.h) whose random id is the "login" cookie.
#pragma once

#include <string>
#include <string_view>

class CGIMap;
struct CONNECTION_T;
struct HEADER;

// A page handler appends its HTML to `page`.
using InterfacePageFn = void (*)(std::string &page, const CGIMap &args, CONNECTION_T *connection);

// True when the request addresses the interface. An origin-form request whose Host header names
// the interface is turned into a proxy request for it.
bool interface_request(CONNECTION_T *connection);
// The same test without changing the request; false for an absent connection or request.
bool isthis_interface_request(const CONNECTION_T *connection);
// Records the test's answer as CONN_INTERFACE, which the filters read instead of testing again.
// The driver marks the request whenever its host may have changed (parsed, URL commands taken
// off, redirected in place).
void interface_mark(CONNECTION_T *connection);

// Answers the interface request completely (header and body sent, record marked, not written).
void interface_handle_request(CONNECTION_T *connection);

// True when the client may see the pages: the rule has no interface login, or the request carries
// the cookie of a live session of the rule's interface user and credentials, or the login form was
// posted with the right credentials, which opens a new session (both add a Set-Cookie line to
// `response` and set the connection's interface_session). Otherwise appends the login form to
// `page`. Sessions last an hour after the last page viewed and twelve hours at most; editing a
// rule's interface login ends every session of its user.
bool interface_login(CONNECTION_T *connection, const CGIMap &args, HEADER *response, std::string &page);
// True when the request's Referer is a page of the interface (or of the proxy's own host name).
// Without it the dispatcher reads only the view arguments ("section", "matchname", "matchvalue")
// from the query, so that a view can be bookmarked; nothing may act on those alone.
bool interface_check_referer(const CONNECTION_T *connection);

// Draws the process's token key and has the access section end the sessions of a login it
// changes; config() calls it before anything is served.
void interface_init();

// Sends a finished HTML page (200, no-cache) and marks the record.
void interface_send_response(CONNECTION_T *connection, const std::string &page);
// Appends the interface's style sheet.
void interface_stylesheet(CONNECTION_T *connection, std::string &page);

// Adds a page to the interface (a page of that path is replaced): its handler runs for requests
// of the path, after those added before it; the menu shows `label` where the path has its place.
// Called by sections' constructors at start-up, before anything is served; not thread-safe.
void interface_page_add(const char *path, InterfacePageFn handler, const char *label);
// The menu label of the page at `path` (exactly, ignoring case), or null when there is none.
const char *interface_page_label(std::string_view path);

// The pages (statuspages.cpp besides the statistics).
void interface_page_stats(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_connections(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_dnscache(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_headers(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_log(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_cache(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_pool(std::string &page, const CGIMap &args, CONNECTION_T *connection);
// The prefetch queue's place in the menu: no queue is kept, so the page has nothing to show.
void interface_page_prefetch(std::string &page, const CGIMap &args, CONNECTION_T *connection);
// The authentication subsystem's pages (authpages.cpp).
void interface_page_password(std::string &page, const CGIMap &args, CONNECTION_T *connection);
void interface_page_ldap(std::string &page, const CGIMap &args, CONNECTION_T *connection);
// The "/ldapcache" export: one line per user of the directory cache, "login<TAB>DN" and, when the
// user has groups, "<TAB>" and the groups joined by ",". Sent as text, behind the same permission
// and login as every page.
std::string interface_page_sendldap();

// Largest log ring the log page sets: each line is kept as its own string.
constexpr int INTERFACE_LOG_SIZE_MAX = 100000;
// Rows of one page of the cache, log and connections pages, which link to the next page by a
// cursor; the "rows" argument may ask for 1 to INTERFACE_PAGE_ROWS_MAX.
constexpr int INTERFACE_PAGE_ROWS = 100;
constexpr int INTERFACE_PAGE_ROWS_MAX = 1000;
// The "rows" argument read within those bounds (the default otherwise).
int interface_page_rows(const CGIMap &args);
// Every byte but letters, digits and "-._~" as "%XX", for a value in a page's own link (a
// pattern's "+" must come back as "+").
std::string interface_query_encode(std::string_view text);
// Objects the cache page examines for one page of a search at most: a search that matches few
// objects goes on page by page instead of walking the whole table in one view.
constexpr int INTERFACE_CACHE_EXAMINE_MAX = 20000;
