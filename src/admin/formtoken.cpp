/*
 * Makes and checks the form tokens that let interface pages act, and finds the interface's host
 * name in a request path or in a Referer or Origin URL. A key drawn once per process keys an
 * HMAC-SHA-256 whose hex text is the token. The token's material is the login session id or, with
 * no login, the client's address and the address of its statistics set. interface_may_act joins
 * the checks in order: POST only, exact page path, acceptable Origin, then a constant-time
 * comparison of the token.
 */
#include "admin/formtoken.h"

#include "admin/cgi.h"
#include "auth/access.h"
#include "http/header.h"
#include "runtime/assert.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "session/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <strings.h>

namespace {

// sizeof counts the array's closing NUL, so one is taken off to get the name's length.
constexpr std::size_t HOST_LEN = sizeof INTERFACE_HOST - 1;

const HTTP_HEADER *origin_line(const HEADER *h) {
    for (const HTTP_HEADER &line : h->headers)
        if (equals_nocase(line.name, "Origin"))
            return &line;
    return nullptr;
}

} // namespace

const unsigned char *interface_form_key() {
    static unsigned char key[32];
    // The lambda runs once, on the first call, under C++ static-initialisation rules; later calls
    // return the same key.
    static const bool drawn = [] {
        if (RAND_bytes(key, sizeof key) != 1)
            fatal_assertion("src/interface", __LINE__, "form_key");
        return true;
    }();
    (void)drawn;
    return key;
}

std::string interface_form_mac(std::string_view material) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // 32 is the size of the key array; a null return from HMAC stops the process.
    if (!HMAC(EVP_sha256(), interface_form_key(), 32, reinterpret_cast<const unsigned char *>(material.data()),
              material.size(), mac, &length))
        fatal_assertion("src/interface", __LINE__, "form_mac");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    // Two lowercase hex digits per byte, high nibble first: 0xA7 gives "a7", so SHA-256's 32 bytes
    // give 64 characters.
    for (unsigned i = 0; i < length; i++) {
        hex += kHex[mac[i] >> 4];
        hex += kHex[mac[i] & 15];
    }
    return hex;
}

bool interface_origin_path(const char *file, std::string_view *rest) {
    if (!file || file[0] != '/')
        return false;
    std::string_view path(file + 1);
    if (!starts_with_nocase(path, INTERFACE_HOST))
        return false;
    std::string_view after = path.substr(HOST_LEN);
    // The name must end here or be followed by '/' or '?': "/korvane/config" leaves "/config",
    // while "/korvanex" is rejected.
    if (!after.empty() && after[0] != '/' && after[0] != '?')
        return false;
    if (rest)
        *rest = after;
    return true;
}

std::string_view interface_page_path(const HEADER *r) {
    std::string_view page_path = r->file ? r->file : "/";
    std::string_view rest;
    // Proxy-form requests, and origin-form paths that do not name the interface, keep their path
    // unchanged.
    if (r->type == HEADER_TYPE_ORIGIN && interface_origin_path(r->file, &rest))
        page_path = rest;
    return page_path;
}

bool interface_named_by(std::string_view url, bool whole) {
    std::string proxy_host = access_proxy_host();
    for (std::string_view host : {std::string_view(INTERFACE_HOST), std::string_view(proxy_host)}) {
        if (host.empty())
            continue;
        std::string prefix = "http://" + std::string(host);
        if (prefix.size() > 127)
            prefix.resize(127);
        if (!starts_with_nocase(url, prefix))
            continue;
        if (url.size() == prefix.size() ? whole : (url[prefix.size()] == ':' || url[prefix.size()] == '/'))
            return true;
    }
    return false;
}

std::string interface_form_token(const CONNECTION_T *c) {
    // A new login makes old pages' tokens stale.
    if (!c->interface_session.empty())
        return interface_form_mac("session:" + c->interface_session);
    // No login: the client's address and its statistics set (which stands for its access rule).
    char rule[32];
    // Prints the statistics set's address, so clients under different sets get different tokens.
    std::snprintf(rule, sizeof rule, "%p", static_cast<const void *>(c->atom));
    return interface_form_mac("client:" + c->client_ip + " rule:" + rule);
}

void interface_token_field(std::string &page, const CONNECTION_T *c) {
    page += "<input type=\"hidden\" name=\"token\" value=\"";
    page += interface_form_token(c);
    page += "\">\n";
}

bool interface_check_origin(const CONNECTION_T *c) {
    const HTTP_HEADER *origin = c->request ? origin_line(c->request) : nullptr;
    if (!origin || interface_named_by(origin->value, true))
        return true;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request from invalid origin (%.200s)",
           c->client_ip.c_str(), origin->value.c_str());
    return false;
}

bool interface_may_act(const CONNECTION_T *c, const CGIMap &args, const char *path) {
    std::string_view page_path = interface_page_path(c->request);
    // A link (GET) never acts, whatever it carries: a token in a URL could reach a log or a Referer.
    if (!c->request->method || strcasecmp(c->request->method, "POST") != 0) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface action in a link refused (%s)",
               c->client_ip.c_str(), path);
        return false;
    }
    // The query is cut off before the case-insensitive comparison: "/config?x" matches "/config",
    // but "/conf" does not.
    if (!equals_nocase(page_path.substr(0, page_path.find('?')), path) || !interface_check_origin(c))
        return false;
    const std::string &given = args.get("token");
    std::string token = interface_form_token(c);
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // strings and takes the same time for any content.
    if (given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0)
        return true;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface action without a valid token (%s)",
           c->client_ip.c_str(), path);
    return false;
}

void interface_reload_notice(std::string &page) {
    page += "<table class=\"bigdialog\"><tr class=\"dialoghead\"><td align=\"center\">Nothing was changed</td></tr>\n"
            "<tr><td align=\"center\">This form is out of date or was sent from another page. "
            "Reload the page and try again.</td></tr></table>\n";
}
