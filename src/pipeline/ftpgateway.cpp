#include "pipeline/ftpgateway.h"

#include "cache/freshness.h"
#include "http/ftp.h"
#include "http/header.h"
#include "http/transfer.h"
#include "http/url.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "net/sockopt.h"
#include "pipeline/answer.h"
#include "pipeline/buffering.h"
#include "pipeline/cachefetch.h"
#include "pipeline/connection.h"
#include "pipeline/dirlist.h"
#include "pipeline/ftpsettings.h"
#include "pipeline/general.h"
#include "pipeline/respond.h"
#include "pipeline/templates.h"
#include "pipeline/upstream.h"
#include "pipeline/urlcommand.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/misc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// A listing is read whole before it is parsed: bounded by the download buffer, or this.
constexpr std::uint64_t LISTING_MAX = 16u << 20;

const std::string EMPTY;

std::string form_decode(std::string_view text) {
    std::size_t n = 0;
    char *decoded = url_decode(text.data(), static_cast<unsigned>(text.size()), &n);
    std::string out(decoded, n);
    xfree(decoded);
    return out;
}

// ---- the control connection ------------------------------------------------------------------------

struct Exchange {
    CONNECTION_T *c;
    FtpTarget target;
    int timeout;
    bool passive;
    Socket *control() const { return c->server_socket.get(); }
};

// Answers with a page and writes both records; the control connection is no longer trusted.
int fail(CONNECTION_T *c, const char *page, int status, const char *text) {
    c->keepalive_server = 0;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    // The record shows the status and size of the page that went out.
    c->log.status = 0;
    c->log.size = 0;
    if (!(c->flags & CONN_DETACHED))
        answer_page(c, page, status, text);
    c->keepalive_client = 0;
    if (c->log.status == 0)
        c->log.status = status;
    c->log.WriteBoth();
    return 0;
}

// Refuses a request the gateway will not turn into FTP commands, before any reaches the server:
// a block like the driver's security refusals, and the client connection ends. Writes both records.
int refuse(CONNECTION_T *c, int status, const char *text, const char *reason) {
    answer_block(c, {"badrequest", text, nullptr, nullptr, "security-restrictions", reason, status, true});
    c->log.WriteBoth();
    return 0;
}

int no_connection(Exchange &x) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", x.c->client_ip.c_str(),
           x.c->request->method, x.c->request->url);
    return fail(x.c, "noconnect", 503, "The FTP server did not answer.");
}

int bad_response(Exchange &x, const char *what) {
    putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] Bad response from FTP server for %s %s (%s)",
           x.c->client_ip.c_str(), x.c->request->method, x.c->request->url, what);
    return fail(x.c, "badresponse", 502, "The FTP server's answer was not understood.");
}

enum class Login { ok, refused, bad_password, failed };

// The final line of a reply's text (the line its code came from), without its line feed.
std::string last_line(const std::string &text) {
    std::string_view lines(text);
    if (!lines.empty() && lines.back() == '\n')
        lines.remove_suffix(1);
    std::size_t start = lines.rfind('\n');
    return std::string(start == std::string_view::npos ? lines : lines.substr(start + 1));
}

// USER and PASS on a control connection that has just greeted us.
Login login_once(Exchange &x) {
    Socket *ctl = x.control();
    if (!(x.c->flags & CONN_REUSED_SERVER) && ftp_code_wait(ctl, 220, 0, x.timeout) != 220)
        return Login::failed;
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending username: %s", x.target.user.c_str());
    if (!ftp_command(ctl, "USER", x.target.user))
        return Login::failed;
    FtpReply reply;
    int code = ftp_code_wait(ctl, 331, 230, x.timeout, &reply);
    if (code == 230)
        return Login::ok;
    if (code == 530)
        return Login::refused;
    if (code != 331)
        return Login::failed;
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending password: %s", "*");
    if (!ftp_command(ctl, "PASS", x.target.password))
        return Login::failed;
    code = ftp_code_wait(ctl, 230, 202, x.timeout, &reply);
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: response: %s", last_line(reply.text).c_str());
    if (code == 230 || code == 202)
        return Login::ok;
    if (code == 530)
        return Login::bad_password;
    return code >= 400 && code < 600 ? Login::refused : Login::failed;
}

