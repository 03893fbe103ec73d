/*
 * Turns a page name into bytes the proxy sends itself, from the compiled-in table or from a file
 * named by the "templates" section. update() rebuilds the entry list and the per-status flags from
 * the configuration under the write lock. get() checks the name, prefers the built-in page, and
 * otherwise copies the matching entry under the read lock through choose() before reading its file
 * without the lock. send() wraps a page in its own response header and fills the log record.
 * variables_parse() and variables_complete() replace "@name@" references with the connection's
 * variables.
 */
#include "pipeline/templates.h"

#include "config/profilematch.h"
#include "http/header.h"
#include "runtime/log.h"
#include "logging/logentry.h"
#include "net/connect.h"
#include "net/descriptors.h"
#include "net/socket.h"
#include "pipeline/connection.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- the section --------------------------------------------------------------------------------

const FieldLayout TemplateSection::GLOBALS[] = {
    {0, "directory", FIELD_STRING},
};

// The index of each field is the one update() reads through f[n], so moving or adding a field
// means changing both places.
const FieldLayout TemplateSection::ENTRY[] = {
    {0, "enabled", FIELD_BOOL},         {1, "comment", FIELD_STRING}, {2, "ldapprofiles", FIELD_STRING_LIST},
    {3, "profiles", FIELD_STRING_LIST}, {4, "name", FIELD_STRING},    {5, "file", FIELD_STRING},
    {6, "mime", FIELD_STRING},          {7, "status", FIELD_INT},     {8, "suppress", FIELD_INT},
    {9, "parse", FIELD_BOOL},
};

std::span<const FieldLayout> TemplateSection::globals_layout() {
    return GLOBALS;
}
std::span<const FieldLayout> TemplateSection::entry_layout() {
    return ENTRY;
}

TemplateSection *template_section = nullptr;

TemplateSection::TemplateSection() : Section("templates", LOCK_RW) {
    layout_require(GLOBALS, ENTRY);
    // The pointer is kept rather than the text so that choose() reads the directory as it stands
    // under the lock.
    directory_ = &globals[0].text;
}

void TemplateSection::update() {
    templates_.clear();
    // Every flag is cleared before the rebuild, so a status whose entry was removed or renamed
    // stops replacing the origin's answer.
    for (std::atomic<bool> &named : status_pages_)
        named.store(false, std::memory_order_relaxed);
    // With no subsection the section has no entries and no status pages.
    if (subsections.empty())
        return;
    int index = 0;
    // Entries with a refused or built-in name are only warned about and still stored: get()
    // refuses the first and answers the second from the table, so they are never reached.
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        Template t{};
        entry_head_read(t, f);
        t.name = f[4].text;
        t.file = f[5].text;
        t.mime = f[6].text;
        t.status = f[7].value;
        t.suppress = f[8].value;
        t.parse = f[9].value != 0;
        if (t.enabled && !template_name_valid(t.name.c_str()))
            putlog(LOG_WARNING | LOG_TEMPLATE,
                   "section templates, entry %d: the name must be 1 to %zu letters, digits, \".\", \"_\" or "
                   "\"-\"; the entry is never used",
                   index, TEMPLATE_NAME_MAX);
        else if (t.enabled && page_find(t.name.c_str()))
            putlog(LOG_WARNING | LOG_TEMPLATE,
                   "section templates, entry %d: \"%s\" is a built-in page, which always wins; the entry is "
                   "never used",
                   index, t.name.c_str());
        // Only three-digit names in 100..599 set a flag: "404" marks status 404, while "099" and
        // "600" fall outside the range. The flag is set for any enabled entry of that name,
        // whatever its profiles, suppress or file.
        if (t.enabled && t.name.size() == 3 && std::isdigit(static_cast<unsigned char>(t.name[0])) &&
            std::isdigit(static_cast<unsigned char>(t.name[1])) && std::isdigit(static_cast<unsigned char>(t.name[2]))) {
            int status = std::atoi(t.name.c_str());
            if (status >= 100 && status < 600)
                status_pages_[static_cast<std::size_t>(status)].store(true, std::memory_order_relaxed);
        }
        templates_.push_back(std::move(t));
        index++;
    }
}

// The first enabled entry in configuration order wins, with letter case ignored. The entry and
// directory are copied because pointers into templates_ do not outlive the lock once update()
// runs.
bool TemplateSection::choose(const CONNECTION_T *c, const char *name, Template *chosen,
                             std::string *directory) {
    read_lock();
    const Template *found = nullptr;
    for (const Template &t : templates_)
        if (!t.name.empty() && strcasecmp(t.name.c_str(), name) == 0 &&
            entry_applies(t, c->ldap_profiles, c->profiles)) {
            found = &t;
            break;
        }
    if (found) {
        *chosen = *found;
        *directory = *directory_;
    }
    unlock();
    return found != nullptr;
}

