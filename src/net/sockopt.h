// Small socket-option helpers shared by the transfer code.
#pragma once

// TCP_NODELAY; 0 or -errno (logged). Nothing for fd < 1.
int set_nodelay(int fd, bool on);
// TCP_QUICKACK; the setsockopt result.
int SetACK(int fd, bool on);
// Abortive close on the next close(): SO_LINGER on with 0 seconds, and TCP_LINGER2 0.
void net_linger_off(int fd);
// on: clear O_NONBLOCK; off: set it. 0 or errno (logged). Nothing for fd < 0.
int net_blocking(int fd, bool on);
// Bytes waiting to be read (FIONREAD) / not yet acknowledged by the peer (TIOCOUTQ): 1 when
// non-zero, 0 when zero, -errno when the query fails (n is then 0); -1 for fd < 1.
int net_get_unread(int fd, unsigned long &n);
int net_get_unsent(int fd, unsigned long &n);
// The socket's pending error (SO_ERROR, cleared by reading it), logged with the caller's tag and
// line; errno when the query itself fails; 0 when there is none.
int net_get_error(int fd, const char *tag, int line);