// Logs in (unless the pooled connection is logged in already) and sets binary mode. A pooled
// connection that does not answer is replaced once by a fresh one. 1 when ready; else the client
// has been answered.
int login(Exchange &x) {
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!x.control())
            return no_connection(x);
        x.control()->Set_timeout(x.timeout);
        bool pooled = x.c->flags & CONN_REUSED_SERVER;
        Login result = pooled ? Login::ok : login_once(x);
        if (result == Login::refused || result == Login::bad_password) {
            putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] authentication failed for user: %s%s",
                   x.c->client_ip.c_str(), x.target.user.c_str(),
                   result == Login::bad_password ? ", reason: invalid password" : "");
            return fail(x.c, "badauth", 530, "The FTP server refused the login.");
        }
        if (result == Login::ok && ftp_command(x.control(), "TYPE", "I") &&
            ftp_code_wait(x.control(), 200, 0, x.timeout) == 200)
            return 1;
        if (!pooled)
            return no_connection(x);
        x.c->server_socket.reset();
        if (protocol_reconnect(x.c) < 0)
            return no_connection(x);
    }
    return no_connection(x);
}

// The reply after a data transfer: 226 (or 250) says the server sent the whole of it and keeps the
// control connection in step. Anything else - a 426, another code, no reply in time - is a
// transfer the server did not complete. True when confirmed.
bool transfer_end(Exchange &x) {
    int code = ftp_code_wait(x.control(), 226, 250, x.timeout);
    if (code == 226 || code == 250)
        return true;
    x.c->keepalive_server = 0;
    return false;
}

// The whole data of a LIST of the current directory into `out`. False when it could not be read.
bool list_read(Exchange &x, Filebuf *out, bool *cut) {
    FtpDataSetup setup{x.passive, x.timeout, {}};
    FtpReply reply;
    SocketPtr data = ftp_transfer_setup(x.control(), "LIST", &setup, &reply);
    if (!data) {
        if (reply.code == -1)
            x.c->keepalive_server = 0;
        return false;
    }
    std::uint64_t limit = general_section->maxdbuffer_get(x.c);
    if (limit == 0 || limit > LISTING_MAX)
        limit = LISTING_MAX;
    TransferResult read = body_read(data.get(), out, -1, false, x.timeout, limit);
    data.reset();
    *cut = read.too_large;
    if (!read.complete && !read.too_large) {
        x.c->keepalive_server = 0;
        return false;
    }
    transfer_end(x);
    return true;
}

// ---- directories --------------------------------------------------------------------------------

// The request's URL without its query, as a Referer to the listing page shows it.
bool referer_is_listing(const CONNECTION_T *c, const std::string &path) {
    const HEADER *r = c->request;
    if (!r->referer)
        return false;
    URL *ref = url_parse(r->referer);
    bool same = false;
    if (ref && ref->protocol && strcasecmp(ref->protocol, "ftp") == 0 && ref->host && r->host &&
        strcasecmp(ref->host, r->host) == 0 && static_cast<unsigned>(ref->port) == r->port) {
        std::string file = ref->file ? ref->file : "/";
        file = url_path_decode(file.substr(0, file.find('?')));
        same = file == path;
    }
    url_free(ref);
    return same;
}

