// How long a client may keep a connection waiting, and the watch that holds it to that.
//
// A connection is served by one coroutine at a time; while it waits for the client (the head of
// a request, more of a body, room to write an answer) it arms the watch with the bound of that
// wait. Every bound but the head's is on *no progress*: each byte that moves pushes it on, so an
// upload still arriving or an answer still being read is never cut however long it lasts. While
// nothing is awaited from the client (a handler at work, a streamed answer waiting for its model
// service) the watch rests. A wait that passes its bound closes the socket, which ends the pending
// operation with an error the connection already handles as a client gone.
//
// While a handler is at work the watch also looks, every hangup_check, whether the client has
// hung up (its end of stream or a reset has arrived), without reading anything: the bytes the
// handler may still read, or a pipelined next request, stay where they are. A client that hung
// up ends run(), which cancels the connection's coroutine and with it the operation its handler
// waits on (a model service's answer, most of all); one still there, whatever it sent behind
// the request, is left alone. While the handler reads the request body there is no such look:
// the read itself sees the end, after every byte that arrived before it, and those bytes count
// (a client that sent a whole upload and closed its side has still sent a whole upload).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>

namespace zelvo::http {

struct ClientBounds {
    // The whole head of a request: from the accept for a connection's first request, else from
    // the first byte of it. A head trickled in a byte at a time cannot hold a connection longer.
    std::chrono::milliseconds head{30'000};
    // A kept-alive connection between requests (over HTTP/2: with no stream open).
    std::chrono::milliseconds idle{60'000};
    // A request body being read that brings no byte.
    std::chrono::milliseconds body{60'000};
    // An answer being written that the client takes no byte of.
    std::chrono::milliseconds send{60'000};
    // What one HTTP/2 connection may hold for its client: answer bytes its windows have not let
    // out, with its open streams' records. Streams that find it full are refused before their
    // handlers run, and an answer that would pass it is reset (the first answer always goes).
    std::size_t h2_buffered = 4 * 1024 * 1024;
};

class ClientWatch {
public:
    using Clock = std::chrono::steady_clock;
    // How often a running handler's client is looked at: a hang-up is noticed within this, and a
    // handler that ends sooner costs no look at all.
    static constexpr std::chrono::milliseconds hangup_check{200};

    ClientWatch(boost::asio::ip::tcp::socket& socket, const ClientBounds& bounds);

    const ClientBounds& bounds() const { return bounds_; }
    // The head of a request is due within the head bound from now.
    void expect_head();
    // A kept-alive connection waits for its next request: the idle bound, then, from the first
    // byte, the head bound.
    void expect_request();
    // Each byte moved gives the wait `bound` more.
    void expect_progress(std::chrono::milliseconds bound);
    void rest();
    void progress(std::size_t bytes);

    // A handler runs from handler_started() to handler_done(); client_left() tells afterwards
    // whether its client hung up meanwhile (and the handler was cancelled).
    void handler_started();
    void handler_done() { handler_running_ = false; }
    // The handler waits for more of the request body from reading_body(true) to reading_body(false).
    void reading_body(bool reading) { reading_body_ = reading; }
    bool client_left() const { return client_left_; }

    // Runs beside the connection's coroutine until it is cancelled, or until the client hangs up
    // while a handler is at work: only then does it end by itself, so it cancels the connection
    // in the middle of a handler for a client who is gone, never between its steps otherwise.
    boost::asio::awaitable<void> run();

private:
    boost::asio::awaitable<void> keep_bounds();
    boost::asio::awaitable<void> watch_hangups();

    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer hangup_timer_;
    bool handler_running_ = false;
    bool waiting_for_handler_ = false;
    bool reading_body_ = false;
    bool client_left_ = false;
    ClientBounds bounds_;
    Clock::duration shortest_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::duration extend_{0};     // pushed on by each byte when not zero
    Clock::duration head_after_{0}; // the head bound that the first byte starts, when not zero
    bool expired_ = false;
};

// The connection's socket as a Beast/Asio stream whose transfers report their bytes to the watch,
// so that a composed read or write (a whole head, a whole answer) shows its progress too.
class WatchedSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    WatchedSocket(boost::asio::ip::tcp::socket& socket, ClientWatch& watch) : socket_(socket), watch_(watch) {}
    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    template <class Buffers, class Token> auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return transfer<false>(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token> auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return transfer<true>(buffers, std::forward<Token>(token));
    }

private:
    template <bool Write, class Buffers> struct Transfer {
        boost::asio::ip::tcp::socket& socket;
        ClientWatch& watch;
        Buffers buffers;
        bool started = false;

        template <class Self> void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0)
        {
            if (!started) {
                started = true;
                if constexpr (Write)
                    socket.async_write_some(buffers, std::move(self));
                else
                    socket.async_read_some(buffers, std::move(self));
                return;
            }
            watch.progress(n);
            self.complete(ec, n);
        }
    };

    template <bool Write, class Buffers, class Token> auto transfer(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Transfer<Write, Buffers>{socket_, watch_, buffers}, token, socket_);
    }

    boost::asio::ip::tcp::socket& socket_;
    ClientWatch& watch_;
};

} // namespace zelvo::http
