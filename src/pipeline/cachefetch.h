// The request's side of the cache: the lookup before the upstream connection, hits served from the
// mapping, revalidation with the origin, and responses copied into the cache as they are relayed.
#pragma once

#include "http/transfer.h"
#include "pipeline/stage.h"

#include <string>

struct CACHEMAP;
struct CONNECTION_T;
struct HEADER;

// The lookup for a cacheable request (unless the command "fresh" is given): the entry is kept in
// `cache_entry`, stale copies make the request conditional (CONN_REVALIDATE). Answers itself (a
// refused object, a download going on without its client, "offline" without a copy).
Stage cache_lookup(CONNECTION_T *c);

// The upstream could not be reached: true when the stale copy the request holds may be served
// instead (the response did not forbid it); CONN_REVALIDATE is then cleared.
bool cache_stale_on_failure(CONNECTION_T *c);

// Answers the request from its cache entry: the stored header (Age, X-Cache "HIT", a warning when
// stale) and the body straight from the mapping, following a writer that is still at it. Writes
// both access-log records. Returns 1 (protocol_http's result).
int cache_serve(CONNECTION_T *c);

// After the origin answered a conditional request for the held copy: true when the copy stands
// (304) and is to be served; otherwise the copy is invalidated, `cache_entry` cleared and the
// origin's response goes on as a miss.
bool cache_revalidated(CONNECTION_T *c);

// Before the body is relayed: opens an object for the response when request and response may be
// stored and `may_store` (the body goes to the client as the origin sent it): CONN_STORING. Adds
// X-Cache "MISS". `object_flags` are given to the new object (CACHE_BUFFERWAIT and the like).
void cache_store_begin(CONNECTION_T *c, bool may_store, int object_flags = 0);

// Answers the client with the "downloading" page of `cm`, a download going on without the client
// that started it: the body bytes it holds ("TRANSFERRED"), the announced length ("SIZE", 0 when
// none) and when it was begun ("MTIME").
void cache_downloading_send(CONNECTION_T *c, CACHEMAP *cm);

// A response to a method that may change the resource removes the URL's copy.
void cache_unsafe_method(CONNECTION_T *c);

// The URL no longer names what was stored (an FTP path that is a directory now): its copies go,
// whether or not the request holds one. A held copy being revalidated counts as a refresh miss.
void cache_url_gone(CONNECTION_T *c);

// Copies the relayed body into the object being written; stops (and drops the object) when the
// cache cannot keep it.
class CacheTap final : public BodyTap {
public:
    explicit CacheTap(CONNECTION_T *c) : c_(c) {}
    bool take(const char *data, std::size_t len) override;

private:
    CONNECTION_T *c_;
};
