#include "pipeline/cachefetch.h"

#include "cache/cache.h"
#include "cache/cachesend.h"
#include "cache/hit.h"
#include "http/header.h"
#include "http/url.h"
#include "logging/logentry.h"
#include "logging/stats.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "net/sockopt.h"
#include "pipeline/answer.h"
#include "pipeline/buffering.h"
#include "pipeline/general.h"
#include "pipeline/profiles.h"
#include "pipeline/respond.h"
#include "pipeline/templates.h"
#include "pipeline/urlcommand.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "session/record.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

void answered_here(CONNECTION_T *c, int cachecode, int status) {
    c->log.set_cachecode(cachecode);
    c->log.set_peercode(peer_code::DIRECT);
    c->log.peer = "korvane";
    c->log.status = status;
    c->log.WriteBoth();
}

// The request asks the origin whether the held copy is still current: by its validator (ETag) and
// its Last-Modified date (the time it was stored when it has none).
void make_conditional(CONNECTION_T *c, const HEADER *stored) {
    HEADER *r = c->request;
    xfree(r->if_modified_since);
    r->if_modified_since = nullptr;
    if (stored->last_modified)
        r->if_modified_since = xstrdup(stored->last_modified);
    else
        conditional_header(r, cache_section->get_mtime(c->cache_entry) - gmtoffset);
    std::erase_if(r->headers, [](const HTTP_HEADER &line) {
        return strcasecmp(line.name.c_str(), "If-None-Match") == 0;
    });
    std::string etag = header_values(stored, "ETag");
    if (!etag.empty())
        r->headers.push_back({true, "If-None-Match", etag});
}

} // namespace

Stage cache_lookup(CONNECTION_T *c) {
    HEADER *r = c->request;
    bool offline = c->flags & CONN_OFFLINE;
    // "proxytest" is about the way to the origin: a stored copy would skip it.
    // A Range request may be answered from a complete fresh copy, never stored or revalidated.
    if (!cache_section || url_command_find(c->url_commands, "fresh") ||
        url_command_find(c->url_commands, "proxytest") || !cacheable(r, true)) {
        c->log.set_cachecode(cache_code::TCP_MISS);
    } else {
        c->cache_entry = cache_section->lookup(c, r->url, offline, r, &c->cache_view);
        if (CACHEMAP *cm = c->cache_entry) {
            c->client_if_none_match = header_values(r, "If-None-Match");
            c->client_if_modified_since = r->if_modified_since ? r->if_modified_since : "";
            int flags = c->cache_view.flags;
            if (flags & CACHE_INVALID) {
                putlog(0, "Please re-check rules in the Caching Section");
                answer_page(c, "error", 404, "The caching rules refuse this object.");
                answered_here(c, cache_code::TCP_REF_FAIL_HIT, 404);
                return Stage::answered;
            }
            if (flags & CACHE_BUFFERWAIT) {
                cache_downloading_send(c, cm);
                answered_here(c, cache_code::TCP_HIT, c->log.status ? c->log.status : 200);
                return Stage::answered;
            }
            if (r->range && (flags & (CACHE_VALIDATE | CACHE_WRITING))) {
                cache_section->cache_close(cm, false);
                c->cache_entry = nullptr; // the origin answers the range
            } else if (!offline) {
                if (flags & CACHE_VALIDATE) {
                    c->flags |= CONN_REVALIDATE;
                    if (c->cache_view.header)
                        make_conditional(c, c->cache_view.header.get());
                }
            }
        }
        if (c->cache_entry) {
            c->log.set_cachecode(cache_code::TCP_HIT);
            statincr_cachehit(c->atom);
            putlog(LOG_DEBUG | LOG_CACHE, "hit: %s validation %s required", r->url,
                   (c->flags & CONN_REVALIDATE) ? "" : "not");
        } else {
            c->log.set_cachecode(cache_code::TCP_MISS);
            statincr_cachemiss(c->atom);
            putlog(LOG_DEBUG | LOG_CACHE, "[IP:%s] miss: %s", c->client_ip.c_str(), r->url);
        }
    }
    if (offline && !c->cache_entry) {
        answer_page(c, "nocache", 404, "The page is not in the cache.");
        answered_here(c, cache_code::TCP_MISS, 404);
        return Stage::answered;
    }
    // A client that wants nothing but a stored copy, when there is no fresh one.
    if ((!c->cache_entry || (c->flags & CONN_REVALIDATE)) && r->cache_control &&
        cache_control_parse(r->cache_control).only_if_cached) {
        answer_send(c, 504, "The page is not in the cache.");
        answered_here(c, cache_code::TCP_MISS, 504);
        return Stage::answered;
    }
    return Stage::next;
}

