// The disk stores: one text journal per store from which the index is rebuilt at start-up, and the
// reconfiguration that re-reads them.
#include "cache/cache.h"
#include "cache/internal.h"

#include "config/regexp.h"
#include "http/url.h"
#include "runtime/global.h"
#include "runtime/log.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kRecordMax = 8191;
constexpr std::size_t kLineMax = 8192;

// One record, without its line end.
int record_format(const CACHEMAP *cm, char *out, std::size_t size) {
    return std::snprintf(out, size, "%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s\t%u",
                         cm->flags & ~CACHE_MAPPING, cm->key.c_str(), cm->size,
                         static_cast<unsigned long>(cm->stored), static_cast<unsigned long>(cm->accessed),
                         static_cast<unsigned long>(cm->lastmod_min), static_cast<unsigned long>(cm->max_age),
                         static_cast<unsigned long>(cm->default_age), cm->lastmod_factor, cm->md5,
                         cm->min_fresh);
}

// A field that must be a plain decimal number; false for anything else (a garbage line is skipped).
template <class T> bool number(const char *text, T *out) {
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno || *end || v < 0)
        return false;
    *out = static_cast<T>(v);
    return true;
}

bool key_plausible(const char *key) {
    std::size_t n = std::strlen(key);
    if (n == 0 || n > CacheSection::KEY_MAX || !std::strstr(key, "://"))
        return false;
    for (const char *p = key; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    return true;
}

bool md5_plausible(const char *text) {
    std::size_t n = std::strlen(text);
    if (n == 0 || n > 31)
        return false;
    for (const char *p = text; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

// Makes a rename durable: the directory entry itself must reach the disk.
void directory_sync(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

} // namespace

void CacheSection::journal_close(Store *store) {
    if (store->journal_fd >= 0) {
        fsync(store->journal_fd);
        ::close(store->journal_fd);
        store->journal_fd = -1;
    }
}

void CacheSection::journal_add(CACHEMAP *cm) {
    Store *store = cm->store;
    if (!store || store->directory.empty())
        return;
    std::string path = store->directory + "/journal";
    if (store->journal_fd < 0) {
        store->journal_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (store->journal_fd < 0) {
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s", "journal_add", errno,
                   strerror(errno), path.c_str());
            return;
        }
        fchmod(store->journal_fd, 0644);
        putlog(LOG_DEBUG | LOG_CACHE, "opened new %s", path.c_str());
    }
    char line[kRecordMax + 2];
    line[0] = '\n';
    int n = record_format(cm, line + 1, kRecordMax + 1);
    std::size_t len = 1 + std::min<std::size_t>(static_cast<std::size_t>(n < 0 ? 0 : n), kRecordMax);
    if (::write(store->journal_fd, line, len) != static_cast<ssize_t>(len))
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s", "journal_add", errno,
               strerror(errno), store->journal_fd, path.c_str());
    store->records++;
    unsigned limit = *journal_records_ ? *journal_records_ : 128000;
    if (store->records >= limit)
        journal_write(store, false);
}

void CacheSection::journal_write(Store *store, bool force) {
    std::time_t t = now();
    if (!force && store->rewritten && t - store->rewritten < 30)
        return;
    std::string path = store->directory + "/journal";
    std::string fresh = store->directory + "/journal.new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0)
            ::close(fd);
        putlog(LOG_ERROR | LOG_CACHE, "failed to open new journal: %s", fresh.c_str());
        return;
    }
    fchmod(fd, 0644);
    putlog(LOG_DEBUG | LOG_CACHE, "writing new journal for %s", store->directory.c_str());
    char line[kRecordMax + 1];
    table_.each([&](CACHEMAP *cm) {
        if (cm->store == store) {
            int n = record_format(cm, line, sizeof line);
            if (n > 0 && static_cast<std::size_t>(n) <= kRecordMax)
                std::fprintf(out, "%s\n", line);
        }
    });
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    if (!ok || fsync(fd) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal", fresh.c_str(), errno,
               strerror(errno));
        ok = false;
    }
    if (std::fclose(out) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fclose] unable to close the file pointer", fresh.c_str());
        ok = false;
    }
    journal_close(store);
    if (!ok)
        return; // the old journal stays the record
    // Renamed over the old one: at every moment one complete journal is in place.
    if (std::rename(fresh.c_str(), path.c_str()) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed", path.c_str(), errno,
               strerror(errno));
        return;
    }
    directory_sync(store->directory);
    store->records = 0;
    store->rewritten = t;
}