// The form's management command, when the listing page itself sent it. Each reply is read and
// kept for the page.
void manage(Exchange &x, std::string *replies) {
    const std::string &action = x.target.arg("action");
    const std::string &argument = x.target.arg("argument");
    const std::string &filename = x.target.arg("filename");
    if (action.empty() || action == "rematch")
        return;
    if (!referer_is_listing(x.c, x.target.path)) {
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: [IP:%s] %s ignored: not sent from its listing page",
               x.c->client_ip.c_str(), action.c_str());
        return;
    }
    std::vector<std::pair<std::string, std::string>> commands;
    if (action == "mkdir" && !argument.empty())
        commands = {{"MKD", argument}};
    else if (action == "raw" && !argument.empty())
        commands = {{argument, ""}};
    else if (action == "delete" && !filename.empty())
        commands = {{"DELE", filename}};
    else if (action == "rmdir" && !filename.empty())
        commands = {{"RMD", filename}};
    else if (action == "rename" && !filename.empty() && !argument.empty())
        commands = {{"RNFR", filename}, {"RNTO", argument}};
    for (const auto &[verb, arg] : commands) {
        putlog(LOG_REQUEST, "ftp: [IP:%s] %s %s", x.c->client_ip.c_str(), verb.c_str(), arg.c_str());
        FtpReply reply;
        if (!ftp_command(x.control(), verb, arg) || ftp_reply_read(x.control(), x.timeout, &reply) < 0) {
            x.c->keepalive_server = 0;
            replies->append("(no reply)\n");
            return;
        }
        // A raw command may open a transfer nobody reads, or change what the session is (another
        // USER, a REST offset, a pending RNFR): a pooled connection serves anybody with the same
        // login, who must not inherit that. It is not pooled after one.
        if (action == "raw")
            x.c->keepalive_server = 0;
        replies->append(reply.text);
        if (reply.code >= 400)
            return; // RNTO after a refused RNFR would only be refused too
    }
}

int sort_field_of(const std::string &name) {
    if (name == "name")
        return DIRLIST_SORT_NAME;
    if (name == "size")
        return DIRLIST_SORT_SIZE;
    if (name == "date")
        return DIRLIST_SORT_DATE;
    return -1;
}

void send_raw_listing(Exchange &x, const Filebuf &listing) {
    if (command_pages.raw) {
        command_pages.raw(x.c, &listing);
        x.c->log.WriteBoth();
        return;
    }
    std::string html = "<html><head><title>Raw contents of ";
    html_append(html, std::string(x.c->request->host) + x.target.path);
    html += "</title></head><body><pre>\n";
    html_append(html, std::string_view(listing.data() ? listing.data() : "", listing.len()));
    html += "</pre>\n</body></html>\n";
    answer_html(x.c, 200, html);
    x.c->log.status = 200;
    x.c->log.size = html.size();
    x.c->log.mime = "text/html";
    x.c->log.WriteBoth();
}

int directory(Exchange &x) {
    CONNECTION_T *c = x.c;
    std::string replies;
    manage(x, &replies);
    Filebuf listing;
    bool cut = false;
    if (!list_read(x, &listing, &cut)) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", c->client_ip.c_str(),
               c->request->method, c->request->url);
        return fail(c, "noconnect", 503, "The FTP server did not send the listing.");
    }
    if (url_command_find(c->url_commands, "raw")) {
        send_raw_listing(x, listing);
        return 1;
    }
    std::vector<DirEntry> entries =
        dir_list_parse(std::string_view(listing.data() ? listing.data() : "", listing.len()), std::time(nullptr));
    if (x.target.arg("action") == "rematch" && !x.target.arg("argument").empty())
        dir_list_filter(entries, x.target.arg("argument"));
    const std::string &order = x.target.arg("order");
    int field = sort_field_of(x.target.arg("field"));
    if ((order == "ascending" || order == "descending") && field >= 0)
        dir_list_sort(entries, order == "descending", field);
    else
        dir_list_sort(entries, ftp_section->sortorder_get() == FtpSection::SORT_DESCENDING,
                      ftp_section->sortfield_get());
    DirPage page;
    page.host = c->request->host;
    page.port = static_cast<int>(c->request->port);
    page.path = x.target.path;
    page.replies = replies;
    page.cut = cut;
    page.stylesheet = page_text("interface.css");
    std::string html = dir_list_page(page, entries);
    answer_html(c, 200, html);
    c->log.status = 200;
    c->log.size = c->flags & CONN_HEAD ? 0 : html.size();
    c->log.mime = "text/html";
    c->log.WriteBoth();
    return 1;
}

