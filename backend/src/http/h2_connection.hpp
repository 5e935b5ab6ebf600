// The records that the two halves of the HTTP/2 server share: one connection and its streams.
// h2_session.cpp drives the connection (nghttp2's callbacks, the socket, admission and the client
// bounds); h2_stream.cpp runs a stream's handler and carries its answer. Everything here belongs
// to the connection's strand: a stream's handler reaches it only through on_connection().
#pragma once

#include "http/client_watch.hpp"
#include "http/message.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

namespace zelvo::http::h2 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr const char* log_target = "zelvo_backend::http";

struct Connection;
struct Stream;

// A request body as its handler reads it: bytes go back into the client's window as they are read.
class StreamBody final : public BodySource {
public:
    StreamBody(Connection& connection, Stream& stream) : connection_(connection), stream_(stream) {}
    asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> out) override;

private:
    Connection& connection_;
    Stream& stream_;
};

struct Stream {
    Stream(Connection& connection, std::int32_t stream_id, const asio::any_io_executor& strand)
        : id(stream_id), body_wake(strand), send_wake(strand), body_source(connection, *this)
    {
    }

    std::int32_t id;
    Request request;
    std::string authority;
    std::size_t header_bytes = 0;
    std::size_t head_held = 0; // this record and its stored fields, counted in the connection's heads
    bool headers_too_large = false;
    bool started = false; // the request head is complete; later header fields are trailers
    bool closed = false;  // nghttp2 closed the stream (done, or reset by either side)
    bool reset = false;   // we reset it; nghttp2 closes it once the frame is out

    // Request body: bytes received but not yet read by the handler.
    std::string body_in;
    std::size_t body_in_read = 0;
    bool body_ended = false;
    bool discard_body = false; // the response is out: the rest of the body goes unread
    std::size_t discarded = 0;
    asio::steady_timer body_wake;
    bool body_awaited = false; // the handler waits for more of the body since body_awaited_since
    Clock::time_point body_awaited_since;

    // Response body: the whole body, or the pieces of a streamed one not yet taken by nghttp2.
    std::string out;
    std::size_t out_sent = 0;
    bool streamed = false;
    bool stream_done = false;
    asio::steady_timer send_wake;
    Clock::time_point sent_progress; // when nghttp2 last took bytes of `out`, or they were queued

    StreamBody body_source;

    // The handler's strand and a signal that cancels its coroutine (emitted on that strand) when
    // the client resets the stream or the connection ends while the handler still runs: an
    // abandoned streamed chat then drops its request to the model service at once.
    asio::any_io_executor handler_strand;
    asio::cancellation_signal cancel;
    bool handler_running = false; // on the handler's strand; a finished coroutine's slot is stale
    std::atomic<bool> abandoned{false};
};

// Cancels what the stream's handler waits on, if it still runs.
inline void abandon(const std::shared_ptr<Stream>& s)
{
    if (!s->handler_strand || s->abandoned.exchange(true)) return;
    asio::post(s->handler_strand, [s] {
        if (s->handler_running) s->cancel.emit(asio::cancellation_type::terminal);
    });
}

inline void wake(asio::steady_timer& timer)
{
    timer.cancel();
}