// ---- names, pages and files ---------------------------------------------------------------------

const PAGE *page_find(const char *name) {
    if (!name)
        return nullptr;
    // A linear scan that stops at the entry whose name is null.
    for (const PAGE *p = PAGES; p->name; p++)
        if (strcasecmp(p->name, name) == 0)
            return p;
    return nullptr;
}

bool template_name_valid(const char *name) {
    if (!name)
        return false;
    // The scan stops at 65 bytes, so a long name costs no more than that: a 65-character name
    // gives n = 65 and is refused.
    std::size_t n = s_strnlen(name, TEMPLATE_NAME_MAX + 1);
    if (n == 0 || n > TEMPLATE_NAME_MAX)
        return false;
    return std::all_of(name, name + n, [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
    });
}

bool template_mime_is_html(const char *mime) {
    static constexpr std::size_t n = sizeof "text/html" - 1;
    if (!mime || strncasecmp(mime, "text/html", n) != 0)
        return false;
    // "text/html; charset=utf-8" passes, but "text/htmlx" does not, because the byte after the
    // prefix must end the type or start its parameters.
    return mime[n] == '\0' || mime[n] == ';' || mime[n] == ' ' || mime[n] == '\t';
}

namespace {

// The page of a built-in table entry, variables replaced.
std::unique_ptr<TemplatePage> builtin_page(CONNECTION_T *c, const PAGE *page) {
    auto out = std::make_unique<TemplatePage>();
    auto add = [&out](const PAGE *p) {
        // A length of -1 means the body is NUL-terminated text, so strlen measures it.
        out->body.Add(p->body, p->length < 0 ? std::strlen(p->body) : static_cast<std::size_t>(p->length));
    };
    bool html = template_mime_is_html(page->mime);
    // HTML pages get the shared header and the style sheet in front of them. The style sheet is
    // not put in front of itself.
    if (html && strcasecmp(page->name, "interface.css") != 0) {
        add(page_find("htmlheader"));
        add(page_find("interface.css"));
    }
    add(page);
    out->mime = page->mime;
    // Only a page marked with exactly 1 has its variables replaced. All groups the connection has
    // earned are filled in first.
    if (page->parse == 1) {
        variables_complete(c);
        variables_parse(c->variables, &out->body, html);
    }
    return out;
}

// Reads a whole regular file of at most TEMPLATE_FILE_MAX bytes into out. False when it cannot
// (logged with the path); out is then unchanged.
bool template_file_read(const std::string &path, Filebuf *out) {
    // Non-blocking, so that a FIFO put where a page should be cannot stall the worker.
    int fd = s_open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        // errno is saved first because putlog may change it before it is printed.
        int err = errno;
        putlog(LOG_ERROR | LOG_TEMPLATE, "[system: open:%d:%s], in %s, unable to open template file %s", err,
               strerror(err), "template_file_read", path.c_str());
        return false;
    }
    struct stat st {};
    const char *problem = nullptr;
    // A failed fstat is reported the same way as a non-regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = "is not a regular file";
    else if (static_cast<std::uint64_t>(st.st_size) > TEMPLATE_FILE_MAX)
        problem = "is larger than 1 MiB";
    // The file is read into a separate buffer, so a failure part-way leaves out untouched.
    Filebuf read_in;
    char chunk[8192];
    while (!problem) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = "cannot be read";
        else if (n == 0)
            break;
        else if (read_in.len() + static_cast<std::size_t>(n) > TEMPLATE_FILE_MAX)
            problem = "is larger than 1 MiB"; // it grew after fstat
        else
            read_in.Add(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    if (problem) {
        putlog(LOG_ERROR | LOG_TEMPLATE, "template file %s %s", path.c_str(), problem);
        return false;
    }
    out->Add(read_in.data(), read_in.len());
    return true;
}

std::string template_path(const std::string &directory, const std::string &file) {
    // get() has already rejected an empty file name, so file[0] exists. With directory "/etc/k",
    // file "e.html" becomes "/etc/k/e.html", while "/srv/p.html" is used as it is.
    if (file[0] == '/' || directory.empty())
        return file;
    return directory + "/" + file;
}

} // namespace

