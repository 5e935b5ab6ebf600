// AsyncMutex with shared and exclusive holds: who holds the lock after each release when requests
// of both kinds queue up (first come first served, readers behind a waiting writer wait, a run of
// readers starts together), the early unlocks, and many tasks on several threads never seeing a
// writer beside anyone else.
#include "async/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using zelvo::AsyncMutex;

namespace {

// Tasks that each take the lock in one mode and keep it until the test lets them go, all on
// one thread, so the test sees exactly who holds the lock between two steps.
class Holders {
public:
    explicit Holders(const std::string& modes)
    {
        for (char mode : modes) {
            auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
            gates_.push_back(gate);
            const std::size_t i = holding_.size();
            holding_.push_back(false);
            asio::co_spawn(
                io_,
                [this, mode, i, gate]() -> asio::awaitable<void> {
                    if (mode == 'S') {
                        auto guard = co_await mutex_.lock_shared();
                        co_await hold(i, *gate);
                    } else {
                        auto guard = co_await mutex_.lock();
                        co_await hold(i, *gate);
                    }
                },
                asio::detached);
            // Each request reaches the lock before the next one is made.
            io_.poll();
            io_.restart();
        }
    }

    // The tasks that hold the lock now, as their positions in the request order ("0 2").
    std::string holding()
    {
        io_.poll();
        io_.restart();
        std::string out;
        for (std::size_t i = 0; i < holding_.size(); ++i)
            if (holding_[i]) out += (out.empty() ? "" : " ") + std::to_string(i);
        return out;
    }

    void release(std::size_t i) { gates_[i]->cancel(); }

private:
    asio::awaitable<void> hold(std::size_t i, asio::steady_timer& gate)
    {
        holding_[i] = true;
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
        holding_[i] = false;
    }

    asio::io_context io_;
    AsyncMutex<int> mutex_{0};
    std::vector<std::shared_ptr<asio::steady_timer>> gates_;
    std::vector<bool> holding_;
};

TEST(AsyncSharedMutex, HoldersAfterEachRelease)
{
    struct Case {
        const char* what;
        std::string modes;                 // requests in arrival order: S shared, X exclusive
        std::vector<std::size_t> releases; // who lets go, one after another
        std::vector<std::string> holding;  // who holds at the start and after each release
    };
    const std::vector<Case> cases = {
        {"readers together", "SSS", {1, 0, 2}, {"0 1 2", "0 2", "2", ""}},
        {"writer waits for every reader", "SSX", {0, 1, 2}, {"0 1", "1", "2", ""}},
        {"a reader behind a waiting writer waits too", "SXS", {0, 1, 2}, {"0", "1", "2", ""}},
        {"readers behind a writer start together", "XSSX", {0, 2, 1, 3}, {"0", "1 2", "1", "3", ""}},
        {"first come first served", "XSXSS", {0, 1, 2, 3, 4}, {"0", "1", "2", "3 4", "4", ""}},
        {"writers one at a time", "XXX", {0, 1, 2}, {"0", "1", "2", ""}},
    };
    for (const Case& c : cases) {
        Holders holders(c.modes);
        EXPECT_EQ(holders.holding(), c.holding[0]) << c.what;
        for (std::size_t r = 0; r < c.releases.size(); ++r) {
            holders.release(c.releases[r]);
            EXPECT_EQ(holders.holding(), c.holding[r + 1]) << c.what << ", after release of " << c.releases[r];
        }
    }
}

TEST(AsyncSharedMutex, EarlyUnlocksLetTheNextIn)
{
    asio::io_context io;
    AsyncMutex<std::string> mutex("value");
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto reader = co_await mutex.lock_shared();
            seen.push_back(*reader);
            reader.unlock();
            reader.unlock(); // a second unlock of an empty guard does nothing
            auto writer = co_await mutex.lock();
            *writer = "changed";
            writer.unlock();
            auto again = co_await mutex.lock_shared();
            seen.push_back(*again);
            auto beside = co_await mutex.lock_shared();
            seen.push_back(beside->substr(0, 2));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"value", "changed", "ch"}));
}

// Many tasks on four threads: a writer is always alone, readers do overlap, and every task ends.
TEST(AsyncSharedMutex, WritersAreAloneUnderContention)
{
    asio::thread_pool pool(4);
    AsyncMutex<long> mutex(0);
    std::atomic<int> readers{0}, writers{0}, overlap{0}, most_readers{0}, done{0};
    constexpr int tasks = 400;
    for (int t = 0; t < tasks; ++t) {
        asio::co_spawn(
            pool,
            [&, t]() -> asio::awaitable<void> {
                for (int round = 0; round < 20; ++round) {
                    if ((t + round) % 5 == 0) {
                        auto guard = co_await mutex.lock();
                        if (++writers != 1 || readers != 0) ++overlap;
                        ++*guard;
                        // Held across a suspension, so other tasks run meanwhile.
                        co_await asio::post(pool, asio::use_awaitable);
                        if (writers != 1 || readers != 0) ++overlap;
                        --writers;
                    } else {
                        auto guard = co_await mutex.lock_shared();
                        int now = ++readers;
                        if (writers != 0) ++overlap;
                        int best = most_readers;
                        while (now > best && !most_readers.compare_exchange_weak(best, now)) {
                        }
                        volatile long sink = *guard;
                        (void)sink;
                        co_await asio::post(pool, asio::use_awaitable);
                        if (writers != 0) ++overlap;
                        --readers;
                    }
                }
                ++done;
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(done, tasks);
    EXPECT_EQ(overlap, 0);
    EXPECT_GT(most_readers, 1);
    asio::io_context io;
    long total = -1;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { total = *co_await mutex.lock_shared(); }, asio::detached);
    io.run();
    EXPECT_EQ(total, tasks * 20 / 5);
}

} // namespace
