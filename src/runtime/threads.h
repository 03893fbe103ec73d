// The thread table: every thread of the process owns a slot, so that log lines carry the client id
// of the thread that wrote them and the status pages can show what each worker does.
//
// Workers are created on demand, one per connection being served, and reused: after a request a
// worker waits THREAD_TIMEOUT seconds for the next hand-over before it exits.
//
// Lock order: a client pool mutex may be held when threadlistlock is taken (never the reverse);
// global->lock is taken inside threadlistlock by rusage_update.
#pragma once

#include "runtime/settings.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>

struct CONNECTION_T;

enum ThreadState : int {
    THREAD_UNUSED = 0,
    THREAD_CLIENT = 1,   // serving a request
    THREAD_WAITING = 2,  // idle worker waiting for a hand-over
    THREAD_SPECIAL = 3,  // main thread, service thread, or worker handed work not yet started
    THREAD_PREFETCH = 4, // counted by reports; nothing sets it
};

using thread_start_fn = void *(*)(void *);

struct thread_entry_t {
    pthread_t thread{};
    std::condition_variable wakeup;      // an idle worker waits on it with threadlistlock
    CONNECTION_T *connection = nullptr;  // work handed to an idle worker
    // Written only by the slot's own thread (thread_set_clientid, which also gives it to the log).
    std::atomic<unsigned> client_id{0};
    int state = THREAD_UNUSED;
    int requests = 0;
    std::string ip, url, method;
    std::time_t since = 0;

    // How the slot's thread starts; read by the new thread under threadlistlock.
    thread_start_fn start = nullptr;
    void *start_arg = nullptr;
};

// Guards every field of every slot (except client_id, see above) and the hand-over.
extern std::mutex threadlistlock;
// Never destroyed: idle workers may still wait on a slot's condition variable at exit.
extern thread_entry_t *const threads;

struct thread_repo_t {
    int unused, client, waiting, special, prefetch;
    // The active connections: client connections a worker is serving now (a request in progress,
    // or a prefetch). Idle kept-alive connections waiting in the client pool are not among them.
    // The one definition the charts, the dashboard, the connections page and /metrics share.
    int active_connections() const { return client + prefetch; }
};

// Resets the first MAXTHREADS slots and gives slot 0 to the calling (main) thread.
void threads_init();
// Slot of the calling thread; a thread without a slot is a fatal assertion.
int thread_find();
// Slot of the calling thread, or -1; never asserts.
int thread_self_slot();
// Client id of the calling thread's slot; 0 for a thread without a slot.
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
void thread_report(thread_repo_t *report);
// The active connections now (thread_repo_t::active_connections of a fresh report).
int thread_active_connections();

// Adds the calling thread's CPU time and page faults to the totals in global.
void rusage_update();

// Starts a service thread (10 MiB stack) in the first free slot. Returns the slot or -1 (logged).
int thread_create_internal(thread_start_fn start, void *arg);
// Starts a worker (stack max_opt_stack) in a free slot released more than a second ago.
// Returns the slot, or -1 without a message when no slot qualifies or creation failed.
int thread_create(thread_start_fn start, void *arg);

// The per-connection work a worker does for each hand-over before it waits for the next one:
// serving the connection and passing it on (client pool, close). Installed at start-up.
using worker_body_fn = void (*)(CONNECTION_T *);
void threads_set_worker_body(worker_body_fn body);

// Hands a connection to a waiting worker, or starts a new one. Returns the slot or -1 (no worker
// available: the caller still owns the connection and closes it). O(1) when a worker is waiting.
int process_new(CONNECTION_T *connection);
// A worker thread's whole life: serves `connection`, then each connection handed over to it, and
// exits after THREAD_TIMEOUT seconds without work.
void process_entry(CONNECTION_T *connection);

// Seconds a worker in `slot` waits for the next request of a kept-alive client before pooling it:
// (MAXTHREADS - slot) / (MAXTHREADS + slot * overload_factor) in unsigned arithmetic.
unsigned thread_quick_wait(int slot);
