#include "pipeline/connection.h"

#include "pipeline/cachefetch.h"

#include "http/header.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "net/socket.h"

#include <utility>

CONNECTION_T *connection_new() { return new CONNECTION_T; }

void connection_free(CONNECTION_T *c) {
    if (!c)
        return;
    connection_reset_request(c);
    stats_release(c->atom);
    delete c;
}

// The key under which an upstream connection may serve the next request: scheme, host, port.
// Written into the caller's string, whose storage is reused from request to request.
void connection_server_key(const HEADER *request, std::string *key) {
    key->clear();
    if (!request || !request->host)
        return;
    key->append(request->protocol ? request->protocol : "").append("://").append(request->host).append(":");
    key->append(std::to_string(request->port));
}

void connection_reset_request(CONNECTION_T *c) {
    cache_release(c);
    // A server connection that finished its exchange cleanly waits for this client's next request.
    if (c->server_socket && c->keepalive_server == 1 && c->keepalive_client == 1 && !c->server_socket->error &&
        !(c->flags & CONN_TRANSFER_FAILED) && c->request && c->request->type != HEADER_TYPE_CONNECT) {
        // Its buffers stay while the client is served on: giving them back here and taking them
        // again for the next answer cost two large allocations per request. The pool frees them.
        c->kept_server = std::move(c->server_socket);
        connection_server_key(c->request, &c->kept_server_key);
    }
    c->server_socket.reset();
    http_header_free(c->request);
    http_header_free(c->response);
    c->request = nullptr;
    c->response = nullptr;
    c->post_body.reset();
    c->flags = 0;
    c->access_flags = 0;
    c->auth_flags = 0;
    c->username.clear();
    c->interface_user.clear();
    c->interface_password.clear();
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
    // The next request reads the general section afresh.
    c->general = GeneralChoice();
    c->variables.clear();
    c->lazy_variables = 0;
    c->client_accept_encoding.clear();
    c->client_if_none_match.clear();
    c->client_if_modified_since.clear();
}