void cache_downloading_send(CONNECTION_T *c, CACHEMAP *cm) {
    std::size_t transferred = 0;
    std::time_t mtime = 0;
    std::uint64_t announced = 0;
    cache_section->status_values(cm, &transferred, &mtime, &announced);
    c->variables["TRANSFERRED"] = std::to_string(transferred);
    c->variables["MTIME"] = std::to_string(mtime);
    c->variables["SIZE"] = std::to_string(announced);
    answer_page(c, "downloading", 200, "The file is being downloaded.");
}

bool cache_stale_on_failure(CONNECTION_T *c) {
    if (!c->cache_entry || !cache_section->stale_allowed(c->cache_entry))
        return false;
    c->flags &= ~CONN_REVALIDATE;
    putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
    return true;
}

namespace {

// A line the proxy adds to a stored response, in the list the serialiser writes (the header
// filter's, once it has run).
void line_add(HEADER *h, const char *name, std::string value) {
    auto &lines = (h->flags & HEADER_FILTERED) ? h->filtered_headers : h->headers;
    lines.push_back({true, name, std::move(value)});
}

// A hit that ended short (the writer it followed failed, or the client stopped reading) must not
// look complete: the connection ends, and a body whose end would be the close ends with a reset.
void body_cut(CONNECTION_T *c, Socket *client, const HEADER *sent) {
    c->keepalive_client = 0;
    if (client->error)
        return;
    putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", c->client_ip.c_str());
    c->flags |= CONN_TRANSFER_FAILED;
    if (!(sent->flags & HEADER_LENGTH_KNOWN) && !sent->chunked)
        net_linger_off(client->fd);
}

// The stored header as this client gets it, in c->response: its length as held (or chunks when
// following a download of unknown length), its age and staleness, this hop's X-Cache.
HEADER *hit_header(CONNECTION_T *c, const CacheSection::HitView &view) {
    int flags = view.flags;
    http_header_free(c->response);
    HEADER *h = c->response = http_header_dup(view.header.get());
    // How the origin's connection went says nothing about this client's.
    h->keep_alive = 1;
    h->proxy_keep_alive = -1;
    h->flags &= ~HEADER_NO_REUSE;
    if (!(flags & CACHE_WRITING)) {
        h->content_length = view.body;
        h->flags |= HEADER_LENGTH_KNOWN;
        h->chunked = false;
    } else if (!(h->flags & HEADER_LENGTH_KNOWN) || h->chunked) {
        // Following a download of unknown length, whose writer may yet fail: a client that reads
        // chunks gets the last one only after the whole body; an HTTP/1.0 client's end is the
        // close, and a reset when the body was cut. A known length says it by itself.
        h->chunked = c->request->version == HEADER_HTTP11;
        h->flags &= ~HEADER_LENGTH_KNOWN;
    }
    char age[24];
    std::snprintf(age, sizeof age, "%ld", view.age);
    xfree(h->age);
    h->age = xstrdup(age);
    xfree(h->warning);
    h->warning = nullptr;
    if (!(c->flags & CONN_VALIDATED) && (flags & CACHE_EXPIRED))
        h->warning = xstrdup("110 stale cache");
    xfree(h->x_cache);
    h->x_cache = nullptr;
    xcache_header_update(h, 0);
    return h;
}

// An answer of the header alone (304, 416).
int hit_header_only(CONNECTION_T *c, HEADER *h) {
    keepalive_check_client(c);
    if (c->client_socket && !(c->flags & CONN_DETACHED))
        header_send(h, c, nullptr, 0, HEADER_TO_CLIENT);
    log_response(c, h->status, 0);
    return 1;
}

// The filters read the stored body as they read the origin's: a copy stored for a client whose
// filters did not look at it is never served past the filters of this one. False when it grew past
// the download buffer while it was written: complete now, it goes out unfiltered as any hit does,
// as it would have from the origin.
bool hit_filtered(CONNECTION_T *c, CACHEMAP *cm, const CacheSection::HitView &view) {
    // A complete copy is at hand in the view (buffer_check has seen its length); one still being
    // written is waited for.
    std::unique_ptr<Filebuf> body;
    if (view.data) {
        body = std::make_unique<Filebuf>();
        body->Add(view.data, view.body);
    } else {
        body.reset(cache_section->read_filebuf(cm));
    }
    if (!body) {
        putlog(LOG_REQUEST, "%s %s", c->request->method, c->request->url ? c->request->url : "");
        answer_send(c, 502, "The stored answer could not be read.");
        log_response(c, 502, 0);
        return true;
    }
    if (body->len() <= download_buffer(c)) {
        putlog(LOG_REQUEST, "%s %s", c->request->method, c->request->url ? c->request->url : "");
        c->flags |= CONN_BUFFERING;
        keepalive_check_client(c);
        held_response_send(c, body.get());
        return true;
    }
    putlog(LOG_WARNING | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
           c->client_ip.c_str());
    return false;
}

// The body (a range of it, or recoded by `how`) after the header, which leaves with its start.
int hit_send(CONNECTION_T *c, CACHEMAP *cm, const CacheSection::HitView &view, const HitDecision &d, int how) {
    HEADER *h = c->response;
    std::unique_ptr<Filebuf> recoded;
    if (d.answer == HitAnswer::recode) {
        // The coding this client takes: the copy was stored as the origin sent it to someone else.
        recoded.reset(cache_section->read_filebuf(cm));
        if (!recoded || !recode_apply(c, recoded.get(), how)) {
            putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] the body could not be decoded", c->client_ip.c_str());
            answer_send(c, 502, "The stored answer could not be decoded.");
            log_response(c, 502, 0);
            return 1;
        }
    }
    if (d.answer == HitAnswer::range) {
        line_add(h, "Content-Range",
                 "bytes " + std::to_string(d.first) + "-" + std::to_string(d.last) + "/" +
                     std::to_string(h->content_length));
        h->status = 206;
        h->content_length = d.last - d.first + 1;
    }
    keepalive_check_client(c);
    if (!(h->flags & HEADER_LENGTH_KNOWN) && !h->chunked)
        c->keepalive_client = 0;
    Socket *client = (c->flags & CONN_DETACHED) ? nullptr : c->client_socket;
    std::uint64_t given = 0;
    if (client) {
        client->Hold(); // the header leaves with the body's start
        if (header_send(h, c, nullptr, 0, HEADER_TO_CLIENT) == 0) {
            bool complete = false;
            if (recoded) {
                client->WriteFilebuf(recoded.get());
                given = recoded->len();
                complete = !client->error;
            } else if (d.answer == HitAnswer::range) {
                given = cache_send_range(*cache_section, cm, client, d.first, d.last - d.first + 1, &complete);
            } else {
                given = cache_send_view(*cache_section, view, client, &complete,
                                        h->chunked ? CacheFraming::chunked : CacheFraming::raw);
            }
            if (!complete || client->error)
                body_cut(c, client, h);
        }
    }
    putlog(LOG_REQUEST, "%s %s", c->request->method, c->request->url ? c->request->url : "");
    log_response(c, h->status, given);
    return 1;
}

} // namespace

