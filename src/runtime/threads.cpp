#include "runtime/threads.h"

#include "runtime/log.h"
#include "runtime/assert.h"
#include "runtime/global.h"

#include <chrono>
#include <cstring>
#include <limits.h>
#include <sys/resource.h>

static constexpr const char kModule[] = "src/main";

// Service threads get a fixed, generous stack; they are few and long-lived.
static constexpr std::size_t SERVICE_STACK = 10485760;

std::mutex threadlistlock;
thread_entry_t *const threads = new thread_entry_t[kv::THREAD_TABLE_SIZE];

// The calling thread's slot, so that the log path finds its client id without the table lock.
static thread_local int self_slot = -1;

static worker_body_fn worker_body = nullptr;

namespace {

// Unused slots in release order, so the head is the slot released longest ago: a new worker takes
// the head or nothing (slots released within the last second are not reused at once). A slot whose
// thread failed to start goes back to the front. Guarded by threadlistlock.
struct FreeSlots {
    int ring[kv::THREAD_TABLE_SIZE];
    int head = 0, count = 0;

    void clear() { head = count = 0; }
    bool empty() const { return count == 0; }
    int front() const { return ring[head]; }
    int pop_front() {
        int slot = ring[head];
        head = (head + 1) % kv::THREAD_TABLE_SIZE;
        count--;
        return slot;
    }
    void push_back(int slot) {
        ring[(head + count) % kv::THREAD_TABLE_SIZE] = slot;
        count++;
    }
    void push_front(int slot) {
        head = (head + kv::THREAD_TABLE_SIZE - 1) % kv::THREAD_TABLE_SIZE;
        ring[head] = slot;
        count++;
    }
};

// Idle workers as a stack (the most recently idle worker has the warmest cache) with each slot's
// position, so that a worker that times out leaves in O(1). Guarded by threadlistlock.
struct WaitingSlots {
    int stack[kv::THREAD_TABLE_SIZE];
    int position[kv::THREAD_TABLE_SIZE];
    int count = 0;

    void clear() { count = 0; }
    void push(int slot) {
        position[slot] = count;
        stack[count++] = slot;
    }
    int pop() { return stack[--count]; }
    void remove(int slot) {
        int at = position[slot];
        int last = stack[--count];
        stack[at] = last;
        position[last] = at;
    }
};

FreeSlots free_slots;
WaitingSlots waiting_slots;

} // namespace

void threads_init() {
    std::lock_guard guard(threadlistlock);
    free_slots.clear();
    waiting_slots.clear();
    for (int slot = 0; slot < MAXTHREADS; slot++) {
        thread_entry_t &e = threads[slot];
        e.thread = pthread_t{};
        e.state = THREAD_UNUSED;
        e.connection = nullptr;
        e.client_id.store(0, std::memory_order_relaxed);
        e.requests = 0;
        e.since = 0;
        if (slot > 0)
            free_slots.push_back(slot);
    }
    threads[0].thread = pthread_self();
    threads[0].state = THREAD_SPECIAL;
    self_slot = 0;
    log_clientid_set(0);
}

int thread_self_slot() { return self_slot; }

int thread_find() {
    int slot = self_slot;
    if (slot < 0) [[unlikely]]
        fatal_assertion(kModule, __LINE__, "thread_find");
    return slot;
}

unsigned thread_get_clientid() {
    // A thread without a slot (a library's thread, a test) logs as client 0: asserting here would
    // log, and so recurse.
    int slot = self_slot;
    return slot < 0 ? 0 : threads[slot].client_id.load(std::memory_order_relaxed);
}

void thread_set_clientid(unsigned id) {
    int slot = self_slot;
    if (slot < 0) [[unlikely]]
        fatal_assertion(kModule, __LINE__, "thread_set_clientid");
    threads[slot].client_id.store(id, std::memory_order_relaxed);
    log_clientid_set(id);
}

void thread_report(thread_repo_t *report) {
    *report = {};
    std::lock_guard guard(threadlistlock);
    for (int slot = 0; slot < MAXTHREADS; slot++) {
        switch (threads[slot].state) {
        case THREAD_UNUSED: report->unused++; break;
        case THREAD_CLIENT: report->client++; break;
        case THREAD_WAITING: report->waiting++; break;
        case THREAD_SPECIAL: report->special++; break;
        case THREAD_PREFETCH: report->prefetch++; break;
        }
    }
}

int thread_active_connections() {
    thread_repo_t report{};
    thread_report(&report);
    return report.active_connections();
}

void rusage_update() {
    if (!global)
        return;
    struct rusage usage{};
    // Per thread: each exiting worker adds its own share, so nothing is counted twice.
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return;
    std::lock_guard guard(global->lock);
    global->usertime.tv_sec += usage.ru_utime.tv_sec;
    global->usertime.tv_usec += usage.ru_utime.tv_usec;
    global->systime.tv_sec += usage.ru_stime.tv_sec;
    global->systime.tv_usec += usage.ru_stime.tv_usec;
    for (struct timeval *t : {&global->usertime, &global->systime}) {
        t->tv_sec += t->tv_usec / 1000000;
        t->tv_usec %= 1000000;
    }
    global->minflt += static_cast<unsigned long>(usage.ru_minflt);
    global->majflt += static_cast<unsigned long>(usage.ru_majflt);
}

// ---- thread creation ---------------------------------------------------------------------------

