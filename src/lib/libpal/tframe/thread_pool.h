// Thread pool: named workers, one task queue each, round-robin submission
// (from worker 1 again whenever no task is pending) and an idle event. One
// owning thread submits, waits and destroys.
#pragma once

#include <stdint.h>

#include <atomic>

struct os_thread;
struct pcond;
struct queue_ctx;

struct thread_pool_param {
    int threads;            // 0: one per online processor; the number used is written back
    const char *name;       // worker i is "<name>_<i>"
    const uint32_t *thread_words;   // two words stored with each thread, or NULL
};

struct thread_pool;

struct thread_worker {
    std::atomic<int> running;   // cleared by thread_ctx_exit
    os_thread *thread;
    queue_ctx *queue;
    std::atomic<int> pending;   // tasks given to this worker and not yet finished
    char name[256];
    thread_pool *pool;
};

struct thread_pool {
    int count;
    int submit;                 // owner only
    thread_worker *workers;
    pcond *idle;
};

typedef void (*thread_task_fn)(void *arg);

struct thread_task {
    thread_task_fn fn;
    void *arg;
};

// A pool, or NULL when memory, the event, a queue or a worker thread could not
// be had (nothing is left running then).
thread_pool *thread_pool_init(thread_pool_param *param);
// Queues one task: 0, or -1 (the task was not queued; arg stays with the caller).
int thead_ctx_create(thread_pool *pool, thread_task_fn fn, void *arg);
// 0 once no task is pending; -2 when timeout_ms passed first (< 0: no limit).
int thread_pool_wait_idle(thread_pool *pool, int timeout_ms);
// Stops every worker after its current task, frees what is still queued
// without running it, and frees the pool. Always 0.
int thread_ctx_exit(thread_pool *pool);
int thread_pool_count(thread_pool *pool);
int thread_pool_pending(thread_pool *pool);