std::unique_ptr<TemplatePage> TemplateSection::get(CONNECTION_T *c, const char *name, int *status) {
    if (!template_name_valid(name)) {
        putlog(LOG_WARNING | LOG_TEMPLATE | LOG_SECURITY,
               "[IP:%s] template name refused: not 1 to %zu letters, "
               "digits, \".\", \"_\" or \"-\"",
               c->client_ip.c_str(), TEMPLATE_NAME_MAX);
        return nullptr;
    }
    // The built-in page is returned before any entry is looked at, so configuration cannot
    // override it.
    if (const PAGE *page = page_find(name))
        return builtin_page(c, page);
    Template chosen;
    std::string directory;
    // An entry with no file, or with suppress set, yields no page, exactly like an unknown name.
    if (!choose(c, name, &chosen, &directory) || chosen.file.empty() || chosen.suppress != 0)
        return nullptr;
    auto out = std::make_unique<TemplatePage>();
    if (!template_file_read(template_path(directory, chosen.file), &out->body))
        return nullptr;
    out->mime = chosen.mime;
    if (chosen.parse) {
        variables_complete(c);
        variables_parse(c->variables, &out->body, template_mime_is_html(chosen.mime.c_str()));
    }
    // An out-of-range status leaves *status untouched, so the caller's value stands.
    if (status && chosen.status >= 100 && chosen.status <= 599)
        *status = chosen.status;
    return out;
}

std::string page_text(const char *name) {
    const PAGE *page = page_find(name);
    if (!page || !page->body)
        return {};
    std::string text(page->body, page->length >= 0 ? static_cast<std::size_t>(page->length) : std::strlen(page->body));
    // Searching again from at + 1 after each erase turns each pair into one "@". For example,
    // "@@@@" becomes "@@@" and then "@@".
    for (std::size_t at = text.find("@@"); at != std::string::npos; at = text.find("@@", at + 1))
        text.erase(at, 1);
    return text;
}

int TemplateSection::insert(CONNECTION_T *c, Filebuf *out, const char *name) {
    // The status pointer is null, so an entry's own status plays no part when a page is embedded.
    std::unique_ptr<TemplatePage> page = get(c, name, nullptr);
    if (!page)
        return 0;
    out->Add(page->body.data(), page->body.len());
    return 1;
}

// ---- sending ------------------------------------------------------------------------------------

namespace {

// Sends header and body; false when the client could not take them (logged).
bool page_send(CONNECTION_T *c, const char *name, const TemplatePage &page, int status) {
    const char *mime = page.mime.empty() ? "text/plain" : page.mime.c_str();
    HEADER *h = header_new();
    h->type = HEADER_TYPE_RESPONSE;
    h->version = HEADER_HTTP11;
    h->status = status;
    h->content_length = page.body.len();
    h->flags |= HEADER_LENGTH_KNOWN;
    h->content_type = xstrdup(mime);
    h->cache_control = xstrdup("no-cache");
    // The X-Template header names the page that answered.
    h->headers.push_back({true, "X-Template", name});
    // A page whose type the browser re-guessed could run a text page's echoed values as HTML.
    h->headers.push_back({true, "X-Content-Type-Options", "nosniff"});

    c->log.set_cachecode(cache_code::TCP_MISS);
    c->log.set_peercode(peer_code::DIRECT);
    c->log.peer = "korvane";
    // A HEAD request is logged with 0 bytes because no body leaves the proxy.
    c->log.size = c->flags & CONN_HEAD ? 0 : page.body.len(); // the bytes that go out
    c->log.status = status;
    c->log.mime = mime;

    // header_send is handed the connection with h as its response, and the origin's response is
    // put back right after so later stages still see it.
    HEADER *saved = c->response;
    c->response = h;
    int result = header_send(h, c, nullptr, 0, HEADER_TO_CLIENT, &HEADER_SEND_OWN);
    c->response = saved;
    http_header_free(h);
    if (result != 0)
        return false;
    // A body is written only when one is due. When the write fails, the transfer is marked failed
    // and client keep-alive is turned off, because the client has received only part of the
    // response.
    if (!(c->flags & CONN_HEAD) && page.body.len() > 0) {
        c->client_socket->WriteFilebuf(&page.body);
        if (c->client_socket->error) {
            putlog(LOG_ERROR | LOG_TEMPLATE, "[IP:%s] failed to send template %s", c->client_ip.c_str(),
                   name);
            c->flags |= CONN_TRANSFER_FAILED;
            c->keepalive_client = 0;
            return false;
        }
    }
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", c->client_ip.c_str(), name);
    return true;
}

} // namespace

int TemplateSection::send(const char *name, CONNECTION_T *c, int status) {
    // A detached or broken client is checked first, so no page is built for nobody.
    if ((c->flags & CONN_DETACHED) || !c->client_socket || c->client_socket->error)
        return 0;
    // -1 marks "no status from the page", because get() only writes a value in 100..599.
    int page_status = -1;
    std::unique_ptr<TemplatePage> page = get(c, name, &page_status);
    if (!page)
        return 0;
    return page_send(c, name, *page, page_status == -1 ? status : page_status) ? 1 : 0;
}

