// Opening descriptors when the process may be out of them: each wrapper frees the descriptors held
// by the idle pools and tries once more when the system call fails for lack of descriptors
// (ENFILE, or EMFILE for this process's own limit).
#pragma once

#include <cstdio>
#include <dirent.h>
#include <sys/socket.h>

int s_socket(int domain, int type, int protocol);
// accept4 with close-on-exec and non-blocking; -1 without a log line for ENOTSOCK (the listener
// was closed). Out of descriptors, the failure is logged and fd_failure() tried once a second at
// most; in between it fails at once, silently, with errno EMFILE or ENFILE.
int s_accept(int fd, struct sockaddr *addr, socklen_t *len);
int s_open(const char *path, int flags, int mode = 0);
int s_open64(const char *path, int flags, int mode = 0);
std::FILE *s_fopen(const char *path, const char *mode);
DIR *s_opendir(const char *path);

// Gives descriptors back when they have run out: logs it, then closes the idle client and server
// connections through the release start-up installed.
void fd_failure();
// What fd_failure runs to close the idle connections: the pools sit above this module (their
// sockets are opened through it), so config() installs their cleaning, before anything is
// accepted. None until then.
using FdReleaseFn = void (*)();
void fd_release_set(FdReleaseFn release);
// Raises this process's soft descriptor limit to its hard limit (start-up).
void fd_limit_raise();
