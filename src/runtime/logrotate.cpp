#include "runtime/logrotate.h"

#include "runtime/log.h"
#include "runtime/logfile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static bool exists(const std::string &path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// Copies source into target.gz; true only when every write and the final close succeeded.
static bool gzip_file(const std::string &source, const std::string &target, std::uint64_t *copied) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::printf("fopen failed to get infile[%s] pointer\n", source.c_str());
        return false;
    }
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    gzFile gz = out >= 0 ? gzdopen(out, "wb") : nullptr;
    if (!gz) {
        std::printf("fopen failed to get outfile[%s] pointer\n", target.c_str());
        if (out >= 0)
            close(out);
        close(in);
        return false;
    }
    // On the heap: thread-local or stack storage of this size would weigh on every thread.
    constexpr std::size_t BLOCK = 65536;
    std::unique_ptr<char[]> block(new char[BLOCK]);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, block.get(), BLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (gzwrite(gz, block.get(), static_cast<unsigned>(n)) != n) {
            ok = false;
            break;
        }
        *copied += static_cast<std::uint64_t>(n);
    }
    close(in);
    if (gzclose(gz) != Z_OK)
        ok = false;
    return ok;
}

int zip_files(void *) {
    std::string path;
    if (!ziplist_front(&path))
        return 0;
    std::string target = path + ".gz";
    putlog(LOG_DEBUG, "compressing: log file %s", path.c_str());
    std::uint64_t copied = 0;
    bool ok = gzip_file(path, target, &copied);
    if (ok) {
        putlog(LOG_ADVICE, "generated: compressed log file %s", target.c_str());
        if (copied > 0)
            unlink(path.c_str());
    } else {
        unlink(target.c_str());
        putlog(LOG_ERROR, "unable to compress log file %s, kept uncompressed", path.c_str());
    }
    // A file that vanished cannot be compressed later either; anything else is retried.
    ziplist_done(path, !ok && exists(path));
    return ok ? 1 : -1;
}

// Few and fixed after start-up: the signal thread reads them without a lock.
static constexpr int LOGROTATE_STEPS_MAX = 8;
static logrotate_step_fn logrotate_steps[LOGROTATE_STEPS_MAX];
static std::atomic<int> logrotate_step_count{0};

bool logrotate_step_add(logrotate_step_fn step) {
    int n = logrotate_step_count.load();
    if (n >= LOGROTATE_STEPS_MAX)
        return false;
    logrotate_steps[n] = step;
    logrotate_step_count.store(n + 1);
    return true;
}

void logrotate() {
    // One file at a time, each under its own lock: never two LogFile locks at once.
    native_log_rotate();
    for (int i = 0, n = logrotate_step_count.load(); i < n; i++)
        logrotate_steps[i]();
    compress_queued_logs();
}

void compress_queued_logs() {
    // A file that cannot be compressed stays queued for the timer; each is tried once here.
    for (int pending = ziplist_length(); pending > 0; pending--)
        zip_files();
}
