// AsyncMutex: a mutex for coroutines with exclusive holds for writers and shared holds for
// readers, where writers keep readers out only while they change the value.
//
// A task that waits for the lock suspends without blocking its worker thread. AsyncMutex<T> owns
// the value it guards, so the only way to reach the value is through a guard, which unlocks when
// it goes out of scope: a Guard (exclusive) reaches it to change it, a SharedGuard (held beside
// other SharedGuards) only to read it, so what it calls must be safe to run from several threads
// at once. A writer whose change is made and who has only to read on (to write the value to
// disk, say) downgrades its Guard to a SharedGuard: readers come in beside it at once, while the
// next writer still waits until the whole sequence ends.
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

// Writers take turns first come first served, each turn one writer's whole sequence: its
// exclusive hold and, when it downgrades, the shared hold after it. Only the writer whose turn it
// is ever queues for the lock itself, so a reader waits behind a writer that is about to change
// the value or is changing it, never behind writers that wait for their turn. While that writer
// waits for the readers present to leave, readers that arrive queue behind it (so a stream of
// readers never starves a writer) and all start together when it releases or downgrades.
class FifoLock {
public:
    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Complete once the caller holds the lock; the caller must end its hold exactly once:
    // unlock() or downgrade() then unlock_downgraded() after lock(), unlock_shared() after
    // lock_shared().
    boost::asio::awaitable<void> lock() { return wait(Mode::exclusive); }
    boost::asio::awaitable<void> lock_shared() { return wait(Mode::shared); }

    bool try_lock()
    {
        std::lock_guard lk(mutex_);
        if (writer_turn_ || readers_ > 0) return false;
        writer_turn_ = exclusive_ = true;
        return true;
    }

    // Never overtakes a waiter, so a waiting writer is served first.
    bool try_lock_shared()
    {
        std::lock_guard lk(mutex_);
        if (exclusive_ || !waiters_.empty()) return false;
        ++readers_;
        return true;
    }

    // Ends a writer's sequence from its exclusive hold.
    void unlock()
    {
        std::unique_lock lk(mutex_);
        exclusive_ = false;
        end_turn();
        hand_over(std::move(lk));
    }

    // The exclusive hold becomes a shared one that keeps the writer's turn: the readers waiting
    // start now, the next writer still waits for unlock_downgraded().
    void downgrade()
    {
        std::unique_lock lk(mutex_);
        exclusive_ = false;
        ++readers_;
        hand_over(std::move(lk));
    }

    void unlock_downgraded()
    {
        std::unique_lock lk(mutex_);
        --readers_;
        end_turn();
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
        if (waiter.mode == Mode::exclusive) {
            if (writer_turn_) {
                writers_.emplace_back(std::move(waiter));
                return;
            }
            writer_turn_ = true;
        }
        // Move-construct (never move-assign: Asio 1.81's any_completion_handler recurses there).
        waiters_.emplace_back(std::move(waiter));
        hand_over(std::move(lk));
    }

    // The next writer in line gets the turn and queues for the lock behind the readers that
    // already wait.
    void end_turn()
    {
        writer_turn_ = false;
        if (writers_.empty()) return;
        writer_turn_ = true;
        waiters_.emplace_back(std::move(writers_.front()));
        writers_.pop_front();
    }

    // Grants the lock to the front waiter, or to every shared waiter up to the first exclusive
    // one, as far as the holds of the moment allow.
    void hand_over(std::unique_lock<std::mutex> lk)
    {
        std::vector<Waiter> granted;
        while (!waiters_.empty() && !exclusive_) {
            Mode mode = waiters_.front().mode;
            if (mode == Mode::exclusive && readers_ > 0) break;
            granted.emplace_back(std::move(waiters_.front()));
            waiters_.pop_front();
            if (mode == Mode::exclusive)
                exclusive_ = true;
            else
                ++readers_;
        }
        lk.unlock();
        // Completing through post keeps the resumption off this call stack.
        for (auto& next : granted)
            boost::asio::post(next.executor, std::move(next.handler));
    }

    std::mutex mutex_;
    bool exclusive_ = false;     // the writer whose turn it is changes the value
    bool writer_turn_ = false;   // a writer's sequence is under way (exclusive, or downgraded)
    std::size_t readers_ = 0;    // shared holds, a downgraded writer's included
    std::deque<Waiter> waiters_; // for the lock: readers, and the writer whose turn it is
    std::deque<Waiter> writers_; // writers waiting for their turn
};

template <class T> class AsyncMutex {
public:
    class SharedGuard;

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

        // Keeps only reading: readers come in at once, the next writer waits until the returned
        // guard lets go. The guard is empty afterwards.
        SharedGuard downgrade()
        {
            AsyncMutex* owner = std::exchange(owner_, nullptr);
            owner->lock_.downgrade();
            return SharedGuard(owner, true);
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
    };

    class SharedGuard {
    public:
        SharedGuard(SharedGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), writer_(other.writer_)
        {
        }
        SharedGuard& operator=(SharedGuard&&) = delete;
        SharedGuard(const SharedGuard&) = delete;
        ~SharedGuard() { unlock(); }

        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

        // Releases early (and ends a downgraded writer's turn); the guard is empty afterwards.
        void unlock()
        {
            if (!owner_) return;
            AsyncMutex* owner = std::exchange(owner_, nullptr);
            if (writer_)
                owner->lock_.unlock_downgraded();
            else
                owner->lock_.unlock_shared();
        }

    private:
        friend class AsyncMutex;
        SharedGuard(AsyncMutex* owner, bool writer) : owner_(owner), writer_(writer) {}
        AsyncMutex* owner_;
        bool writer_; // a downgraded Guard: its release lets the next writer in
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
        co_return SharedGuard(this, false);
    }

private:
    FifoLock lock_;
    T value_;
};

} // namespace zelvo
