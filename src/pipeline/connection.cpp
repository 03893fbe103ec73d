#include "pipeline/connection.h"

#include "cache/cache.h"
#include "http/header.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "runtime/global.h"

#include <strings.h>
#include <utility>

CONNECTION_T *connection_new() { return new CONNECTION_T; }

void connection_free(CONNECTION_T *c) {
    if (!c)
        return;
    // Connections private to this client serve nobody once it is gone.
    bool mine = c->pool_owner != -1 && c->pool_owner == static_cast<int>(c->client_id);
    if (mine)
        c->keepalive_server = 0;
    connection_reset_request(c);
    if (mine && global && global->serverpool)
        global->serverpool->CloseMyTunnel(c->pool_owner);
    stats_release(c->atom);
    delete c;
}

ServerKey connection_pool_key(const CONNECTION_T *c, std::string *identity) {
    const HEADER *r = c->request;
    ServerKey key;
    if (!r || !r->host)
        return key;
    bool via_proxy = c->forward_type == FORWARD_HTTP_PROXY;
    key.protocol = r->protocol ? r->protocol : "";
    if (c->forward_type != FORWARD_DIRECT && !via_proxy) {
        // Through a SOCKS server or a parent's tunnel the connection leads to the origin, but only
        // by that way: the route is part of its scheme.
        static thread_local std::string route;
        route.assign(key.protocol).append(" via ").append(std::to_string(c->forward_type)).append(" ");
        route.append(c->forward_host).append(":").append(std::to_string(c->forward_port));
        key.protocol = route;
    }
    key.host = via_proxy ? std::string_view(c->forward_host) : std::string_view(r->host);
    key.port = via_proxy ? c->forward_port : static_cast<int>(r->port);
    key.user = r->user ? r->user : "";
    key.password = r->password ? r->password : "";
    // Credentials in an ftp:// URL make the request private, but they are the FTP login itself, and
    // the key holds it whole.
    bool ftp_control = !via_proxy && r->protocol && strcasecmp(r->protocol, "ftp") == 0;
    key.owner = ftp_control ? -1 : c->pool_owner;
    identity->clear();
    if (key.owner != -1) {
        // Lengths first: no two pairs of names make the same text.
        identity->append(std::to_string(c->username.size())).append(":").append(c->username);
        identity->append(std::to_string(c->forward_user.size())).append(":").append(c->forward_user);
        key.identity = *identity;
    }
    return key;
}

// The request's end for its cache entry: a failed transfer invalidates the entry, any other use
// closes it (a writer that stored the whole body completes it).
static void cache_release(CONNECTION_T *c) {
    c->cache_view = CacheHitView();
    CACHEMAP *cm = c->cache_entry;
    if (!cm)
        return;
    c->cache_entry = nullptr;
    // A failed transfer drops what was being stored; a copy that was only read stays good.
    if ((c->flags & CONN_TRANSFER_FAILED) && (c->flags & CONN_STORING)) {
        cache_section->invalidate(cm);
        return;
    }
    if (c->flags & CONN_STORING)
        cache_section->flag_unset(cm, CACHE_BUFFERWAIT);
    cache_section->cache_close(cm, c->flags & CONN_STORING);
}

// Whether the request's upstream connection finished its exchange cleanly and may carry another.
static bool server_reusable(const CONNECTION_T *c) {
    return c->server_socket && c->keepalive_server == 1 && !c->server_socket->error &&
           !(c->flags & (CONN_TRANSFER_FAILED | CONN_INTERNAL)) && c->request &&
           c->request->type != HEADER_TYPE_CONNECT && global && global->serverpool;
}

void connection_reset_request(CONNECTION_T *c) {
    cache_release(c);
    // Whether or not this client stays, a clean upstream connection may serve the next request
    // to the same place, this client's or (when shared) anybody's.
    if (server_reusable(c)) {
        static thread_local std::string identity;
        global->serverpool->Add(std::move(c->server_socket), connection_pool_key(c, &identity));
    }
    c->server_socket.reset();
    http_header_free(c->request);
    http_header_free(c->response);
    c->request = nullptr;
    c->response = nullptr;
    c->post_body.reset();
    c->html_stream.reset();
    c->flags = 0;
    c->access_flags = 0;
    c->auth_flags = 0;
    c->username.clear();
    c->interface_user.clear();
    c->interface_password.clear();
    c->interface_session.clear();
    // A bypass asked for by one request's command must not carry over to the next request.
    c->bypass = 0;
    c->url_commands.clear();
    c->forward_type = FORWARD_DIRECT;
    c->forward_host.clear();
    c->forward_port = 0;
    c->forward_user.clear();
    c->forward_password.clear();
    c->forward_domain.clear();
    c->forward_pass_credentials = false;
    c->proxy_authorization.clear();
    c->post_length = 0;
    c->bytes_received = 0;
    c->download_limit = ~std::uint64_t{0};
    c->upload_limit = ~std::uint64_t{0};
    c->profiles = StringList();
    c->ldap_profiles = StringList();
    c->categories = CATEGORIES_UNKNOWN;
    // The next request reads the general section afresh.
    c->general = GeneralChoice();
    c->variables.clear();
    c->lazy_variables = 0;
    c->client_accept_encoding.clear();
    c->client_if_none_match.clear();
    c->client_if_modified_since.clear();
}
