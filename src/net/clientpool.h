// The client keep-alive pool: between two requests a kept-alive client connection holds no worker.
// One thread watches every pooled connection and hands it back to a worker when it sends data,
// hangs up or stays idle too long.
//
// Built on epoll: adding, handing over and expiring a connection costs O(1) however many clients
// are idle. A pooled connection belongs to the pool alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class ClientPool {
public:
    ClientPool();
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    // Hands a connection to the pool. One never served (keepalive_client -1) goes straight to a
    // worker (closed when none can be had); any other is watched from the pool thread's next cycle.
    // Called by workers and the main thread; takes only incoming_lock_. Returns 0.
    int Add(CONNECTION_T *connection);
    // The pool thread's loop; never returns.
    [[noreturn]] void Poll();
    // One cycle: takes the new connections, waits at most `max_wait_ms` for events (-1: until one
    // arrives when the pool is empty, at most one second otherwise), hands over and expires.
    void PollOnce(int max_wait_ms = -1);
    // Interrupts the pool thread's wait.
    int Wakeup();
    // Closes every pooled connection (descriptor exhaustion, SIGHUP); any thread. Returns the count.
    int Clean();
    // Appends the connections page's table of pooled clients (client id, address, requests, idle
    // seconds), newest client first: at most `limit` of those whose id is below `before` (0: from
    // the newest). Returns the number of rows; *next (when given) receives the last id shown when
    // more remain, else 0: the cursor of the next page, which clients coming and going never shift.
    int show_connections(Filebuf *out, unsigned before = 0, std::size_t limit = SIZE_MAX, unsigned *next = nullptr);
    // Connections being watched.
    std::size_t size();

private:
    void watch_unlocked(CONNECTION_T *c);
    void unwatch_unlocked(CONNECTION_T *c);
    void hand_over_unlocked(CONNECTION_T *c, bool failed, int *threading_errors);
    void expire_unlocked(std::time_t now, int *threading_errors);

    // Expiry is kept in one-second slots: a connection sits in the slot of its deadline.
    static constexpr int WHEEL = 4096;

    int epoll_fd_ = -1;
    int wake_fd_ = -1; // eventfd; one pending wake-up at most

    std::mutex lock_; // guards everything below down to last_sweep_
    std::vector<CONNECTION_T *> by_fd_;   // pooled connection of each descriptor
    std::vector<unsigned> generation_;    // per descriptor, so that stale events are ignored
    CONNECTION_T *wheel_[WHEEL] = {};
    std::size_t pooled_ = 0;
    std::time_t last_sweep_;

    std::mutex incoming_lock_; // guards incoming_ and wake_pending_
    std::vector<CONNECTION_T *> incoming_;
    bool wake_pending_ = false;
};

// Service thread body: global->clientpool->Poll().
void *clientpool_thread(void *);
