#include "admin/interface.h"

#include "admin/cgi.h"
#include "admin/charts.h"
#include "admin/dashboard.h"
#include "admin/editor.h"
#include "admin/formtoken.h"
#include "admin/loginsession.h"
#include "admin/metrics.h"
#include "auth/access.h"
#include "auth/passwordhash.h"
#include "http/header.h"
#include "http/transfer.h"
#include "http/url.h"
#include "runtime/log.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "pipeline/answer.h"
#include "pipeline/connection.h"
#include "pipeline/general.h"
#include "pipeline/templates.h"
#include "runtime/assert.h"
#include "runtime/global.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

namespace {

constexpr std::size_t HOST_LEN = sizeof INTERFACE_HOST - 1;
// Largest form body read for arguments when the body was too large to be buffered with the request.
constexpr std::uint64_t FORM_BODY_MAX = 1 << 20;
// How long a login lasts after the last page viewed: the cookie's expiry, renewed with every page,
// and the server's idle limit of the session behind it.
constexpr std::time_t LOGIN_LIFETIME = 3600;
// How long a login lasts however busy: a cookie that leaked keeps its worth for no longer.
constexpr std::time_t LOGIN_ABSOLUTE = 12 * 3600;
// Sessions kept at once; the least recently used makes room. Each costs some 300 bytes, and a
// flood of logins (they need the password) can push out only other sessions, not memory.
constexpr std::size_t LOGIN_SESSIONS_MAX = 1024;

struct InterfacePage {
    const char *path;
    InterfacePageFn handler;
    const char *label;
};

// The pages that exist, in the order handlers run: the interface's own, then those the sections
// add while they are constructed (before anything is served, so read without a lock).
std::vector<InterfacePage> &interface_pages() {
    static std::vector<InterfacePage> pages = {
        {"/connections", interface_page_connections, "Active connections"},
        {"/dnscache", interface_page_dnscache, "DNS cache"},
        {"/headers", interface_page_headers, "Show headers"},
        {"/log", interface_page_log, "View log entries"},
        {"/cache", interface_page_cache, "View cache entries"},
        {"/pool", interface_page_pool, "Connection pool"},
        {"/prefetch", interface_page_prefetch, "Prefetch queue"},
        {"/stats", interface_page_stats, "Statistics"},
        {"/config", interface_page_config, "Configure sections"},
        {"/save", interface_page_save, "Save settings"},
        {"/load", interface_page_load, "Load settings"},
        {"/ldap", interface_page_ldap, "LDAP"},
        {"/password", interface_page_password, "Encrypt password"},
    };
    return pages;
}

// Pages that are text for programs rather than HTML: the path names them exactly.
struct InterfaceExport {
    const char *path;
    std::string (*text)();
};
const InterfaceExport INTERFACE_EXPORTS[] = {
    {"/ldapcache", interface_page_sendldap},
};

LoginSessions &login_sessions() {
    static LoginSessions sessions({LOGIN_SESSIONS_MAX, LOGIN_LIFETIME, LOGIN_ABSOLUTE});
    return sessions;
}

// What a session remembers of the credentials it logged in with: a keyed hash, so that the
// table holds no password and a rule whose login was edited no longer admits its sessions.
std::string credentials_fingerprint(std::string_view user, std::string_view password) {
    std::string material = "credentials:";
    material.append(std::to_string(user.size())).append(":").append(user).append(password);
    return interface_form_mac(material);
}

// Ends every session of an interface user whose rule's login was edited.
void on_interface_login_changed(const std::string &user) {
    std::size_t ended = login_sessions().close_user(user);
    if (ended)
        putlog(LOG_SECURITY, "web interface: login of %s changed, %zu sessions ended", user.c_str(), ended);
}

// HTTP dates are always written in GMT, whatever the local time zone.
enum class TimeFormat { http, cookie };
std::string http_time(std::time_t when, TimeFormat format) {
    struct tm tm {};
    gmtime_r(&when, &tm);
    char text[64];
    std::size_t n = format == TimeFormat::http ? std::strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm)
                                               : std::strftime(text, sizeof text, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

const HTTP_HEADER *find_line(const HEADER *h, std::string_view name) {
    for (const HTTP_HEADER &line : h->headers)
        if (equals_nocase(line.name, name))
            return &line;
    return nullptr;
}

// The value of the cookie `name` in a Cookie header value; false when it is not there.
bool cookie_value(std::string_view header, std::string_view name, std::string *value) {
    while (!header.empty()) {
        std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name)
            continue;
        *value = std::string(pair.substr(eq + 1));
        return true;
    }
    return false;
}

// The cookie path of the interface as the request reached it. Under "/korvane/" on some other
// site's host the browser would send a cookie for "/" to the real site with every request: there it
// covers the interface's own path only.
std::string login_cookie_path(const CONNECTION_T *c) {
    const HEADER *r = c->request;
    if (r->type != HEADER_TYPE_ORIGIN || !interface_origin_path(r->file, nullptr))
        return "path=/";
    // The client's own spelling: the path matched the host name ignoring case, cookie paths do not.
    return "Path=" + std::string(r->file, 1 + HOST_LEN) + "/";
}

// HttpOnly and SameSite keep the token from page scripts and from requests other sites start.
void set_login_cookie(const CONNECTION_T *c, HEADER *response, const std::string &token) {
    std::string value = "login=" + token + "; " + login_cookie_path(c) +
                        "; expires=" + http_time(std::time(nullptr) + LOGIN_LIFETIME, TimeFormat::cookie) +
                        "; HttpOnly; SameSite=Strict";
    response->headers.push_back({true, "Set-Cookie", std::move(value)});
}

void mark_record(CONNECTION_T *c, int status, std::uint64_t size, const char *mime) {
    c->log.set_cachecode(cache_code::TCP_MISS);
    c->log.set_peercode(peer_code::DIRECT);
    c->log.peer = "korvane";
    c->log.status = status;
    c->log.size = size;
    c->log.mime.clear(); // not = mime: g++ 12 warns wrongly (-Wrestrict) when inlined
    c->log.mime.append(mime);
}

// Sends a response header and body to the client; no body for HEAD.
void send_page(CONNECTION_T *c, HEADER *h, const std::string &body) {
    h->flags |= HEADER_LENGTH_KNOWN;
    h->content_length = body.size();
    if (header_send(h, c, nullptr, 0, HEADER_TO_CLIENT, &HEADER_SEND_OWN) != 0 || body.empty() ||
        (c->flags & CONN_HEAD) || !c->client_socket || (c->flags & CONN_DETACHED))
        return;
    c->client_socket->Write(body.data(), static_cast<long>(body.size()));
    c->client_socket->Flush();
}

// Every answer of the interface forbids framing: a page of another site could otherwise show the
// interface under its own and have the administrator click in it.
HEADER *response_new(int status) {
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->version = HEADER_HTTP11;
    h->status = status;
    h->headers.push_back({true, "Content-Security-Policy", "frame-ancestors 'none'"});
    h->headers.push_back({true, "X-Frame-Options", "DENY"});
    return h;
}

// Arguments that only choose what a page shows ("/config?section=network"): taken from the query
// of any request, without the interface's Referer, so that such a view can be bookmarked and
// reloaded. No page may change anything on these alone.
constexpr const char *VIEW_ARGUMENTS[] = {"section", "matchname", "matchvalue"};

void view_arguments_add(CGIMap &args, std::string_view page_path) {
    std::size_t q = page_path.find('?');
    if (q == std::string_view::npos)
        return;
    CGIMap query(page_path.substr(q + 1));
    for (const char *name : VIEW_ARGUMENTS)
        if (query.has(name) && !args.has(name))
            args.set(name, query.get(name));
}

// Whether an origin-form request for "/korvane/..." came under the interface's own name or the
// proxy's (a Host with or without its port, or none): under any other host the pages would share
// that site's origin, and its scripts could read them.
bool origin_host_is_own(const HEADER *r) {
    if (!r->host_header || !*r->host_header)
        return true;
    std::string_view host(r->host_header);
    if (!host.empty() && host[0] != '[')
        host = host.substr(0, host.find(':'));
    std::string proxy_host = access_proxy_host();
    return equals_nocase(host, INTERFACE_HOST) || (!proxy_host.empty() && equals_nocase(host, proxy_host));
}

// The argument text of the request: the form body of a POST, else the query of the page path.
std::string argument_text(CONNECTION_T *c, std::string_view page_path) {
    const HEADER *r = c->request;
    if (r->method && strcasecmp(r->method, "POST") == 0) {
        if ((c->flags & CONN_STREAM_BODY) && c->client_socket && c->post_body && c->post_body->len() == 0) {
            // Too large to be buffered with the request: read it now, within reason.
            TransferResult read = body_read(c->client_socket, c->post_body.get(),
                                            r->chunked ? -1 : static_cast<std::int64_t>(r->content_length), r->chunked,
                                            c->timeout, FORM_BODY_MAX);
            c->flags &= ~CONN_STREAM_BODY;
            if (!read.complete) {
                c->keepalive_client = 0;
                return {};
            }
            c->flags |= CONN_BODY_READ;
        }
        return c->post_body ? std::string(c->post_body->data(), c->post_body->len()) : std::string();
    }
    std::size_t q = page_path.find('?');
    return q == std::string_view::npos ? std::string() : std::string(page_path.substr(q + 1));
}

} // namespace