// ---- files --------------------------------------------------------------------------------------

const char *mime_of(std::string_view name) {
    static const struct {
        const char *ext, *mime;
    } TYPES[] = {{".txt", "text/plain"},        {".html", "text/html"},      {".htm", "text/html"},
                 {".css", "text/css"},          {".gif", "image/gif"},       {".png", "image/png"},
                 {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".pdf", "application/pdf"},
                 {".zip", "application/zip"},   {".gz", "application/gzip"}, {".tar", "application/x-tar"},
                 {".xml", "text/xml"},          {".json", "application/json"}};
    for (const auto &t : TYPES) {
        std::size_t n = std::strlen(t.ext);
        if (name.size() > n && strncasecmp(name.data() + name.size() - n, t.ext, n) == 0)
            return t.mime;
    }
    return "application/octet-stream";
}

// The response header of a file: its length from SIZE (`length`, null when the server gave none),
// its date from the listing when it named the file. The listing's size column is not used: it is
// what the directory showed, and a file may have grown since or be listed in another unit.
HEADER *file_response(const std::string &name, const DirEntry *entry, const std::uint64_t *length) {
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->version = HEADER_HTTP11;
    h->status = 200;
    h->content_type = xstrdup(mime_of(name));
    h->mime_type = xstrdup(h->content_type);
    h->keep_alive = length ? 1 : 0;
    if (length) {
        h->content_length = *length;
        h->flags |= HEADER_LENGTH_KNOWN;
    }
    if (entry) {
        char date[64] = "";
        struct tm tm{};
        gmtime_r(&entry->when, &tm);
        std::strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
        h->last_modified = xstrdup(date);
    }
    // What the cache stores of the header: the lines a later hit needs, nothing of this client's.
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(h->content_type) + "\r\n";
    if (length)
        raw += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (entry)
        raw += "Last-Modified: " + std::string(h->last_modified) + "\r\n";
    h->raw = xstrdup((raw + "\r\n").c_str());
    return h;
}

// The file's exact length by SIZE, counted in the transfer type (binary here). 1 with `*length`,
// 0 when the server gives none (no SIZE command, not a plain file), -1 when the control
// connection is in doubt.
int size_ask(Exchange &x, const std::string &name, std::uint64_t *length) {
    if (!ftp_command(x.control(), "SIZE", name))
        return -1;
    FtpReply reply;
    int code = ftp_code_wait(x.control(), 213, 0, x.timeout, &reply);
    if (code == -1)
        return -1;
    return code == 213 && ftp_size_parse(reply.text, length) ? 1 : 0;
}

// A held copy being revalidated: the listing's date is the validator. True when the copy stands
// and has been served; otherwise it is dropped and the file fetched.
bool stored_copy_served(Exchange &x) {
    CONNECTION_T *c = x.c;
    if (!c->cache_entry || !(c->flags & CONN_REVALIDATE))
        return false;
    HEADER *fetched = c->response;
    std::time_t listed = 0, stored = 0;
    bool same = fetched->last_modified && c->request->if_modified_since &&
                http_date_parse(fetched->last_modified, &listed) &&
                http_date_parse(c->request->if_modified_since, &stored) && listed == stored;
    HEADER *verdict = header_new();
    verdict->type = HEADER_TYPE_RESPONSE;
    verdict->status = same ? 304 : 200;
    c->response = verdict;
    bool kept = cache_revalidated(c);
    http_header_free(verdict);
    c->response = fetched;
    if (!kept) {
        putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", c->client_ip.c_str(), c->request->url);
        return false;
    }
    putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", c->client_ip.c_str(), c->request->url);
    http_header_free(c->response);
    c->response = nullptr;
    cache_serve(c);
    return true;
}

// Only what everybody may fetch is stored: the anonymous login's files, whose length the server
// told (a relay that ends elsewhere is then a failure) and whose date the listing showed (the
// validator of the copy).
bool may_store(const Exchange &x) {
    const HEADER *h = x.c->response;
    return strcasecmp(x.target.user.c_str(), "anonymous") == 0 && (h->flags & HEADER_LENGTH_KNOWN) &&
           h->last_modified;
}

