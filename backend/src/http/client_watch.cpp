// The client watch: one deadline per connection, kept by one timer.
//
// Arming and progress only write the deadline; they never touch the timer. The timer instead
// wakes at least once per shortest bound, so any deadline armed since its last wake-up (which is
// at least a shortest bound away) is still ahead of it: no timer is re-armed or cancelled per
// request or per byte.
#include "http/client_watch.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace zelvo::http {

namespace asio = boost::asio;

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket, const ClientBounds& bounds)
    : socket_(socket), bounds_(bounds),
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

asio::awaitable<void> ClientWatch::run()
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
