// Thread pool: dealing, idle waits, time-outs, exit with queued tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "libpal/env/tid_name.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/tframe/thread_pool.h"

namespace {

using clk = std::chrono::steady_clock;

long ms_since(clk::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count();
}

// A gate that tasks wait on until the test opens it.
struct gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
};

void wait_gate(void *arg)
{
    auto *g = static_cast<gate *>(arg);
    g->entered++;
    while (!g->open.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void count_task(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

std::mutex g_names_mu;
std::set<std::string> g_names;
// Records the worker's name, then holds it at the gate, so that tasks given
// while it waits are dealt to the other workers.
void name_task(void *arg)
{
    char buf[300];
    os_thread_name_get(buf, sizeof buf);
    {
        std::lock_guard<std::mutex> l(g_names_mu);
        g_names.insert(buf);
    }
    wait_gate(arg);
}

} // namespace

TEST(ThreadPool, ZeroThreadsMeansOnePerProcessor)
{
    thread_pool_param p = {};
    p.name = "tp_cpu";
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(p.threads, os_cpu_count());
    EXPECT_GE(p.threads, 1);
    EXPECT_EQ(thread_pool_count(pool), p.threads);
    auto t0 = clk::now();
    EXPECT_EQ(thread_pool_wait_idle(pool, 1000), 0);   // never got a task
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPool, DealsRoundRobinFromWorkerOne)
{
    thread_pool_param p = {3, "tp_deal", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    gate g;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(thead_ctx_create(pool, wait_gate, &g), 0);
    // Tasks 1..5 went to workers 1, 2, 0, 1, 2.
    EXPECT_EQ(pool->workers[0].pending.load(), 1);
    EXPECT_EQ(pool->workers[1].pending.load(), 2);
    EXPECT_EQ(pool->workers[2].pending.load(), 2);
    EXPECT_EQ(thread_pool_pending(pool), 5);
    g.open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
    EXPECT_EQ(g.entered.load(), 5);
    EXPECT_EQ(thread_pool_pending(pool), 0);
    // Once idle, dealing starts again from worker 1: a short burst goes to
    // the workers of the last one.
    gate g2;
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &g2), 0);
    EXPECT_EQ(pool->workers[1].pending.load(), 1);
    EXPECT_EQ(thread_pool_pending(pool), 1);
    g2.open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
    thread_ctx_exit(pool);
}

TEST(ThreadPool, ManyCyclesRunEveryTask)
{
    thread_pool_param p = {4, "tp_cycles", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> n{0};
    for (int cycle = 1; cycle <= 50; cycle++) {
        for (int i = 0; i < 37; i++)
            ASSERT_EQ(thead_ctx_create(pool, count_task, &n), 0);
        ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
        // Once idle, every task of the cycle has run.
        ASSERT_EQ(n.load(), 37 * cycle);
    }
    // A task without a function is counted as done.
    ASSERT_EQ(thead_ctx_create(pool, nullptr, nullptr), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, 5000), 0);
    thread_ctx_exit(pool);
}

TEST(ThreadPool, WaitTimesOutWhileATaskRuns)
{
    thread_pool_param p = {2, "tp_timeout", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    gate g;
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &g), 0);
    auto t0 = clk::now();
    EXPECT_EQ(thread_pool_wait_idle(pool, 50), -2);
    EXPECT_GE(ms_since(t0), 45);
    g.open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool, 5000), 0);
    thread_ctx_exit(pool);
}

TEST(ThreadPool, ExitFreesQueuedTasksWithoutRunningThem)
{
    thread_pool_param p = {1, "tp_exit", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    gate g;
    std::atomic<int> ran{0};
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &g), 0);
    while (g.entered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(thead_ctx_create(pool, count_task, &ran), 0);
    // Exit waits for the running task (no cancel) but runs nothing queued.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g.open = true;
    });
    EXPECT_EQ(thread_ctx_exit(pool), 0);
    opener.join();
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPool, WorkersBearThePoolNameAndIndex)
{
    thread_pool_param p = {3, "phash_thread_pool", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(pool->workers[0].name, "phash_thread_pool_0");
    EXPECT_STREQ(pool->workers[2].name, "phash_thread_pool_2");
    g_names.clear();
    gate g;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(thead_ctx_create(pool, name_task, &g), 0);
    g.open = true;
    ASSERT_EQ(thread_pool_wait_idle(pool, 5000), 0);
    thread_ctx_exit(pool);
    ASSERT_EQ(g_names.size(), 3u);
    int i = 0;
    for (const std::string &n : g_names)
        EXPECT_EQ(n.rfind("phash_thread_pool_" + std::to_string(i++) + "_", 0), 0u) << n;
}
