// AsyncMutex: a first-in-first-out mutex for coroutines.
//
// A task that waits for the lock suspends without blocking its worker thread, and waiters are
// served in the order in which they arrived. AsyncMutex<T> owns the value it guards, so the only
// way to reach the value is through a Guard, which unlocks when it goes out of scope.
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

namespace zelvo {

class FifoLock {
public:
    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Completes once the caller owns the lock; the caller must call unlock() exactly once.
    boost::asio::awaitable<void> lock()
    {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this](auto handler) {
                // The waiter's own executor is kept beside the type-erased handler: Asio 1.81
                // cannot post through an any_completion_handler's erased executor.
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                enqueue(Waiter{std::move(executor), Handler(std::move(handler))});
            },
            boost::asio::use_awaitable);
    }

    bool try_lock()
    {
        std::lock_guard lk(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    // Hands the lock straight to the oldest waiter, if any, so no late-comer can overtake it.
    void unlock()
    {
        std::unique_lock lk(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Move-construct (never move-assign: Asio 1.81's any_completion_handler recurses there).
        Waiter next(std::move(waiters_.front()));
        waiters_.pop_front();
        lk.unlock();
        boost::asio::post(next.executor, std::move(next.handler));
    }

private:
    using Handler = boost::asio::any_completion_handler<void()>;
    struct Waiter {
        boost::asio::any_io_executor executor;
        Handler handler;
    };

    void enqueue(Waiter waiter)
    {
        std::unique_lock lk(mutex_);
        if (!locked_) {
            locked_ = true;
            lk.unlock();
            // Completing through post keeps the resumption off this call stack.
            boost::asio::post(waiter.executor, std::move(waiter.handler));
            return;
        }
        waiters_.emplace_back(std::move(waiter));
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

template <class T>
class AsyncMutex {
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

    template <class... Args>
    explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...)
    {
    }

    boost::asio::awaitable<Guard> lock()
    {
        // A free lock is taken on the spot: a round through the scheduler would hand the task to
        // another worker thread for nothing.
        if (!lock_.try_lock()) co_await lock_.lock();
        co_return Guard(this);
    }

private:
    FifoLock lock_;
    T value_;
};

} // namespace zelvo
