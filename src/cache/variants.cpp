// The Vary registry: which URLs vary, on which request headers, and the keys of their variants;
// and the objects' entry into the table and their invalidation.
#include "cache/cache.h"
#include "cache/internal.h"

#include "http/header.h"
#include "net/hash.h"
#include "runtime/log.h"
#include "runtime/misc.h"
#include "session/record.h"

#include <string>
#include <string_view>
#include <vector>

std::string cache_variant_key(const std::string &url, const std::string &names, const std::string &values) {
    char digest[17];
    cache_md5_hex(values.data(), values.size(), 16, digest);
    return url + " vary=" + names + ";" + digest;
}

std::string_view cache_variant_url(std::string_view key) {
    std::size_t at = key.find(" vary=");
    return at == std::string_view::npos ? std::string_view() : key.substr(0, at);
}

std::string cache_variant_names(std::string_view key) {
    std::size_t at = key.find(" vary=");
    std::size_t end = key.rfind(';');
    return at == std::string_view::npos || end == std::string_view::npos || end < at + 6
               ? std::string()
               : std::string(key.substr(at + 6, end - at - 6));
}

// The names a Vary value lists, in lower case, joined by commas.
static std::string vary_names_normal(std::string_view vary) {
    std::string out;
    for (std::string_view name : string_list_items(vary)) {
        if (!out.empty())
            out += ',';
        out += ascii_lower(name);
    }
    return out;
}

// The request's values of `names` (as vary_values gives them).
static std::string variant_values(const std::string &names, const HEADER *request) {
    HEADER probe; // only its Vary line matters to vary_values
    probe.headers.push_back({true, "Vary", names});
    bool any = false;
    return vary_values(&probe, request, &any);
}

// ---- the table's entries --------------------------------------------------------------------------

CACHEMAP *CacheSection::object_new(const std::string &key) {
    CACHEMAP *cm = new CACHEMAP;
    cm->key = key;
    cm->bucket = static_cast<unsigned>(hash_key(CacheTable::BUCKETS, key.c_str()));
    table_.add(cm);
    return cm;
}

// The key a new object is stored under: a response with Vary is stored as a variant of its URL.
std::string CacheSection::variant_key_for(CONNECTION_T *c, const std::string &url, const HEADER *response,
                                          std::string *names) {
    *names = vary_names_normal(header_values(response, "Vary"));
    bool any = false;
    std::string values = vary_values(response, c ? c->request : nullptr, &any);
    return names->empty() || any ? url : cache_variant_key(url, *names, values);
}

// A lookup of a URL that holds no object itself but is known to vary: the variant of the request's
// values.
CACHEMAP *CacheSection::variant_find(CONNECTION_T *c, const std::string &url) {
    auto known = variants_.find(url);
    if (known == variants_.end() || known->second.names.empty() || !c || !c->request)
        return nullptr;
    const std::string &names = known->second.names;
    return table_.find(cache_variant_key(url, names, variant_values(names, c->request)));
}

// Marks an object invalid for good; it goes now unless it has users, then with its last one.
void CacheSection::drop_unlocked(CACHEMAP *cm) {
    if (cm->flags & CACHE_INVALID)
        return;
    putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", cm->key.c_str());
    cm->flags |= CACHE_INVALID;
    journal_add(cm);
    if (cm->refcount == 0)
        remove_object(cm);
}

void CacheSection::variant_register(const std::string &url, const std::string &key, const std::string &names) {
    Variants &v = variants_[url];
    if (!names.empty())
        v.names = names;
    v.keys.insert(key);
    // The URL started to vary: a copy under the URL itself is no longer the answer.
    if (CACHEMAP *plain = table_.find(url))
        drop_unlocked(plain);
}

void CacheSection::variant_forget(const CACHEMAP *cm) {
    std::string_view url = cache_variant_url(cm->key);
    if (url.empty())
        return;
    auto v = variants_.find(std::string(url));
    if (v == variants_.end())
        return;
    v->second.keys.erase(cm->key);
    if (v->second.keys.empty())
        variants_.erase(v);
}

bool CacheSection::exists(const std::string &key) {
    mutex_lock();
    bool found = table_.find(key) != nullptr;
    unlock();
    return found;
}

void CacheSection::invalidate_key(const std::string &key) {
    mutex_lock();
    invalidate_url_unlocked(key, true);
    unlock();
}

// Marks the URL's object (when `itself`) and every variant of it invalid; those without users go.
void CacheSection::invalidate_url_unlocked(const std::string &url, bool itself) {
    std::vector<std::string> keys;
    if (itself)
        keys.push_back(url);
    if (auto v = variants_.find(url); v != variants_.end())
        keys.insert(keys.end(), v->second.keys.begin(), v->second.keys.end());
    for (const std::string &k : keys)
        if (CACHEMAP *cm = table_.find(k))
            drop_unlocked(cm);
}