void interface_page_add(const char *path, InterfacePageFn handler, const char *label) {
    for (InterfacePage &p : interface_pages())
        if (std::strcmp(p.path, path) == 0) {
            p.handler = handler;
            p.label = label;
            return;
        }
    interface_pages().push_back({path, handler, label});
}

const char *interface_page_label(std::string_view path) {
    for (const InterfacePage &p : interface_pages())
        if (equals_nocase(p.path, path))
            return p.label;
    return nullptr;
}

// ---- recognising interface requests ----------------------------------------------------------------

bool isthis_interface_request(const CONNECTION_T *c) {
    if (!c || !c->request)
        return false;
    const HEADER *r = c->request;
    if (r->type != HEADER_TYPE_ORIGIN)
        return r->host && equals_nocase(r->host, INTERFACE_HOST);
    if (interface_origin_path(r->file, nullptr))
        return true;
    return r->host_header && equals_nocase(r->host_header, INTERFACE_HOST);
}

void interface_mark(CONNECTION_T *c) {
    if (isthis_interface_request(c))
        c->flags |= CONN_INTERFACE;
    else
        c->flags &= ~CONN_INTERFACE;
}

bool interface_request(CONNECTION_T *c) {
    if (!(c->flags & CONN_INTERFACE))
        return false;
    HEADER *r = c->request;
    if (r->type == HEADER_TYPE_ORIGIN && !interface_origin_path(r->file, nullptr)) {
        // Addressed by its Host header: from now on it is a proxy request for the interface.
        xfree(r->host);
        r->host = xstrdup(INTERFACE_HOST);
        r->port = 80;
        header_complete(r);
        r->type = HEADER_TYPE_PROXY;
    }
    return true;
}

