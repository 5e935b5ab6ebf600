// AsyncMutex: a first-in-first-out mutex for coroutines, with shared holds for readers.
//
// A task that waits for the lock suspends without blocking its worker thread, and waiters are
// served in the order in which they arrived. AsyncMutex<T> owns the value it guards, so the only
// way to reach the value is through a guard, which unlocks when it goes out of scope: a Guard
// (exclusive) reaches it to change it, a SharedGuard (held beside other SharedGuards) only to
// read it, so what it calls must be safe to run from several threads at once.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvo {

// Shared and exclusive holds, first come first served: a shared request that arrives while an
// exclusive one waits queues behind it, so a stream of readers never starves a writer, and the
// readers queued behind that writer all start together when it leaves.
class FifoLock {
public:
    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Complete once the caller holds the lock; the caller must call the matching unlock exactly
    // once (unlock() after lock(), unlock_shared() after lock_shared()).
    boost::asio::awaitable<void> lock() { return wait(Mode::exclusive); }
    boost::asio::awaitable<void> lock_shared() { return wait(Mode::shared); }

    bool try_lock()
    {
        std::lock_guard lk(mutex_);
        if (exclusive_ || readers_ > 0) return false;
        exclusive_ = true;
        return true;
    }

    // Never overtakes a waiter, so a waiting exclusive request is served first.
    bool try_lock_shared()
    {
        std::lock_guard lk(mutex_);
        if (exclusive_ || !waiters_.empty()) return false;
        ++readers_;
        return true;
    }

    // Hands the lock straight to the oldest waiter (or the run of shared waiters at the front), so
    // no late-comer can overtake them.
    void unlock()
    {
        std::unique_lock lk(mutex_);
        exclusive_ = false;
        hand_over(std::move(lk));
    }

    void unlock_shared()
    {
        std::unique_lock lk(mutex_);
        if (--readers_ > 0) return;
        hand_over(std::move(lk));
    }

private:
    enum class Mode { shared, exclusive };
    using Handler = boost::asio::any_completion_handler<void()>;
    struct Waiter {
        boost::asio::any_io_executor executor;
        Handler handler;
        Mode mode;
    };

    boost::asio::awaitable<void> wait(Mode mode)
    {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this, mode](auto handler) {
                // The waiter's own executor is kept beside the type-erased handler: Asio 1.81
                // cannot post through an any_completion_handler's erased executor.
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                enqueue(Waiter{std::move(executor), Handler(std::move(handler)), mode});
            },
            boost::asio::use_awaitable);
    }

    void enqueue(Waiter waiter)
    {
        std::unique_lock lk(mutex_);
        const bool free_now =
            waiter.mode == Mode::exclusive ? !exclusive_ && readers_ == 0 : !exclusive_ && waiters_.empty();
        if (!free_now) {
            waiters_.emplace_back(std::move(waiter));
            return;
        }
        if (waiter.mode == Mode::exclusive)
            exclusive_ = true;
        else
            ++readers_;
        lk.unlock();
        // Completing through post keeps the resumption off this call stack.
        boost::asio::post(waiter.executor, std::move(waiter.handler));
    }

    // Called with the lock free: grants it to the front waiter, or to every shared waiter up to
    // the first exclusive one.
    void hand_over(std::unique_lock<std::mutex> lk)
    {
        std::vector<Waiter> granted;
        while (!waiters_.empty()) {
            Mode mode = waiters_.front().mode;
            if (mode == Mode::exclusive && readers_ > 0) break;
            // Move-construct (never move-assign: Asio 1.81's any_completion_handler recurses there).
            granted.emplace_back(std::move(waiters_.front()));
            waiters_.pop_front();
            if (mode == Mode::exclusive) {
                exclusive_ = true;
                break;
            }
            ++readers_;
        }
        lk.unlock();
        for (auto& next : granted)
            boost::asio::post(next.executor, std::move(next.handler));
    }

    std::mutex mutex_;
    bool exclusive_ = false;
    std::size_t readers_ = 0;
    std::deque<Waiter> waiters_;
};

template <class T> class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Releases early; the guard is empty afterwards.
        void unlock()
        {
            if (owner_) std::exchange(owner_, nullptr)->lock_.unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
    };

    class SharedGuard {
    public:
        SharedGuard(SharedGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        SharedGuard& operator=(SharedGuard&&) = delete;
        SharedGuard(const SharedGuard&) = delete;
        ~SharedGuard() { unlock(); }

        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

        // Releases early; the guard is empty afterwards.
        void unlock()
        {
            if (owner_) std::exchange(owner_, nullptr)->lock_.unlock_shared();
        }

    private:
        friend class AsyncMutex;
        explicit SharedGuard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
    };

    template <class... Args> explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<Guard> lock()
    {
        // A free lock is taken on the spot: a round through the scheduler would hand the task to
        // another worker thread for nothing.
        if (!lock_.try_lock()) co_await lock_.lock();
        co_return Guard(this);
    }

    boost::asio::awaitable<SharedGuard> lock_shared()
    {
        if (!lock_.try_lock_shared()) co_await lock_.lock_shared();
        co_return SharedGuard(this);
    }

private:
    FifoLock lock_;
    T value_;
};

} // namespace zelvo