// Whether anything besides the journal files lies in the store's directory.
static bool directory_holds_objects(const std::string &directory) {
    DIR *dir = opendir(directory.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name.substr(0, 7) != "journal") {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// One journal line's fields, checked.
struct JournalRecord {
    int flags = 0;
    const char *key = nullptr;
    std::size_t size = 0;
    unsigned long stored = 0, accessed = 0;
    bool with_params = false; // the refresh rule's parameters were recorded
    unsigned long params[4] = {0, 0, 0, 0};
    unsigned long min_fresh = 0;
    const char *md5 = nullptr; // null for a record without one
};

namespace {

// Splits `line` (its line end taken off) at its tabs and checks every field; false for a line
// that is no record (it is skipped).
bool record_parse(char *line, JournalRecord *r) {
    char *fields[11] = {};
    int count = 0;
    for (char *p = line; count < 11;) {
        fields[count++] = p;
        char *tab = std::strchr(p, '\t');
        if (!tab)
            break;
        *tab = '\0';
        p = tab + 1;
    }
    if (count < 5)
        return false;
    if (!number(fields[0], &r->flags) || !key_plausible(fields[1]) || !number(fields[2], &r->size) ||
        !number(fields[3], &r->stored) || !number(fields[4], &r->accessed))
        return false;
    r->key = fields[1];
    r->with_params = count >= 9;
    if (r->with_params && !(number(fields[5], &r->params[0]) && number(fields[6], &r->params[1]) &&
                            number(fields[7], &r->params[2]) && number(fields[8], &r->params[3])))
        return false;
    if (count >= 10 && !md5_plausible(fields[9]))
        return false;
    r->md5 = count >= 10 ? fields[9] : nullptr;
    // The minimum freshness came later than the other parameters: a record without it was
    // written under a rule that had none.
    return count < 11 || number(fields[10], &r->min_fresh);
}

} // namespace

// The store's journal, or the new one a rewrite left before its rename; null (logged) when there is
// neither.
FILE *CacheSection::journal_open(Store *store) {
    std::string path = store->directory + "/journal";
    FILE *in = std::fopen(path.c_str(), "re");
    if (!in) {
        path += ".new";
        in = std::fopen(path.c_str(), "re");
    }
    if (!in) {
        // A store that holds nothing (a first start) has lost nothing.
        if (directory_holds_objects(store->directory))
            putlog(LOG_WARNING | LOG_CACHE, "store: %s journal missing, all cached objects have been lost",
                   store->directory.c_str());
        else
            putlog(LOG_CACHE, "store: %s is empty, starting without a journal", store->directory.c_str());
        return nullptr;
    }
    putlog(LOG_CACHE, "reading journal: %s", path.c_str());
    return in;
}

void CacheSection::journal_read(Store *store) {
    FILE *in = journal_open(store);
    if (!in)
        return;
    char line[kLineMax + 1];
    while (std::fgets(line, sizeof line, in)) {
        std::size_t len = std::strlen(line);
        if (len == kLineMax && line[len - 1] != '\n') {
            // Longer than any record we write: skip the rest of it.
            int ch;
            while ((ch = std::fgetc(in)) != EOF && ch != '\n') {
            }
            continue;
        }
        if (len && line[len - 1] == '\n')
            line[--len] = '\0';
        JournalRecord r;
        if (record_parse(line, &r))
            journal_take(store, r);
    }
    std::fclose(in);
    table_.age_sort();
    journal_settle(store);
}

// A record read back: the object of its key made as the record says, unless a newer state of it
// is known (in use now, kept by another store more recently, or held in memory only).
void CacheSection::journal_take(Store *store, const JournalRecord &r) {
    std::string key = r.key;
    CACHEMAP *cm = table_.find(key);
    if (cm && cm->refcount > 0)
        return;
    if (cm && cm->store && cm->store != store && cm->stored > static_cast<std::time_t>(r.stored))
        return;
    if (cm && !cm->store && (cm->flags & CACHE_MEM))
        return; // a memory-only object of the same URL is what is served now
    if (!cm)
        cm = object_new(key);
    if (std::size_t at = key.find(" vary="); at != std::string::npos) {
        std::size_t end = key.rfind(';');
        variant_register(key.substr(0, at), key, end > at + 6 ? key.substr(at + 6, end - at - 6) : "");
    }
    if (!(cm->flags & CACHE_MEM))
        cm->size = r.size;
    cm->accessed = static_cast<std::time_t>(r.accessed);
    // Whether it is mapped is this process's fact, not the journal's.
    cm->flags = (r.flags & ~(CACHE_MEM | CACHE_COND | CACHE_MAPPING)) | (cm->addr ? CACHE_MEM : 0);
    cm->stored = static_cast<std::time_t>(r.stored);
    table_.age_place(cm, true);
    if (r.with_params) {
        cm->lastmod_min = static_cast<unsigned>(r.params[0]);
        cm->max_age = static_cast<unsigned>(r.params[1]);
        cm->default_age = static_cast<unsigned>(r.params[2]);
        cm->lastmod_factor = static_cast<unsigned>(r.params[3]);
        cm->min_fresh = static_cast<unsigned>(r.min_fresh);
    } else {
        int kept = cm->flags;
        select_refresh(nullptr, cm);
        cm->flags = kept; // a rule that refuses new objects does not drop stored ones
    }
    if (r.md5)
        std::snprintf(cm->md5, sizeof cm->md5, "%s", r.md5);
    else
        std::strcpy(cm->md5, "0");
    cm->store = store;
}

// What the journal leaves: complete objects stay, anything else goes with its file.
void CacheSection::journal_settle(Store *store) {
    table_.each([&](CACHEMAP *cm) {
        if (cm->store != store || cm->refcount > 0)
            return;
        bool mapped = cm->addr != nullptr;
        cm->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM | CACHE_COND |
                       CACHE_BUFFERWAIT);
        if (mapped)
            cm->flags |= CACHE_MEM;
        bool keep = (cm->flags & CACHE_DISK) && !(cm->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD));
        if (keep)
            return;
        putlog(LOG_CACHE, "object %s final state was invalid: %d", cm->key.c_str(), cm->flags);
        if (mapped)
            mem_delete(cm);
        if (!store->directory.empty())
            unlink_list_add(object_path(store, cm->key));
        cm->flags &= ~CACHE_DISK;
        variant_forget(cm);
        table_.remove(cm);
        delete cm;
    });
}

