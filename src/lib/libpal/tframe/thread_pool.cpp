#include "libpal/tframe/thread_pool.h"

#include <immintrin.h>

#include <new>

#include "libpal/env/pcond.h"
#include "libpal/os/os_thread.h"
#include "liblog/log2.h"
#include "libpal/basic/queue.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"

namespace {

// A task often comes within microseconds of the last (the pieces of one
// buffer, calls in a row), and the waiter often has only a short wait:
// sleeping and being woken costs tens of microseconds each way (more on a
// virtual machine), so both sides look a while before they sleep.
constexpr uint64_t kSpinUs = 50;
// An idle worker sleeps this long between looks at its stop flag; exit
// wakes it at once with an empty task.
constexpr int kIdleWaitMs = 100;

template <class Ready>
bool spin_until(Ready ready, uint64_t us)
{
    const uint64_t end = os_clock_us() + us;
    for (;;) {
        if (ready())
            return true;
        for (int i = 0; i < 8; i++)
            _mm_pause();
        if (os_clock_us() >= end)
            return ready();
    }
}

void worker_stop_free(thread_worker *w)
{
    if (w->thread) {
        // Cooperative stop: the worker sees the flag once its current task
        // ends. Cancelling it could leave a queue or digest mutex held, so
        // there is no cancel here.
        int ret = os_thread_wait(w->thread, -1, nullptr);
        if (ret < 0)
            PAL_LOG(LOG2_DBG, "os_thread_wait_kill_exit [%s] ret=%d\n", w->name, ret);
        os_thread_free(w->thread);
        w->thread = nullptr;
    }
    if (w->queue) {
        void *item;
        while ((item = queue_pop_nowait(w->queue)) != nullptr) {
            w->pending.fetch_sub(1, std::memory_order_acq_rel);
            os_free(item);
        }
        queue_close(w->queue);
        w->queue = nullptr;
    }
}

int thread_pool_worker(void *arg)
{
    auto *w = static_cast<thread_worker *>(arg);
    thread_pool *pool = w->pool;
    PAL_LOG(LOG2_VERB, "==>\n");
    while (w->running.load(std::memory_order_acquire)) {
        auto *task = static_cast<thread_task *>(queue_pop_nowait(w->queue));
        if (!task) {
            if (thread_pool_pending(pool) == 0)
                pcond_signal(pool->idle);
            spin_until([w] { return !queue_empty(w->queue) || !w->running.load(std::memory_order_relaxed); },
                       kSpinUs);
            task = static_cast<thread_task *>(queue_pop_wait(w->queue, kIdleWaitMs));
            if (!task)
                continue;
        }
        if (task->fn)
            task->fn(task->arg);
        os_free(task);
        // Release: what the task wrote is visible to the owner that sees the
        // pending total drop.
        w->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    PAL_LOG(LOG2_VERB, "<==\n");
    return 0;
}

} // namespace

thread_pool *thread_pool_init(thread_pool_param *param)
{
    auto *pool = static_cast<thread_pool *>(os_zalloc(sizeof(thread_pool)));
    if (!pool)
        return nullptr;
    if (param->threads <= 0)
        param->threads = os_cpu_count();
    if (param->threads <= 0)
        param->threads = 1;
    const int n = param->threads;
    pool->workers = static_cast<thread_worker *>(os_calloc(static_cast<size_t>(n), sizeof(thread_worker)));
    if (!pool->workers) {
        PAL_LOG(LOG2_ERR, "malloc workq failed!\n");
        os_free(pool);
        return nullptr;
    }
    for (int i = 0; i < n; i++)
        new (&pool->workers[i]) thread_worker{};
    pool->count = n;
    pool->idle = pcond_new();
    bool ok = pool->idle != nullptr;
    const queue_param qp = {};
    for (int i = 0; ok && i < n; i++) {
        thread_worker *w = &pool->workers[i];
        str_sprintf_s2(w->name, sizeof w->name, "%s_%d", param->name ? param->name : "thread_pool", i);
        w->pool = pool;
        w->queue = queue_open(&qp);
        if (!w->queue) {
            ok = false;
            break;
        }
        w->running.store(1, std::memory_order_release);
        w->thread = os_thread_init2(w->name, thread_pool_worker, w, 0, param->thread_words);
        if (!w->thread) {
            // A worker without a thread would hold tasks that never run.
            PAL_LOG(LOG2_ERR, "thread pool [%s]: worker %d could not start\n", w->name, i);
            ok = false;
        }
    }
    if (!ok) {
        thread_ctx_exit(pool);
        return nullptr;
    }
    pool->submit = 0;
    return pool;
}

int thead_ctx_create(thread_pool *pool, thread_task_fn fn, void *arg)
{
    if (!pool)
        return -1;
    if (thread_pool_pending(pool) == 0) {
        pcond_reset(pool->idle);
        // Every worker is free: deal from the start again, so that bursts of
        // a few tasks go to the workers that ran the last burst and may
        // still be awake.
        pool->submit = 0;
    }
    pool->submit++;
    thread_worker *w = &pool->workers[static_cast<unsigned>(pool->submit) % static_cast<unsigned>(pool->count)];
    auto *task = static_cast<thread_task *>(os_zalloc(sizeof(thread_task)));
    if (!task)
        return -1;
    task->fn = fn;
    task->arg = arg;
    // Counted before it is queued, so the pending total never runs below the
    // tasks still to finish.
    w->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push_wait(w->queue, task, 0) != 0) {
        w->pending.fetch_sub(1, std::memory_order_acq_rel);
        PAL_LOG(LOG2_ERR, "Failed to push task to queue");
        os_free(task);
        return -1;
    }
    return 0;
}

