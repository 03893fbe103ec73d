// Append-only log files that rotate by size: the native, access and extended logs share this.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

class LogFile {
public:
    enum class Result { written, no_file, open_failed, write_failed };

    // `path` is the setting buffer that holds the file name; an empty name means no file.
    explicit LogFile(const char *path) : path_(path) {}
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Appends one record with a single write where the kernel allows it (short writes are
    // completed). A file opened empty first receives `header` (when given); a file opened with an
    // unterminated last line first gets a newline, since records are lines. When the size reaches
    // LOG_SIZE_LIMIT (> 0) the file is closed and disposed of by PROCESS_OLD_LOGS; the next record
    // starts a new file. A failed write closes the file; the next record reopens it.
    Result append(const char *data, std::size_t len, const char *header = nullptr);

    // Closes the file if open and disposes of it by PROCESS_OLD_LOGS (SIGUSR1).
    void rotate();

    // Descriptor for the crash handlers, which cannot take the lock; -1 when closed.
    int fd_nolock() const { return fd_; }
    void close_for_test();

private:
    void close_unlocked();

    // Records are written under the shared lock: the file is opened with O_APPEND, so each write
    // lands whole at its end and writers need not wait for one another. Opening, closing and
    // rotating take the lock exclusively.
    const char *path_;
    std::shared_mutex lock_;
    int fd_ = -1;
    std::atomic<std::uint64_t> size_ = 0;
};

// Writes all of data to fd, completing short writes and retrying interrupted ones. False when a
// write fails or writes nothing.
bool write_all(int fd, const char *data, std::size_t len);

// Disposes of a closed log file by PROCESS_OLD_LOGS: 0 deletes it, 1 renames it with a time stamp
// and queues it for compression, 2 renames it only.
void log_dispose(const char *path);

// Renames path to "<dir>/<YYYYmmddHHMMSS>-<name>" (dir "." when path has none) without ever
// replacing an existing file: a second rotation in the same second gets "<stamp>.1-<name>", and
// so on. Returns the new name, or an empty string when the file could not be renamed (it stays).
std::string time_stamped_rename(const char *path);

// Queues a file for compression; returns the queue length.
int add_to_ziplist(const char *path);
// Number of queued files.
int ziplist_length();
// The queue's first file in `path`; false when the queue is empty. The compression (logrotate.h)
// takes its work from here.
bool ziplist_front(std::string *path);
// Takes `path` off the queue after an attempt to compress it, back at its end when `retry`.
void ziplist_done(const std::string &path, bool retry);