// ---- login -------------------------------------------------------------------------------------------

namespace {

// Whether the request's "login" cookie names a live session of the rule's interface login; when it
// does, the session becomes the request's (its idle time starts again).
bool session_resume(CONNECTION_T *c) {
    std::string cookie;
    const HTTP_HEADER *line = find_line(c->request, "Cookie");
    if (!line || !cookie_value(line->value, "login", &cookie) ||
        !login_sessions().use(cookie, c->interface_user,
                              credentials_fingerprint(c->interface_user, c->interface_password), std::time(nullptr)))
        return false;
    c->interface_session = cookie;
    return true;
}

// Whether the client may see what the interface shows about other clients: it has the permission
// and, when its rule has an interface login, a live session of it.
bool interface_admin(CONNECTION_T *c) {
    if (!(c->access_flags & ACCESS_INTERFACE))
        return false;
    return c->interface_user.empty() || c->interface_password.empty() || session_resume(c);
}

// Whether the login form named the rule's interface login. The password is stored hashed (or in
// clear by an older installation); a client that failed too often is refused unchecked for a while,
// like a proxy login, since each check costs a hash. An empty form (the first visit) is no failure.
bool interface_credentials_match(const CONNECTION_T *c, const std::string &user, const std::string &password) {
    if (user.empty() && password.empty())
        return false;
    const std::string address = access_log_client(c);
    if (login_backoff().blocked(address, std::time(nullptr)))
        return false;
    // Both checked whatever the name: a wrong name takes as long as a wrong password.
    bool name = user.size() == c->interface_user.size() &&
                CRYPTO_memcmp(user.data(), c->interface_user.data(), user.size()) == 0;
    bool secret = password_check(c->interface_password, password);
    if (name && secret) {
        login_backoff().succeeded(address);
        return true;
    }
    login_backoff().failed(address, std::time(nullptr));
    return false;
}

// A login form sent back with credentials that do not match: logged for whoever watches for
// password guessing (never what was typed), and said on the form drawn again. A first visit, which
// sends no form, is neither.
bool login_attempt_failed(const CONNECTION_T *c, const CGIMap &args) {
    if (!args.has("username") && !args.has("password"))
        return false;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] web interface login failed: wrong user name or password",
           c->client_ip.c_str());
    return true;
}

} // namespace

