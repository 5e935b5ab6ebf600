// AsyncMutex with shared and exclusive holds: who holds the lock after each release when requests
// of both kinds queue up (readers behind a writer that is about to change the value wait, a run
// of readers starts together, writers take turns in arrival order), writers that downgrade (readers come in beside
// them, the next writer waits for the whole sequence and never behind it a reader), the early unlocks, and many tasks
// on several threads never seeing a writer beside anyone else.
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
// one thread, so the test sees exactly who holds the lock between two steps. A downgrading
// writer ('D') is let go twice: the first release downgrades its hold, the second ends it.
class Holders {
public:
    explicit Holders(const std::string& modes = "")
    {
        for (char mode : modes)
            add(mode);
    }

    // A new request; it reaches the lock before the call returns.
    void add(char mode)
    {
        const std::size_t i = holding_.size();
        gates_.emplace_back();
        for (int g = 0; g < (mode == 'D' ? 2 : 1); ++g)
            gates_[i].push_back(std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max()));
        holding_.push_back(false);
        auto gates = gates_[i];
        asio::co_spawn(
            io_,
            [this, mode, i, gates]() -> asio::awaitable<void> {
                if (mode == 'S') {
                    auto guard = co_await mutex_.lock_shared();
                    co_await hold(i, *gates[0]);
                } else {
                    auto guard = co_await mutex_.lock();
                    co_await hold(i, *gates[0]);
                    if (mode == 'D') {
                        auto reading = guard.downgrade();
                        co_await hold(i, *gates[1]);
                    }
                }
            },
            asio::detached);
        io_.poll();
        io_.restart();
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

    void release(std::size_t i)
    {
        gates_[i].front()->cancel();
        gates_[i].erase(gates_[i].begin());
    }

private:
    asio::awaitable<void> hold(std::size_t i, asio::steady_timer& gate)
    {
        holding_[i] = true;
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
        holding_[i] = false;
    }

    asio::io_context io_;
    AsyncMutex<int> mutex_{0};
    std::vector<std::vector<std::shared_ptr<asio::steady_timer>>> gates_;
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
        {"readers never wait behind a writer that waits for its turn",
         "XSXSS",
         {0, 1, 3, 4, 2},
         {"0", "1 3 4", "3 4", "4", "2", ""}},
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

// Steps in order: "+S", "+X", "+D" a new request (its position is the count of requests made
// before it), "-3" a release of request 3; after each step, who holds the lock.
TEST(AsyncSharedMutex, DowngradedWritersLetReadersInAndKeepWritersOut)
{
    struct Step {
        std::string action;
        std::string holding;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a reader waiting for a writer starts when it downgrades",
         {{"+D", "0"}, {"+S", "0"}, {"+S", "0"}, {"-0", "0 1 2"}, {"-1", "0 2"}, {"-0", "2"}, {"-2", ""}}},
        {"a reader comes in beside a downgraded writer at once", {{"+D", "0"}, {"-0", "0"}, {"+S", "0 1"}}},
        {"the next writer waits for the whole sequence, readers do not wait for it",
         {{"+D", "0"},
          {"+X", "0"},
          {"-0", "0"},
          {"+S", "0 2"},
          {"+D", "0 2"},
          {"+S", "0 2 4"},
          {"-2", "0 4"},
          {"-0", "4"},
          {"+S", "4"},
          {"-4", "1"},
          {"-1", "5"},
          {"-5", "3"},
          {"-3", "3"},
          {"-3", ""}}},
        {"writers take turns in arrival order, a plain writer's release too",
         {{"+X", "0"}, {"+D", "0"}, {"+X", "0"}, {"-0", "1"}, {"-1", "1"}, {"-1", "2"}, {"-2", ""}}},
        {"readers behind a writer's exclusive hold go before the next writer",
         {{"+X", "0"}, {"+X", "0"}, {"+S", "0"}, {"-0", "2"}, {"+S", "2"}, {"-2", "1"}, {"-1", "3"}}},
    };
    for (const Case& c : cases) {
        Holders holders;
        for (const Step& step : c.steps) {
            if (step.action[0] == '+')
                holders.add(step.action[1]);
            else
                holders.release(std::stoul(step.action.substr(1)));
            EXPECT_EQ(holders.holding(), step.holding) << c.what << ", after " << step.action;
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

// Many tasks on four threads, every fifth round of each a writer that holds the lock across a
// suspension (so other tasks run meanwhile) and, when asked, then downgrades and holds on.
struct Contention {
    int done = 0;
    int overlaps = 0;     // a writer changing beside anyone, or two writers in at once
    int most_readers = 0; // readers in at the same time, at the most
    int beside = 0;       // readers that came in beside a downgraded writer
    long total = -1;      // the writers' increments, read at the end
};

Contention contend(bool downgrade)
{
    constexpr int tasks = 400;
    asio::thread_pool pool(4);
    AsyncMutex<long> mutex(0);
    std::atomic<int> readers{0}, changing{0}, reading_writers{0}, overlaps{0}, most_readers{0}, beside{0}, done{0};
    for (int t = 0; t < tasks; ++t) {
        asio::co_spawn(
            pool,
            [&, t]() -> asio::awaitable<void> {
                for (int round = 0; round < 20; ++round) {
                    if ((t + round) % 5 == 0) {
                        auto guard = co_await mutex.lock();
                        if (++changing != 1 || readers != 0 || reading_writers != 0) ++overlaps;
                        ++*guard;
                        co_await asio::post(pool, asio::use_awaitable);
                        if (changing != 1 || readers != 0 || reading_writers != 0) ++overlaps;
                        --changing;
                        if (!downgrade) continue;
                        auto reading = guard.downgrade();
                        if (++reading_writers != 1 || changing != 0) ++overlaps;
                        co_await asio::post(pool, asio::use_awaitable);
                        if (reading_writers != 1 || changing != 0) ++overlaps;
                        --reading_writers;
                    } else {
                        auto guard = co_await mutex.lock_shared();
                        int now = ++readers;
                        if (changing != 0) ++overlaps;
                        if (reading_writers != 0) ++beside;
                        int best = most_readers;
                        while (now > best && !most_readers.compare_exchange_weak(best, now)) {
                        }
                        volatile long sink = *guard;
                        (void)sink;
                        co_await asio::post(pool, asio::use_awaitable);
                        if (changing != 0) ++overlaps;
                        --readers;
                    }
                }
                ++done;
            },
            asio::detached);
    }
    pool.join();
    Contention out{done, overlaps, most_readers, beside};
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.total = *co_await mutex.lock_shared(); }, asio::detached);
    io.run();
    EXPECT_EQ(out.done, tasks);
    EXPECT_EQ(out.total, tasks * 20 / 5);
    return out;
}

// A writer is always alone, readers do overlap, and every task ends.
TEST(AsyncSharedMutex, WritersAreAloneUnderContention)
{
    Contention c = contend(false);
    EXPECT_EQ(c.overlaps, 0);
    EXPECT_GT(c.most_readers, 1);
}

// While a writer changes the value it is alone, while it reads on no other writer is in, readers
// do come in beside it, and every task ends (no writer waits for ever behind the readers).
TEST(AsyncSharedMutex, DowngradedWritersUnderContention)
{
    Contention c = contend(true);
    EXPECT_EQ(c.overlaps, 0);
    EXPECT_GT(c.beside, 0);
}

} // namespace