int not_found(Exchange &x) {
    putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] file not found %s %s", x.c->client_ip.c_str(),
           x.c->request->method, x.c->request->url);
    return fail(x.c, "nofile", 404, "The FTP server has no such file.");
}

// How a file's body is delimited for the client: by the length SIZE gave, else by chunks, or by
// the close for an HTTP/1.0 client, which reads no chunks. Each lets the client tell a whole file
// from a cut one.
enum class Framing { sized, chunked, close };

Framing framing_of(const CONNECTION_T *c) {
    if (c->response->flags & HEADER_LENGTH_KNOWN)
        return Framing::sized;
    return c->request->version == HEADER_HTTP11 ? Framing::chunked : Framing::close;
}

// True when the data connection ends here: closed, with no byte more than the length announced.
bool data_ends(Socket *data, int timeout) {
    char extra;
    return data->Read(&extra, 1, timeout) == 0;
}

// Relays the data connection to the client in chunked coding, one chunk per read, without the
// last chunk: that one says the file is whole, which only the server's final reply can tell.
TransferResult chunks_relay(Socket *from, Socket *to, int timeout) {
    constexpr std::size_t HEAD = 20; // room for any "%lx\r\n" before the data
    TransferResult r;
    std::size_t block;
    char *buf = transfer_buffer(&block);
    for (;;) {
        long n = from->Read(buf + HEAD, static_cast<long>(block - HEAD - 2), from->Pending() ? -1 : timeout);
        if (n <= 0) {
            r.complete = n == 0;
            return r;
        }
        r.moved += static_cast<std::uint64_t>(n);
        if (!to || to->error) {
            r.dest_failed = true;
            return r;
        }
        char head[HEAD];
        int len = std::snprintf(head, sizeof head, "%lx\r\n", n);
        std::memcpy(buf + HEAD - len, head, static_cast<std::size_t>(len));
        std::memcpy(buf + HEAD + n, "\r\n", 2);
        if (to->Write(buf + HEAD - len, len + n + 2) == -1 && errno != EAGAIN)
            to->error = true;
        else if (to->out_length() > block)
            to->Flush(); // a slow reader holds back the server, not our memory
        if (to->error) {
            r.dest_failed = true;
            return r;
        }
    }
}

// The client was promised the server's file and cannot have it: its connection is reset rather
// than ended, so that no client takes what it got for the whole file; the copy being stored is
// dropped (CONN_TRANSFER_FAILED) and the record says 502 with the bytes that went out.
void transfer_failed(CONNECTION_T *c, Socket *client, std::uint64_t sent, bool client_stopped) {
    if (client_stopped)
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] client stopped reading: %llu body bytes received",
               c->client_ip.c_str(), static_cast<unsigned long long>(sent));
    else
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] ftp transfer failed after %llu bytes", c->client_ip.c_str(),
               static_cast<unsigned long long>(sent));
    c->flags |= CONN_TRANSFER_FAILED;
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    if (client)
        net_linger_off(client->fd);
    log_response(c, 502, sent);
}