bool interface_login(CONNECTION_T *c, const CGIMap &args, HEADER *response, std::string &page) {
    c->interface_session.clear();
    if (c->interface_user.empty() || c->interface_password.empty())
        return true;
    if (session_resume(c)) {
        set_login_cookie(c, response, c->interface_session);
        return true;
    }
    const std::string fingerprint = credentials_fingerprint(c->interface_user, c->interface_password);
    const std::time_t now = std::time(nullptr);
    const std::string &user = args.get("username"), &password = args.get("password");
    if (interface_credentials_match(c, user, password)) {
        // A new session for every login: an id the client brought is never taken over.
        c->interface_session = login_sessions().open(c->interface_user, fingerprint, now);
        set_login_cookie(c, response, c->interface_session);
        return true;
    }
    page += "<table class=\"bigdialog\">\n<form action=\"";
    html_append(page, c->request->file ? c->request->file : "/");
    page += "\" method=\"POST\">\n"
            "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface login</td></tr>\n";
    if (login_attempt_failed(c, args))
        page += "<tr><td colspan=\"2\" align=\"center\">Wrong user name or password.</td></tr>\n";
    page += "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
            "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n"
            "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Log in\"></td></tr>\n"
            "</form>\n"
            "</table>\n";
    return false;
}

bool interface_check_referer(const CONNECTION_T *c) {
    const char *referer = c->request ? c->request->referer : nullptr;
    if (!referer) {
        // An address typed into the browser: no one else's page is involved, so nothing to warn of,
        // but its arguments (which could change something) are still ignored.
        putlog(LOG_DEBUG, "[IP: %s] web interface request without referer", c->client_ip.c_str());
        return false;
    }
    if (interface_named_by(referer, false))
        return true;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request from invalid referer (%s)",
           c->client_ip.c_str(), referer);
    return false;
}

// ---- forged requests ---------------------------------------------------------------------------------


void interface_init() {
    interface_form_key();
    access_interface_login_hook_set(on_interface_login_changed);
}

// ---- dispatching -------------------------------------------------------------------------------------