static void *thread_trampoline(void *slot_as_pointer) {
    int slot = static_cast<int>(reinterpret_cast<intptr_t>(slot_as_pointer));
    self_slot = slot;
    thread_start_fn start;
    void *arg;
    {
        std::lock_guard guard(threadlistlock);
        threads[slot].thread = pthread_self();
        start = threads[slot].start;
        arg = threads[slot].start_arg;
    }
    return start(arg);
}

// Starts the slot's thread. The slot is already taken (state 3); on failure it returns to the front
// of the free list. The lock is not held: thread creation is slow and the hand-over path needs it.
static int start_in_slot(int slot, thread_start_fn start, void *arg, std::size_t stack, const char *function,
                         bool logged) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        if (logged)
            putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, %s", err, strerror(err),
                   function,
                   std::strcmp(function, "thread_create") == 0 ? "failed to initialize thread"
                                                                : "failed to inititalise thread");
    } else if ((err = pthread_attr_setstacksize(&attr, stack)) != 0) {
        if (logged)
            putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %zu",
                   err, strerror(err), function, stack);
    } else if ((err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
        if (logged)
            putlog(LOG_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", err,
                   strerror(err), function);
    } else {
        {
            std::lock_guard guard(threadlistlock);
            threads[slot].start = start;
            threads[slot].start_arg = arg;
        }
        pthread_t handle;
        err = pthread_create(&handle, &attr, thread_trampoline, reinterpret_cast<void *>(intptr_t{slot}));
        if (err != 0 && logged)
            putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", err, strerror(err),
                   function);
    }
    pthread_attr_destroy(&attr);
    if (err == 0)
        return slot;
    std::lock_guard guard(threadlistlock);
    threads[slot].state = THREAD_UNUSED;
    threads[slot].connection = nullptr;
    free_slots.push_front(slot);
    return -1;
}

static void take_slot_unlocked(int slot, void *arg) {
    thread_entry_t &e = threads[slot];
    e.state = THREAD_SPECIAL;
    e.ip.clear();
    e.url.clear();
    e.method.clear();
    e.connection = static_cast<CONNECTION_T *>(arg);
    e.requests = 0;
    e.client_id.store(0, std::memory_order_relaxed);
}

int thread_create_internal(thread_start_fn start, void *arg) {
    int slot;
    {
        std::lock_guard guard(threadlistlock);
        if (free_slots.empty()) {
            putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
            return -1;
        }
        slot = free_slots.pop_front();
        take_slot_unlocked(slot, arg);
    }
    return start_in_slot(slot, start, arg, SERVICE_STACK, "thread_create_internal", true);
}

int thread_create(thread_start_fn start, void *arg) {
    int slot;
    {
        std::lock_guard guard(threadlistlock);
        if (free_slots.empty() || threads[free_slots.front()].since >= std::time(nullptr) - 1)
            return -1;
        slot = free_slots.pop_front();
        take_slot_unlocked(slot, arg);
    }
    return start_in_slot(slot, start, arg, static_cast<std::size_t>(max_opt_stack), "thread_create", false);
}

// ---- workers -----------------------------------------------------------------------------------

void threads_set_worker_body(worker_body_fn body) { worker_body = body; }

static void *worker_thread(void *connection) {
    process_entry(static_cast<CONNECTION_T *>(connection));
    return nullptr;
}

int process_new(CONNECTION_T *connection) {
    {
        std::lock_guard guard(threadlistlock);
        if (waiting_slots.count > 0) {
            int slot = waiting_slots.pop();
            thread_entry_t &e = threads[slot];
            e.connection = connection;
            e.state = THREAD_SPECIAL;
            e.wakeup.notify_one();
            return slot;
        }
    }
    return thread_create(worker_thread, connection);
}

void process_entry(CONNECTION_T *connection) {
    FATAL_ASSERT(worker_body != nullptr);
    int slot = thread_find();
    thread_entry_t &e = threads[slot];
    std::unique_lock guard(threadlistlock, std::defer_lock);
    for (;;) {
        worker_body(connection);

        guard.lock();
        e.method.clear();
        e.url.clear();
        e.ip.clear();
        e.state = THREAD_WAITING;
        e.connection = nullptr;
        e.requests = 0;
        waiting_slots.push(slot);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(THREAD_TIMEOUT);
        while (!e.connection && e.wakeup.wait_until(guard, deadline) == std::cv_status::no_timeout) {
        }
        // A connection handed over just as the wait timed out is served: process_new already took
        // this slot off the waiting stack and the client expects an answer.
        if (e.connection) {
            connection = e.connection;
            e.connection = nullptr;
            e.state = THREAD_CLIENT;
            guard.unlock();
            continue;
        }
        waiting_slots.remove(slot);
        rusage_update();
        e.state = THREAD_UNUSED;
        e.client_id.store(0, std::memory_order_relaxed);
        e.since = std::time(nullptr);
        free_slots.push_back(slot);
        guard.unlock();
        self_slot = -1;
        log_clientid_set(0);
        return;
    }
}

unsigned thread_quick_wait(int slot) {
    unsigned max = static_cast<unsigned>(MAXTHREADS);
    unsigned s = static_cast<unsigned>(slot);
    unsigned divisor = overload_factor < 1 ? max + s : max + s * static_cast<unsigned>(overload_factor);
    return divisor == 0 ? 0 : (max - s) / divisor;
}