// ---- reconfiguration -------------------------------------------------------------------------------

void CacheSection::update() {
    for (Store &store : stores_)
        journal_close(&store);
    std::list<Store> previous = std::move(stores_);
    stores_.clear();
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        Store s;
        s.enabled = f[0].value != 0;
        s.comment = f[1].text;
        s.profiles = f[2].strings;
        s.directory = f[3].text;
        while (s.directory.size() > 1 && s.directory.back() == '/')
            s.directory.pop_back();
        s.size = f[4].lvalue;
        s.clean_amount = f[5].uvalue;
        s.md5 = f[6].value != 0;
        stores_.push_back(std::move(s));
    }
    refresh_.clear();
    for (const Item &item : subsections[1].items) {
        const FieldVector &f = item.fields;
        Refresh r;
        r.enabled = f[0].value != 0;
        r.profiles = f[2].strings;
        r.cache = f[3].value != 0;
        r.lastmod_min = f[4].uvalue;
        r.max_age = f[5].uvalue;
        r.default_age = f[6].uvalue;
        r.lastmod_factor = f[7].uvalue;
        // Keys hold paths with bytes beyond ASCII percent-encoded: so is the pattern read.
        r.url = condition_compile(url_pattern_canonical(f[8].text), "section cache, refresh entry " +
                                                                        std::to_string(refresh_.size() + 1) +
                                                                        ", field url");
        // A rule meant for a few URLs must not take every URL because its pattern is wrong.
        r.url_broken = !f[8].text.empty() && !r.url;
        r.min_fresh = f[9].uvalue;
        refresh_.push_back(std::move(r));
    }
    stores_update(previous);
}

void CacheSection::stores_update(std::list<Store> &previous) {
    auto configured = [&](const std::string &dir) -> Store * {
        for (Store &s : stores_)
            if (!s.directory.empty() && s.directory == dir)
                return &s;
        return nullptr;
    };
    // Objects follow their store to its new record; a store no longer configured lets go of them.
    table_.each([&](CACHEMAP *cm) {
        if (!cm->store)
            return;
        if (Store *s = configured(cm->store->directory)) {
            cm->store = s;
        } else if ((cm->flags & CACHE_MEM) || cm->refcount > 0) {
            cm->flags &= ~CACHE_DISK;
            cm->store = nullptr; // its file stays where it is
        } else {
            variant_forget(cm);
            table_.remove(cm);
            delete cm;
        }
    });
    previous.clear();
    for (Store &s : stores_) {
        journal_close(&s);
        s.rewritten = 0;
        if (s.directory.empty() || !s.enabled || config_check_only)
            continue;
        if (mkdir(s.directory.c_str(), 0755) == 0)
            chmod(s.directory.c_str(), 0755);
        journal_read(&s);
        // Every attached object counts, in use or not: what is taken off later must have been added.
        s.objects = 0;
        s.used = 0;
        table_.each([&](CACHEMAP *cm) {
            if (cm->store == &s && (cm->flags & CACHE_DISK)) {
                s.objects++;
                s.used += cm->size;
            }
        });
        s.full = s.used > s.size;
        journal_write(&s, true);
    }
}
