// AsyncMutex shared by tasks of several io_contexts, each run by one thread, as the server runs
// them: a task always resumes on its own context's thread, and holders never overlap.
#include "async/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;

// Each io_context gets concurrency hint 1 and exactly one thread, so `running_in_this_thread()` on
// a task's own executor shows whether it resumed on its own thread after the lock came from a task
// on another context.
TEST(AsyncMutexContexts, EveryTaskResumesOnItsOwnThreadAndHoldersNeverOverlap)
{
    // 3 contexts times 200 tasks gives 600 tasks, the count `done` must reach before the contexts
    // are let go.
    constexpr int contexts_count = 3;
    constexpr int tasks_per_context = 200;
    zelvo::AsyncMutex<int> mutex(0);
    // Counts the tasks currently holding the lock; a `fetch_add` that sees anything but 0 means
    // two holders overlapped.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> foreign_resumes{0};
    std::atomic<int> done{0};

    // Held through `unique_ptr` because an io_context can be neither copied nor moved when the
    // vector grows.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // Work guards keep each `run()` from returning while its own queue is empty, since its tasks
    // may still be waiting for a lock held on another context.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (int i = 0; i < contexts_count; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& context : contexts) {
        for (int t = 0; t < tasks_per_context; ++t) {
            // Captured by value per task, so the check after the lock compares against this task's
            // context and not whichever context the loop reached last.
            auto own = context->get_executor();
            asio::co_spawn(
                *context,
                [&, own]() -> asio::awaitable<void> {
                    auto guard = co_await mutex.lock();
                    if (!own.running_in_this_thread()) ++foreign_resumes;
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    // Give up the thread while holding, so other tasks queue behind the lock.
                    co_await asio::post(own, asio::use_awaitable);
                    ++*guard;
                    inside.fetch_sub(1);
                    ++done;
                },
                asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (auto& context : contexts)
        threads.emplace_back([&context] { context->run(); });
    // Busy-waits until all 600 tasks finished; only then are the guards dropped so every `run()`
    // can return.
    while (done.load() < contexts_count * tasks_per_context)
        std::this_thread::yield();
    // Without this reset `run()` never returns and the joins below would block forever.
    for (auto& guard : guards)
        guard.reset();
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(foreign_resumes.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(done.load(), contexts_count * tasks_per_context);
}
