#include "app/pidfile.h"

#include "runtime/settings.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

static volatile bool pidfile_owned = false;

unsigned pid_check(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32] = {};
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        char *end = nullptr;
        long pid = n > 0 ? std::strtol(text, &end, 10) : 0;
        // pid 0 or a negative one would signal whole process groups; our own id is a stale file.
        if (end && end != text && pid > 0 && pid != getpid() && pid <= 4194304 &&
            (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return static_cast<unsigned>(pid);
    }
    unlink(path);
    // Exclusive creation: a link planted at the path is never followed.
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    char line[32];
    int len = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(getpid()));
    bool written = write(fd, line, static_cast<std::size_t>(len)) == len;
    close(fd);
    if (!written) {
        unlink(path);
        return 1;
    }
    pidfile_owned = true;
    return 0;
}

void pidfile_remove() {
    if (pidfile_owned && pidfile[0])
        unlink(pidfile);
}