void interface_handle_request(CONNECTION_T *c) {
    HEADER *r = c->request;
    std::string_view page_path = interface_page_path(r);

    // The style sheet, scripts and images of the pages: for everybody.
    if (starts_with_nocase(page_path, "/template")) {
        std::string name(page_path.size() > 10 ? page_path.substr(10) : std::string_view());
        // Probed first: a name no page has is a missing file, not a refusal.
        if (!template_section || template_section->send(name.c_str(), c, 200) == 0)
            answer_page(c, "nofile", 404, "No such page.");
        return;
    }
    // For a scraper, which brings neither a Referer nor a login: admitted on its own terms.
    if (equals_nocase(page_path.substr(0, page_path.find('?')), "/metrics")) {
        interface_metrics(c);
        return;
    }
    bool userstats = equals_nocase(page_path, "/userstats");
    if (!userstats && !(c->access_flags & ACCESS_INTERFACE)) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] web interface not permitted", c->client_ip.c_str());
        answer_block(c, {"noaccess", "Access denied.", nullptr, nullptr, nullptr, nullptr});
        return;
    }
    // Under another site's host: to the interface's own name, out of that site's reach.
    if (r->type == HEADER_TYPE_ORIGIN && !origin_host_is_own(r)) {
        HEADER *h = response_new(302);
        std::string location = "http://" + std::string(INTERFACE_HOST);
        if (page_path.empty() || page_path[0] != '/')
            location += '/';
        location += page_path;
        h->headers.push_back({true, "Location", std::move(location)});
        send_page(c, h, {});
        http_header_free(h);
        mark_record(c, 302, 0, "-");
        return;
    }
    // "/korvane" alone: relative links of the pages need the trailing "/".
    if (r->type == HEADER_TYPE_ORIGIN && (page_path.empty() || page_path[0] != '/')) {
        HEADER *h = response_new(302);
        h->headers.push_back({true, "Location", std::string(INTERFACE_HOST) + "/"});
        send_page(c, h, {});
        http_header_free(h);
        mark_record(c, 302, 0, "-");
        return;
    }

    HEADER *h = response_new(200);
    h->headers.push_back({true, "Date", http_time(std::time(nullptr), TimeFormat::http)});
    h->headers.push_back({true, "Content-Type", "text/html"});
    h->headers.push_back({true, "Cache-Control", "no-cache"});

    // A foreign Origin is a page of another site posting here: no arguments, as for its Referer.
    CGIMap args;
    if (interface_check_referer(c) && interface_check_origin(c))
        args.parse(argument_text(c, page_path));
    view_arguments_add(args, page_path);

    // Exports are text, not pages: sent once the login is known, else the login form is shown.
    for (const InterfaceExport &e : INTERFACE_EXPORTS) {
        std::string login_form;
        if (!equals_nocase(page_path.substr(0, page_path.find('?')), e.path) ||
            !interface_login(c, args, h, login_form))
            continue;
        std::string text = e.text();
        for (HTTP_HEADER &line : h->headers)
            if (line.name == "Content-Type")
                line.value = "text/plain";
        send_page(c, h, text);
        http_header_free(h);
        mark_record(c, 200, c->flags & CONN_HEAD ? 0 : text.size(), "text/plain");
        return;
    }

    std::string page;
    page.reserve(16384);
    page += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    interface_stylesheet(c, page);
    page += page_text("tooltip");
    page += "<title>Korvane ";
    page += kv::VERSION;
    page += " web interface for ";
    html_append(page, access_proxy_host());
    page += "</title></head>\n<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n";
    page += page_text("interfacehead");
    // Fixed layout: a wide page scrolls inside its own box (pagebody), the frame stays the screen's width.
    page += "<table class=\"frame\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n"
            "<tr><td align=\"center\">\n";

    if (userstats) {
        // Every client sees its own figures; the rule's name the sites its other clients visited.
        Stats *shown = c->atom;
        if (shown && shown->parent() && interface_admin(c))
            shown = shown->parent();
        if (shown)
            shown->Display(page);
    } else if (interface_login(c, args, h, page)) {
        std::string_view part = page_path.substr(0, page_path.find('?'));
        page += "</td></tr>\n<tr><td>\n";
        interface_menu_append(page, part, interface_page_label);
        // A page wider than a phone scrolls inside this box, never the page with its menu.
        page += "</td></tr>\n<tr><td>\n<div class=\"pagebody\">\n";
        std::size_t notice_at = page.size();
        // "/" would begin every path: it is the dashboard, and every other path reaches each page
        // it begins.
        if (part == "/")
            interface_page_dashboard(page, interface_page_label);
        else
            for (const InterfacePage &p : interface_pages())
                if (starts_with_nocase(p.path, part))
                    p.handler(page, args, c);
        // Drawn after the handlers, which may have just edited or saved, and shown above them.
        std::string notice;
        editor_unsaved_notice(notice, c);
        page.insert(notice_at, notice);
        page += "</div>\n";
    }
    page += "</td></tr></table></body></html>\n";
    send_page(c, h, page);
    http_header_free(h);
    mark_record(c, 200, c->flags & CONN_HEAD ? 0 : page.size(), "text/html");
}

void interface_send_response(CONNECTION_T *c, const std::string &page) {
    HEADER *h = response_new(200);
    h->headers.push_back({true, "Content-Type", "text/html"});
    h->headers.push_back({true, "Cache-Control", "no-cache"});
    send_page(c, h, page);
    http_header_free(h);
    mark_record(c, 200, c->flags & CONN_HEAD ? 0 : page.size(), "text/html");
}

void interface_stylesheet(CONNECTION_T *, std::string &page) {
    page += page_text("interface.css");
}

// ---- pages -------------------------------------------------------------------------------------------

void interface_page_stats(std::string &page, const CGIMap &, CONNECTION_T *) {
    std::time_t now = std::time(nullptr);
    charts_append(page, performance_history(now), now);
    if (global && global->globalstats)
        global->globalstats->Display(page);
}