// Sends the header, then `start` (bytes already read, may be null) and the rest of the data
// connection as it comes, delimited as framing_of says. What tells the client the file is whole -
// the last byte of a sized body, the last chunk, a clean close - goes out only once the data
// connection ended where it should and the server confirmed the transfer.
void file_stream(Exchange &x, SocketPtr data, const Filebuf *start, BodyTap *tap) {
    CONNECTION_T *c = x.c;
    HEADER *h = c->response;
    Framing framing = framing_of(c);
    h->chunked = framing == Framing::chunked;
    if (framing != Framing::sized) {
        h->keep_alive = 0;
        c->keepalive_client = 0;
    }
    Socket *client = (c->flags & CONN_DETACHED) ? nullptr : c->client_socket;
    if (header_send(h, c, data.get(), 0, HEADER_TO_CLIENT) != 0) {
        c->keepalive_server = 0;
        log_response(c, 200, 0);
        return;
    }
    std::uint64_t sent = 0;
    if (start && start->len() > 0) {
        sent = start->len();
        if (client && framing == Framing::chunked) {
            char head[24];
            int len = std::snprintf(head, sizeof head, "%zx\r\n", start->len());
            client->Write(head, len);
        }
        if (client)
            client->WriteFilebuf(start);
        if (client && framing == Framing::chunked)
            client->Write("\r\n", 2);
    }
    TransferResult moved;
    bool whole = false;
    char last = 0;
    if (framing == Framing::sized) {
        // Everything but the last byte now; that one waits for the end to be confirmed.
        std::int64_t size = static_cast<std::int64_t>(h->content_length);
        moved = body_relay(data.get(), client, size > 0 ? size - 1 : 0, x.timeout, tap);
        whole = moved.complete;
        if (whole && size > 0) {
            whole = data->Read(&last, 1, x.timeout) == 1;
            if (whole) {
                moved.moved++;
                if (tap)
                    tap->take(&last, 1);
            }
        }
        whole = whole && data_ends(data.get(), x.timeout);
    } else if (framing == Framing::chunked) {
        moved = chunks_relay(data.get(), client, x.timeout);
        whole = moved.complete;
    } else {
        moved = body_relay(data.get(), client, -1, x.timeout);
        whole = moved.complete;
    }
    data.reset();
    sent += moved.moved;
    c->bytes_received = sent;
    if (!whole || !transfer_end(x)) {
        transfer_failed(c, client, sent, moved.dest_failed);
        return;
    }
    if (client) {
        if (framing == Framing::sized && h->content_length > 0)
            client->Write(&last, 1);
        else if (framing == Framing::chunked)
            client->Write("0\r\n\r\n", 5);
        client->Flush();
    }
    log_response(c, 200, sent);
}

// Streams the data connection to the client, or holds it for the body filters.
void file_send(Exchange &x, SocketPtr data) {
    CONNECTION_T *c = x.c;
    HEADER *h = c->response;
    bool known = h->flags & HEADER_LENGTH_KNOWN;
    if (c->download_limit != ~std::uint64_t{0})
        data->CallBackAdd(protocol_ftp_read_callback, c, SOCKCB_READ);
    bool held_whole = buffer_check(c);
    if (held_whole)
        c->flags |= CONN_BUFFERING;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %d processing: %d", c->client_ip.c_str(),
           (c->flags & CONN_BUFFERING) ? 1 : 0, (c->flags & CONN_PROCESSING) ? 1 : 0);
    if (!held_whole) {
        cache_store_begin(c, may_store(x));
        CacheTap tap(c);
        file_stream(x, std::move(data), nullptr, (c->flags & CONN_STORING) ? &tap : nullptr);
        return;
    }
    // Held whole: a length SIZE gave is within the download buffer (buffer_check), an unknown
    // one may not be.
    Filebuf held;
    std::int64_t size = known ? static_cast<std::int64_t>(h->content_length) : -1;
    TransferResult read = body_read(data.get(), &held, size, false, x.timeout, download_buffer(c));
    if (read.too_large) {
        putlog(LOG_WARNING | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
               c->client_ip.c_str());
        file_stream(x, std::move(data), &held, nullptr);
        return;
    }
    c->bytes_received = read.moved;
    bool whole = read.complete && (!known || data_ends(data.get(), x.timeout));
    data.reset();
    if (!whole || !transfer_end(x)) {
        // Nothing went out yet: the client gets a page, not a part of the file.
        c->flags |= CONN_TRANSFER_FAILED;
        fail(c, "badresponse", 502, "The FTP transfer was cut short.");
        return;
    }
    // Stored as the server sent it: a hit is filtered again for whoever asks.
    cache_store_begin(c, may_store(x));
    if (c->flags & CONN_STORING) {
        CacheTap tap(c);
        tap.take(held.data(), held.len());
    }
    held_response_send(c, &held);
}