inline asio::awaitable<void> sleep_until_woken(asio::steady_timer& timer)
{
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::ip::tcp::socket s, asio::any_io_executor inner_executor, asio::any_io_executor connection_strand,
               std::shared_ptr<const Handler> h, const ClientBounds& client_bounds)
        : socket(std::move(s)), inner(std::move(inner_executor)), strand(std::move(connection_strand)),
          handler(std::move(h)), writer_wake(strand), bounds(client_bounds), watch_timer(strand)
    {
    }
    ~Connection()
    {
        if (session) nghttp2_session_del(session);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::ip::tcp::socket socket;
    asio::any_io_executor inner;  // the runtime's executor, for the handlers' strands
    asio::any_io_executor strand; // owns everything below
    std::shared_ptr<const Handler> handler;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    std::deque<std::shared_ptr<Stream>> waiting; // complete requests waiting for held answers to leave
    std::size_t running_handlers = 0;
    std::size_t starting = 0;       // handlers that have not yet reached their first wait
    std::size_t largest_answer = 0; // the largest whole answer handed in on this connection
    bool dead = false;              // the socket is gone: nothing more is read or written
    asio::steady_timer writer_wake;

    ClientBounds bounds;
    std::size_t buffered = 0;                       // response bytes in the streams' records, not yet taken by nghttp2
    std::size_t heads = 0;                          // the open streams' records and request fields
    Clock::time_point last_activity = Clock::now(); // a read, or a stream's end
    bool writing = false;                           // a write to the socket is pending since last_written
    Clock::time_point last_written;
    bool going_away = false; // GOAWAY for an idle connection is queued
    asio::steady_timer watch_timer;

    // What the connection holds for its client, counted against ClientBounds::h2_buffered.
    std::size_t held() const { return buffered + heads; }

    // Whether `more` answer bytes may be held; the first answer always may, whatever its size, so
    // no answer is refused for its size alone.
    bool may_hold(std::size_t more) const { return buffered == 0 || held() + more <= bounds.h2_buffered; }

    // Whether another answer as large as the largest so far could be held. A connection whose
    // answers have all left always has room.
    bool has_room() const { return may_hold(largest_answer); }

    // Whether bytes queued on this stream leave at once.
    bool can_send(const Stream& s) const
    {
        return nghttp2_session_get_remote_window_size(session) > 0 &&
               nghttp2_session_get_stream_remote_window_size(session, s.id) > 0;
    }

    std::shared_ptr<Stream> find(std::int32_t id)
    {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    // Something may have been queued for sending.
    void kick() { wake(writer_wake); }

    // Bytes of a request body that will never be read go back into the client's window.
    void give_back(Stream& s)
    {
        const std::size_t unread = s.body_in.size() - s.body_in_read;
        if (unread > 0) nghttp2_session_consume(session, s.id, unread);
        s.body_in.clear();
        s.body_in_read = 0;
        kick();
    }

    void reset_stream(Stream& s, std::uint32_t code)
    {
        if (s.closed || s.reset) return;
        s.reset = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, code);
        kick();
    }

    // A stream that gets no answer of its own: it is reset and the rest of its body goes unread.
    void refuse(Stream& s, std::uint32_t code)
    {
        reset_stream(s, code);
        s.discard_body = true;
        give_back(s);
    }

    void end()
    {
        if (dead) return;
        dead = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        watch_timer.cancel();
        for (auto& [id, s] : streams) {
            s->closed = true;
            abandon(s);
            wake(s->body_wake);
            wake(s->send_wake);
        }
        streams.clear();
        waiting.clear();
        buffered = 0;
        kick();
    }
};

// Runs f (a coroutine) on the connection's strand and returns its result to the caller's own.
// Strands may run a dispatched handler inline; the post makes the caller resume only after the
// connection's strand has been left, so a handler that blocks next never holds the connection.
template <typename F>
auto on_connection(Connection& c, F f) -> asio::awaitable<typename std::invoke_result_t<F>::value_type>
{
    // No cancellation slot reaches the hop: Asio would forward a cancellation to the hop's own
    // state after that may have finished. A hop never waits on anything but the connection, and
    // the connection wakes it when the stream or the connection ends.
    auto result = co_await asio::co_spawn(c.strand, std::move(f),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return result;
}

// --- h2_stream.cpp ---

// Submits the response head (and the body's data source); runs on the connection's strand. A
// whole answer that the connection may not hold (may_hold) resets the stream instead.
void submit_response(Connection& c, Stream& s, Response& response, bool streamed, bool head);

// Starts the stream's handler on a strand of its own; its answer goes out through the connection.
// The handler counts in Connection::starting until its first wait, and `first_wait` then runs on
// the connection's strand, after the answer of a handler that needed no wait has been handed in.
void start_handler(Connection& c, const std::shared_ptr<Stream>& s, void (*first_wait)(Connection&));

} // namespace zelvo::http::h2
