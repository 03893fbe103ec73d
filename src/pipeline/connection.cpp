#include "pipeline/connection.h"

#include "http/header.h"
#include "net/filebuf.h"
#include "net/socket.h"

CONNECTION_T *connection_new() { return new CONNECTION_T; }

void connection_free(CONNECTION_T *c) {
    if (!c)
        return;
    connection_reset_request(c);
    delete c;
}

void connection_reset_request(CONNECTION_T *c) {
    http_header_free(c->request);
    http_header_free(c->response);
    delete c->post_body;
    delete c->server_socket;
    c->request = nullptr;
    c->response = nullptr;
    c->post_body = nullptr;
    c->server_socket = nullptr;
    c->flags = 0;
    c->access_flags = 0;
    c->forward_type = FORWARD_DIRECT;
    c->forward_host.clear();
    c->forward_port = 0;
    c->post_length = 0;
    c->bytes_received = 0;
    c->download_limit = ~std::uint64_t{0};
    c->upload_limit = ~std::uint64_t{0};
    c->profiles = StringList();
    c->ldap_profiles = StringList();
    c->variables.clear();
    c->client_accept_encoding.clear();
}