int thread_pool_wait_idle(thread_pool *pool, int timeout_ms)
{
    if (spin_until([pool] { return thread_pool_pending(pool) == 0; }, kSpinUs))
        return 0;
    const uint64_t start = os_clock_ms();
    pcond_wait(pool->idle, timeout_ms);
    for (;;) {
        if (thread_pool_pending(pool) == 0)
            return 0;
        if (timeout_ms >= 0 && os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms))
            return -2;
        pcond_wait(pool->idle, 1);
    }
}

int thread_ctx_exit(thread_pool *pool)
{
    if (!pool)
        return 0;
    // Tell every worker first, so they wind down together.
    for (int i = 0; i < pool->count; i++) {
        PAL_LOG(LOG2_VERB, "[%s]\n", pool->workers[i].name);
        pool->workers[i].running.store(0, std::memory_order_release);
    }
    // An empty task wakes a sleeping worker to see the flag; without one it
    // sees it within kIdleWaitMs.
    for (int i = 0; i < pool->count; i++) {
        thread_worker *w = &pool->workers[i];
        if (!w->queue)
            continue;
        auto *wake = static_cast<thread_task *>(os_zalloc(sizeof(thread_task)));
        if (!wake)
            continue;
        w->pending.fetch_add(1, std::memory_order_acq_rel);
        if (queue_push_wait(w->queue, wake, 0) != 0) {
            w->pending.fetch_sub(1, std::memory_order_acq_rel);
            os_free(wake);
        }
    }
    for (int i = 0; i < pool->count; i++)
        worker_stop_free(&pool->workers[i]);
    pcond_free(pool->idle);
    for (int i = 0; i < pool->count; i++)
        pool->workers[i].~thread_worker();
    os_free(pool->workers);
    os_free(pool);
    return 0;
}

int thread_pool_count(thread_pool *pool)
{
    return pool->count;
}

int thread_pool_pending(thread_pool *pool)
{
    int total = 0;
    for (int i = 0; i < pool->count; i++)
        total += pool->workers[i].pending.load(std::memory_order_acquire);
    return total;
}