int file(Exchange &x) {
    CONNECTION_T *c = x.c;
    const std::string &path = x.target.path;
    std::size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash + 1), name = path.substr(slash + 1);
    if (!ftp_command(x.control(), "CWD", dir))
        return no_connection(x);
    int code = ftp_code_wait(x.control(), 250, 550, x.timeout);
    if (code == -1)
        return no_connection(x);
    if (code == 550)
        return not_found(x);
    if (code != 250)
        return bad_response(x, "CWD");
    Filebuf listing;
    bool cut = false;
    if (!list_read(x, &listing, &cut)) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", c->client_ip.c_str(),
               c->request->method, c->request->url);
        return fail(c, "nofile", 404, "The FTP server did not list the file's directory.");
    }
    std::vector<DirEntry> entries =
        dir_list_parse(std::string_view(listing.data() ? listing.data() : "", listing.len()), std::time(nullptr));
    const DirEntry *entry = nullptr;
    for (const DirEntry &e : entries)
        if (!e.is_dir && e.name == name)
            entry = &e;
    if (!entry)
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s %s",
               c->client_ip.c_str(), c->request->method, c->request->url);
    std::uint64_t length = 0;
    int sized = size_ask(x, name, &length);
    if (sized < 0)
        return no_connection(x);
    c->response = file_response(name, entry, sized ? &length : nullptr);
    if (stored_copy_served(x))
        return 1;
    c->lazy_variables |= VARIABLES_SERVER;
    if (response_filters_answered(c))
        return 1;
    if (c->flags & CONN_HEAD) {
        header_send(c->response, c, nullptr, 0, HEADER_TO_CLIENT);
        if (c->client_socket)
            c->client_socket->Flush();
        log_response(c, 200, 0);
        return 1;
    }
    FtpDataSetup setup{x.passive, x.timeout, {}};
    FtpReply reply;
    SocketPtr data = ftp_transfer_setup(x.control(), "RETR " + name, &setup, &reply);
    if (!data) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file %s %s", c->client_ip.c_str(),
               c->request->method, c->request->url);
        http_header_free(c->response);
        c->response = nullptr;
        if (reply.code == -1)
            return no_connection(x);
        return reply.code == 550 ? not_found(x) : bad_response(x, "RETR");
    }
    file_send(x, std::move(data));
    return 1;
}

// ---- uploads ------------------------------------------------------------------------------------

int upload(Exchange &x) {
    CONNECTION_T *c = x.c;
    HEADER *r = c->request;
    if (x.target.path.back() == '/')
        return fail(c, "badrequest", 400, "Only a file can be stored.");
    FtpDataSetup setup{x.passive, x.timeout, {}};
    FtpReply reply;
    SocketPtr data = ftp_transfer_setup(x.control(), "STOR " + x.target.path, &setup, &reply);
    if (!data)
        return bad_response(x, "STOR refused");
    bool sent = true;
    if (c->flags & CONN_STREAM_BODY) {
        TransferResult moved =
            r->chunked ? chunked_relay(c->client_socket, data.get(), c->timeout, false)
                       : body_relay(c->client_socket, data.get(), static_cast<std::int64_t>(r->content_length),
                                    c->timeout);
        sent = moved.complete && !data->error;
        if (moved.complete)
            c->flags |= CONN_BODY_READ;
    } else if (c->post_body && c->post_body->len() > 0) {
        data->WriteFilebuf(c->post_body.get());
        sent = !data->error;
    }
    data.reset(); // the end of the file, to the server
    if (!sent) {
        // Closing early stored a part: the server's reply cannot turn that into a success.
        c->keepalive_server = 0;
        return bad_response(x, "upload cut short");
    }
    int code = ftp_code_wait(x.control(), 226, 250, x.timeout, &reply);
    if (code != 226 && code != 250)
        return bad_response(x, "STOR not confirmed");
    answer_send(c, 201, "Created.");
    c->log.status = 201;
    c->log.size = 0;
    c->log.WriteBoth();
    return 1;
}

} // namespace