int cache_serve(CONNECTION_T *c) {
    CACHEMAP *cm = c->cache_entry;
    // A fresh hit is served as the lookup saw it; a revalidated one as it stands now.
    CacheSection::HitView view = c->cache_view.cm == cm && !(c->flags & CONN_VALIDATED)
                                     ? std::move(c->cache_view)
                                     : cache_section->hit_view(cm);
    c->cache_view = CacheSection::HitView();
    if (!view.header)
        return -1;
    HEADER *h = hit_header(c, view);
    c->lazy_variables |= VARIABLES_SERVER;
    if (profile_section)
        profile_section->profiles_update(c); // rules on the response apply to a stored one too
    if (response_filters_answered(c))
        return 1;
    // The validators are looked up only for a request that can use them: most hits carry neither.
    std::string etag = c->client_if_none_match.empty() ? std::string() : header_values(h, "ETag");
    HitRequest request;
    request.range = c->request->range;
    request.if_range = request.range && !header_values(c->request, "If-Range").empty();
    request.if_none_match = c->client_if_none_match;
    request.if_modified_since = c->client_if_modified_since;
    HitObject object{view.flags, h->status, h->content_length, h->content_encoding != nullptr, etag,
                     h->last_modified, view.data != nullptr};
    HitDecision d = cache_hit_decide(request, object);
    if (d.answer == HitAnswer::ask_filters) {
        request.filters = buffer_check(c) ? HitFilters::read_body : HitFilters::pass;
        d = cache_hit_decide(request, object);
    }
    if (d.answer == HitAnswer::filtered) {
        if (hit_filtered(c, cm, view))
            return 1;
        request.filters = HitFilters::pass;
    }
    int how = RECODE_NONE;
    if (request.filters == HitFilters::pass) {
        how = recode_wanted(c, true);
        request.recode = how != RECODE_NONE;
        d = cache_hit_decide(request, object);
    }
    switch (d.answer) {
    case HitAnswer::not_modified:
        // The client holds this very response: the header alone tells it so.
        h->status = 304;
        c->log.set_cachecode(cache_code::TCP_IMS_HIT);
        return hit_header_only(c, h);
    case HitAnswer::unsatisfiable:
        h->status = 416;
        line_add(h, "Content-Range", "bytes */" + std::to_string(h->content_length));
        h->content_length = 0;
        return hit_header_only(c, h);
    default:
        return hit_send(c, cm, view, d, how);
    }
}

