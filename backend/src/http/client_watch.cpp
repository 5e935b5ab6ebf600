// The client watch: one deadline per connection, kept by one timer.
//
// Arming and progress only write the deadline; they never touch the timer. The timer instead
// wakes at least once per shortest bound, so any deadline armed since its last wake-up (which is
// at least a shortest bound away) is still ahead of it: no timer is re-armed or cancelled per
// request or per byte.
//
// The look for a hang-up is poll(2) with POLLRDHUP: the peer's end of stream shows there even
// behind bytes not yet read, and a reset as POLLHUP/POLLERR, so nothing has to be read (and no
// read can tear what the handler's body or the next request's parser will read). It needs no
// readiness wait, which would fire again and again while unread bytes wait for the handler.
#include "http/client_watch.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include <poll.h>

namespace zelvo::http {

namespace asio = boost::asio;

namespace {

// True once the peer has ended its side of the connection or reset it.
bool peer_hung_up(asio::ip::tcp::socket& socket)
{
    if (!socket.is_open()) return false; // closed by a bound: the handler learns it from its read
    pollfd entry{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket, const ClientBounds& bounds)
    : socket_(socket), hangup_timer_(socket.get_executor()), bounds_(bounds),
      shortest_(std::max<Clock::duration>(std::min({bounds.head, bounds.idle, bounds.body, bounds.send}),
                                          std::chrono::milliseconds(1)))
{
}

void ClientWatch::expect_head()
{
    deadline_ = Clock::now() + bounds_.head;
    extend_ = Clock::duration::zero();
    head_after_ = Clock::duration::zero();
}

void ClientWatch::expect_request()
{
    deadline_ = Clock::now() + bounds_.idle;
    extend_ = Clock::duration::zero();
    head_after_ = bounds_.head;
}

void ClientWatch::expect_progress(std::chrono::milliseconds bound)
{
    deadline_ = Clock::now() + bound;
    extend_ = bound;
    head_after_ = Clock::duration::zero();
}

void ClientWatch::rest()
{
    deadline_ = Clock::time_point::max();
    extend_ = Clock::duration::zero();
    head_after_ = Clock::duration::zero();
}

void ClientWatch::progress(std::size_t bytes)
{
    if (bytes == 0) return;
    if (head_after_ != Clock::duration::zero()) {
        deadline_ = Clock::now() + head_after_;
        head_after_ = Clock::duration::zero();
    } else if (extend_ != Clock::duration::zero()) {
        deadline_ = Clock::now() + extend_;
    }
}

void ClientWatch::handler_started()
{
    handler_running_ = true;
    if (waiting_for_handler_) hangup_timer_.cancel();
}

asio::awaitable<void> ClientWatch::run()
{
    using namespace asio::experimental::awaitable_operators;
    co_await (keep_bounds() || watch_hangups());
}

asio::awaitable<void> ClientWatch::watch_hangups()
{
    // Between handlers the timer waits for ever, until handler_started() cancels it; while one
    // runs it ticks. A tick that finds no handler any more goes back to waiting.
    for (;;) {
        waiting_for_handler_ = !handler_running_;
        if (waiting_for_handler_)
            hangup_timer_.expires_at(Clock::time_point::max());
        else
            hangup_timer_.expires_after(hangup_check);
        auto [ec] = co_await hangup_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        const bool ticked = !waiting_for_handler_ && !ec;
        waiting_for_handler_ = false;
        // Read inline: awaiting a coroutine here would throw once cancelled.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return; // the connection is over
        if (ticked && handler_running_ && !reading_body_ && peer_hung_up(socket_)) {
            client_left_ = true;
            co_return;
        }
    }
}

asio::awaitable<void> ClientWatch::keep_bounds()
{
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
        const auto now = Clock::now();
        if (!expired_ && now >= deadline_) {
            expired_ = true;
            boost::system::error_code ignored;
            socket_.close(ignored);
        }
        if (expired_)
            timer.expires_at(Clock::time_point::max());
        else
            timer.expires_at(deadline_ - now < shortest_ ? deadline_ : now + shortest_);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return; // cancelled: the connection is over
    }
}

} // namespace zelvo::http