// ---- variables ----------------------------------------------------------------------------------

namespace {

} // namespace

void variables_parse(TemplateVariables &variables, Filebuf *buffer, bool html) {
    const char *in = buffer->data();
    std::size_t len = buffer->len();
    std::string out;
    out.reserve(len);
    std::size_t i = 0;
    while (i < len) {
        // Text up to the next "@" is copied unchanged; without any "@" the rest of the buffer is
        // copied and the loop ends.
        const void *at = std::memchr(in + i, '@', len - i);
        std::size_t next = at ? static_cast<std::size_t>(static_cast<const char *>(at) - in) : len;
        out.append(in + i, next - i);
        if (next == len)
            break;
        // "a@@b" gives "a@b", and scanning resumes after the pair.
        if (next + 1 < len && in[next + 1] == '@') {
            out += '@';
            i = next + 2;
            continue;
        }
        // The closing "@" is searched for only in the next TEMPLATE_VARIABLE_MAX bytes. A lone "@"
        // at the very end gives start = limit = len, so no name is read and the loop ends.
        std::size_t start = next + 1, limit = std::min(len, start + TEMPLATE_VARIABLE_MAX);
        const void *close_at = std::memchr(in + start, '@', limit - start);
        std::size_t end =
            close_at ? static_cast<std::size_t>(static_cast<const char *>(close_at) - in) : limit;
        if (end > start) {
            // A name missing from the map is looked up with operator[], so it is inserted with an
            // empty value and adds nothing to the output.
            const std::string &value = variables[std::string(in + start, end - start)];
            if (html)
                html_append(out, value);
            else
                out += value;
        }
        // Past the name and its closing "@"; an unclosed name also swallows the byte after it.
        i = end + 1;
    }
    // The result is copied into a fresh buffer, shortened and swapped in, so the caller's buffer
    // ends up holding only the replaced text.
    Filebuf replaced;
    replaced.Add(out.data(), out.size());
    replaced.Shorten();
    buffer->Swap(&replaced);
}

void header_variables(CONNECTION_T *c, const char *prefix, const std::vector<HTTP_HEADER> &lines) {
    static constexpr std::size_t NAME_MAX_CHARS = 1023;
    for (const HTTP_HEADER &line : lines) {
        // Names are cut to 1023 characters and lowered. For two lines with the same name, such as
        // two Set-Cookie lines, the later one overwrites the earlier.
        std::string name = line.name.substr(0, NAME_MAX_CHARS);
        for (char &ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c->variables[std::string(prefix) + "[" + name + "]"] = line.value;
    }
}

void variables_complete(CONNECTION_T *c) {
    // Each call refills the groups from the connection's current state, overwriting earlier values
    // of the same names.
    unsigned lazy = c->lazy_variables;
    if (lazy & VARIABLES_CONNECTION) {
        c->variables["IP"] = c->client_ip;
        c->variables["PORT"] = std::to_string(c->listen_port);
        c->variables["TIME"] = std::to_string(c->request_time);
        c->variables["INTERFACE"] = c->interface_ip;
        c->variables["VERSION"] = kv::VERSION;
        c->variables["CLIENTID"] = std::to_string(c->client_id);
    }
    const HEADER *r = c->request;
    // Without a request, the CLIENT and request groups stay unset even when their bits are set.
    if ((lazy & VARIABLES_CLIENT) && r)
        header_variables(c, "CLIENT", r->headers);
    if ((lazy & VARIABLES_REQUEST) && r) {
        // With no host, HTTP_HOST keeps whatever value it already had.
        if (r->host)
            c->variables["HTTP_HOST"] = r->host;
        c->variables["HTTP_FILE"] = r->file ? r->file : "";
        c->variables["HTTP_METHOD"] = r->method ? r->method : "";
        c->variables["HTTP_PROTO"] = r->protocol ? r->protocol : "";
        c->variables["HTTP_PORT"] = std::to_string(r->port);
    }
    if ((lazy & VARIABLES_SERVER) && c->response)
        header_variables(c, "SERVER", c->response->headers);
}

// ---- codes --------------------------------------------------------------------------------------

const char *error_to_template(int code) {
    // CONNECT_BAD_REQUEST and any other code not listed here map to "unknown".
    switch (code) {
    case CONNECT_IDENT_REFUSED:
        return "badauth";
    case CONNECT_NO_ADDRESS:
        return "nodns";
    case CONNECT_FAILED:
        return "noconnect";
    case CONNECT_CERT_REFUSED:
        return "badcertificate";
    default:
        return "unknown";
    }
}