bool cache_revalidated(CONNECTION_T *c) {
    HEADER *h = c->response;
    putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", h->status,
           h->last_modified ? h->last_modified : "NULL");
    if (h->status == 304) {
        c->log.set_cachecode(cache_code::TCP_REFRESH_HIT);
        c->flags = (c->flags & ~CONN_REVALIDATE) | CONN_VALIDATED;
        cache_section->validated(c->cache_entry, h);
        putlog(LOG_DEBUG | LOG_CACHE, "validated: %s", c->request->url);
        statincr_cacherefreshhit(c->atom);
        return true;
    }
    // Anything else replaces the copy: a 200 is served as it came (and stored anew), never swapped
    // for the old body because a date matched.
    statdecr_cachehit(c->atom);
    statincr_cachemiss(c->atom);
    statincr_cacherefreshmiss(c->atom);
    c->log.set_cachecode(cache_code::TCP_REFRESH_MISS);
    putlog(LOG_CACHE, "failed validation: %s", c->request->url);
    cache_section->superseded(c->cache_entry);
    c->cache_entry = nullptr;
    c->flags &= ~CONN_REVALIDATE;
    return false;
}

void cache_store_begin(CONNECTION_T *c, bool may_store, int object_flags) {
    if (!cache_section)
        return;
    HEADER *r = c->request;
    HEADER *h = c->response;
    if (may_store && !c->cache_entry && h->raw && cacheable(r) && storable(h, cache_section->serve_uncacheable_get())) {
        c->cache_entry = cache_section->cache_open(c, r->url, h->raw,
                                                   CACHE_OPEN_WRITE | object_flags |
                                                       ((c->flags & CONN_PREFETCH) ? CACHE_PREFETCHED : 0));
        if (c->cache_entry)
            c->flags |= CONN_STORING;
    }
    xcache_header_update(h, 1);
}

void cache_unsafe_method(CONNECTION_T *c) {
    const HEADER *r = c->request;
    if (!cache_section || !r->method || !r->url || c->response->status >= 400)
        return;
    static const char *const safe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    for (const char *m : safe)
        if (strcasecmp(r->method, m) == 0)
            return;
    cache_section->invalidate_key(r->url);
    // What the response says it changed too, on the same site only: another site's copies are not
    // for this one to drop.
    const HEADER *h = c->response;
    for (const std::string &target : {std::string(h->location ? h->location : ""), header_values(h, "Content-Location")}) {
        if (target.empty())
            continue;
        std::string absolute = target;
        if (target[0] == '/')
            absolute = std::string(r->protocol ? r->protocol : "http") + "://" + (r->host ? r->host : "") + ":" +
                       std::to_string(r->port) + target;
        URL *u = url_parse(absolute.c_str());
        if (!u)
            continue;
        if (u->port == 0 && u->protocol && strcmp(u->protocol, "https") == 0)
            u->port = 443;
        bool same = u->protocol && u->host && r->protocol && r->host && strcasecmp(u->protocol, r->protocol) == 0 &&
                    strcasecmp(u->host, r->host) == 0 && static_cast<unsigned>(u->port) == r->port;
        if (same) {
            char *key = url_create(u);
            cache_section->invalidate_key(key);
            xfree(key);
        }
        url_free(u);
    }
}

void cache_url_gone(CONNECTION_T *c) {
    const HEADER *r = c->request;
    if (!cache_section || !r->url)
        return;
    if (CACHEMAP *cm = c->cache_entry) {
        statdecr_cachehit(c->atom);
        statincr_cachemiss(c->atom);
        statincr_cacherefreshmiss(c->atom);
        c->log.set_cachecode(cache_code::TCP_REFRESH_MISS);
        c->cache_entry = nullptr;
        c->flags &= ~CONN_REVALIDATE;
        c->cache_view = CacheSection::HitView();
        // Our reference goes first, so that the object is removed now rather than marked.
        cache_section->cache_close(cm, false);
    }
    cache_section->invalidate_key(r->url);
}

bool CacheTap::take(const char *data, std::size_t len) {
    if (!c_->cache_entry || !(c_->flags & CONN_STORING))
        return false;
    if (cache_section->add(c_->cache_entry, data, len) != 0) {
        // The object is gone, with the reference this request held.
        c_->cache_entry = nullptr;
        c_->flags &= ~CONN_STORING;
        return false;
    }
    return true;
}
