/*
 * Writes log records to size-limited append-only files, disposes of closed files by deleting them,
 * renaming them with a time stamp or queueing them for compression, and keeps that compression
 * queue. LogFile::append writes under the shared lock and takes the exclusive lock only to open,
 * close or rotate. Every close goes through close_unlocked, and a full or rotated file is handed
 * to log_dispose, which renames it with time_stamped_rename and may queue the new name with
 * add_to_ziplist. The queue is a deque guarded by ziplist_lock; a consumer reads its front with
 * ziplist_front and settles each attempt with ziplist_done.
 */
#include "runtime/logfile.h"

#include "runtime/settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The native log is a LogFile: nothing here logs (the compression, which does, is logrotate.cpp's).

bool write_all(int fd, const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        // An interrupted write is retried with the same data and length; a write of zero bytes
        // counts as a failure, so the loop cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Precondition: size > 0. A failed read counts as ending in a newline, so nothing is added when
// the last byte cannot be checked.
static bool ends_with_newline(int fd, std::uint64_t size) {
    char last = '\n';
    return pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1 || last == '\n';
}

LogFile::Result LogFile::append(const char *data, std::size_t len, const char *header) {
    int failed_fd = -1;
    {
        std::shared_lock shared(lock_);
        if (!path_[0])
            return Result::no_file;
        if (fd_ >= 0) {
            if (!write_all(fd_, data, len)) {
                failed_fd = fd_;
            } else {
                // fetch_add returns the size before this record, so adding len gives the size that
                // includes it; concurrent writers each see their own total.
                std::uint64_t size = size_.fetch_add(len) + len;
                if (LOG_SIZE_LIMIT <= 0 || size < static_cast<std::uint64_t>(LOG_SIZE_LIMIT))
                    return Result::written;
                // The shared lock must be released before the exclusive lock is taken on the same
                // mutex, or this thread would wait on itself.
                shared.unlock();
                std::lock_guard guard(lock_);
                // Another writer may have rotated it already.
                if (fd_ >= 0 && size_ >= static_cast<std::uint64_t>(LOG_SIZE_LIMIT)) {
                    close_unlocked();
                    log_dispose(path_);
                }
                return Result::written;
            }
        }
    }
    std::lock_guard guard(lock_);
    // The descriptor is closed only when fd_ is still the one that failed; if another thread
    // already closed or replaced it, that one is left alone.
    if (failed_fd >= 0) {
        if (fd_ == failed_fd)
            close_unlocked();
        return Result::write_failed;
    }
    if (!path_[0])
        return Result::no_file;
    // Reached when no file was open: opening happens only here, under the exclusive lock, so only
    // one thread creates or reopens the file.
    if (fd_ < 0) {
        fd_ = open(path_, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd_ < 0)
            return Result::open_failed;
        struct stat st{};
        // The count starts from the file's existing length, so a reopened file keeps counting
        // toward LOG_SIZE_LIMIT; if fstat fails it counts from 0.
        size_ = fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (size_ == 0 && header) {
            std::size_t hlen = std::strlen(header);
            if (!write_all(fd_, header, hlen)) {
                close_unlocked();
                return Result::write_failed;
            }
            size_ = hlen;
        } else if (size_ > 0 && !ends_with_newline(fd_, size_)) {
            // A file whose last record has no newline (an older format, or a write cut short by a
            // crash): end that line so that the next record does not join it.
            if (!write_all(fd_, "\n", 1)) {
                close_unlocked();
                return Result::write_failed;
            }
            size_ += 1;
        }
    }
    if (!write_all(fd_, data, len)) {
        close_unlocked();
        return Result::write_failed;
    }
    size_ += len;
    if (LOG_SIZE_LIMIT > 0 && size_ >= static_cast<std::uint64_t>(LOG_SIZE_LIMIT)) {
        close_unlocked();
        log_dispose(path_);
    }
    return Result::written;
}

void LogFile::rotate() {
    std::lock_guard guard(lock_);
    if (fd_ < 0)
        return;
    close_unlocked();
    log_dispose(path_);
}

void LogFile::close_for_test() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0)
        close_unlocked();
}

// Callers hold the exclusive lock and have checked fd_ >= 0. The data is synced before closing,
// and size_ is reset so that the next file counts from zero.
void LogFile::close_unlocked() {
    fsync(fd_);
    close(fd_);
    fd_ = -1;
    size_ = 0;
}

void log_dispose(const char *path) {
    // Any value other than 0 and 1 renames only. For 1 the file is queued only when the rename
    // succeeded; a failed rename leaves it in place and unqueued.
    switch (PROCESS_OLD_LOGS) {
    case 0:
        unlink(path);
        break;
    case 1: {
        std::string renamed = time_stamped_rename(path);
        if (!renamed.empty())
            add_to_ziplist(renamed.c_str());
        break;
    }
    default:
        time_stamped_rename(path);
        break;
    }
}

static bool exists(const std::string &path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

std::string time_stamped_rename(const char *path) {
    // dir stays empty for a file in "/" so that the format below gives "/<stamp>-<name>".
    char dir[PATH_MAX] = ".";
    // Example: "logs/native.log" gives dir "logs" and name "native.log"; a bare "native.log" keeps
    // dir ".".
    const char *slash = std::strrchr(path, '/');
    if (slash)
        std::snprintf(dir, sizeof dir, "%.*s",
                      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(slash - path), sizeof dir - 1)),
                      path);
    const char *name = slash ? slash + 1 : path;

    char stamp[32];
    std::time_t now = std::time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);

    // Two rotations within one second must not overwrite each other (nor the compressed copy of
    // the first), so a taken name gets a counter.
    for (int attempt = 0; attempt < 1000; attempt++) {
        char counter[16] = "";
        if (attempt > 0)
            std::snprintf(counter, sizeof counter, ".%d", attempt);
        char target[PATH_MAX + 64];
        // Example: attempt 0 gives "logs/<stamp>-native.log", attempt 2 gives
        // "logs/<stamp>.2-native.log".
        std::snprintf(target, sizeof target, "%s/%s%s-%s", dir, stamp, counter, name);
        if (exists(target) || exists(std::string(target) + ".gz"))
            continue;
        // RENAME_NOREPLACE covers a name taken between the checks and the rename: it then fails
        // with EEXIST and the next counter is tried. Any other error gives up, and after 1000
        // taken names an empty string is returned.
        if (renameat2(AT_FDCWD, path, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// The compression queue; ziplist_lock guards it and is held only around queue operations.
static std::mutex ziplist_lock;
static std::deque<std::string> zip_list;

int add_to_ziplist(const char *path) {
    std::lock_guard guard(ziplist_lock);
    zip_list.emplace_back(path);
    // The length includes this entry, so 1 means the queue was empty before.
    return static_cast<int>(zip_list.size());
}

int ziplist_length() {
    std::lock_guard guard(ziplist_lock);
    return static_cast<int>(zip_list.size());
}

// The entry is copied and stays queued until ziplist_done settles it.
bool ziplist_front(std::string *path) {
    std::lock_guard guard(ziplist_lock);
    if (zip_list.empty())
        return false;
    *path = zip_list.front();
    return true;
}

void ziplist_done(const std::string &path, bool retry) {
    std::lock_guard guard(ziplist_lock);
    // std::erase removes every entry equal to path, so duplicates collapse, and a retry puts a
    // single copy back at the end.
    std::erase(zip_list, path);
    if (retry)
        zip_list.push_back(path);
}