const std::string &FtpTarget::arg(std::string_view name) const {
    for (const auto &[key, value] : args)
        if (key == name)
            return value;
    return EMPTY;
}

bool ftp_target_parse(const char *file, const char *user, const char *password, FtpTarget *target) {
    std::string_view text = file && *file ? file : "/";
    std::size_t query = text.find('?');
    target->path = url_path_decode(text.substr(0, query));
    if (target->path.empty() || target->path[0] != '/')
        target->path = "/" + target->path;
    target->user = user ? user : "";
    target->password = password ? password : "";
    target->args.clear();
    bool safe = ftp_text_safe(target->path) && ftp_text_safe(target->user) && ftp_text_safe(target->password);
    if (query != std::string_view::npos) {
        std::string_view rest = text.substr(query + 1);
        while (!rest.empty()) {
            std::size_t amp = rest.find('&');
            std::string_view pair = rest.substr(0, amp);
            std::size_t eq = pair.find('=');
            std::string key = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            safe = safe && ftp_text_safe(key) && ftp_text_safe(value);
            target->args.emplace_back(std::move(key), std::move(value));
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }
    return safe;
}

int protocol_ftp_read_callback(void *arg, unsigned n, char *) {
    auto *c = static_cast<CONNECTION_T *>(arg);
    if (n > c->download_limit) {
        c->download_limit = 0;
        c->flags |= CONN_TRANSFER_FAILED;
        putlog(LOG_LIMITS, "[IP:%s] ftp download limit reached", c->client_ip.c_str());
        return -1;
    }
    c->download_limit -= n;
    return 0;
}

int protocol_ftp(CONNECTION_T *c) {
    HEADER *r = c->request;
    putlog(LOG_REQUEST, "%s %s", r->method, r->url ? r->url : "");
    statincr_ftprequests(c->atom);
    // Until every reply of this request has come as expected, the control connection is not kept.
    c->keepalive_server = 0;
    Exchange x{c, {}, ftp_section->timeout_get(), ftp_section->passive_get() == 1};
    if (x.timeout <= 0)
        x.timeout = 60;
    std::string user, password;
    if (r->user)
        user = r->user, password = r->password ? r->password : "";
    else
        ftp_section->default_login_get(&user, &password);
    if (!ftp_target_parse(r->file, user.c_str(), password.c_str(), &x.target)) {
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: [IP:%s] refused: a line break or NUL in a command's text",
               c->client_ip.c_str());
        return refuse(c, 400, "The request holds text no FTP command may carry.", "invalid ftp command text");
    }
    bool put = strcasecmp(r->method, "PUT") == 0;
    if (!put && strcasecmp(r->method, "GET") != 0 && strcasecmp(r->method, "HEAD") != 0)
        return refuse(c, 405, "FTP URLs take GET, HEAD and PUT.", "ftp method not allowed");
    if (login(x) != 1)
        return 0;
    c->keepalive_server = 1;
    if (put)
        return upload(x);
    if (!ftp_command(x.control(), "CWD", x.target.path))
        return no_connection(x);
    int code = ftp_code_wait(x.control(), 250, 550, x.timeout);
    if (code == -1) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to change directory to %s", c->client_ip.c_str(),
               x.target.path.c_str());
        return no_connection(x);
    }
    if (code == 550)
        return file(x);
    if (code != 250)
        return bad_response(x, "CWD");
    // A directory now: whatever was stored under its URL when it was a file is no longer it.
    if (c->cache_entry)
        putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", c->client_ip.c_str(), r->url);
    cache_url_gone(c);
    if (x.target.path.back() != '/') {
        std::string location = "ftp://";
        location.append(r->host);
        if (r->port != 21)
            location.append(":").append(std::to_string(r->port));
        location.append(dir_list_href(x.target.path)).append("/");
        answer_redirect(c, location);
        c->log.status = 302;
        c->log.size = 0;
        c->log.WriteBoth();
        return 1;
    }
    return directory(x);
}
