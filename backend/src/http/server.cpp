// The HTTP/1.1 framing over Boost.Beast's request parser. Responses are written by hand: the
// status line, the handler's header fields in order, then Content-Length or chunked framing, so
// nothing is added that the handler did not ask for.
#include "http/server.hpp"

#include "http/h2_session.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

namespace zelvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr std::size_t drain_limit = 4 * 1024 * 1024;
// What the peer watch reads ahead of the next request while an answer is still being streamed.
constexpr std::size_t read_ahead_limit = 64 * 1024;
constexpr const char* log_target = "zelvo_backend::http";

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of the request being served, read through the connection's parser.
class ConnectionBody final : public BodySource {
public:
    ConnectionBody(WatchedSocket& socket, ClientWatch& watch, beast::flat_buffer& buffer, Parser& parser,
                   bool expects_continue)
        : socket_(socket), watch_(watch), buffer_(buffer), parser_(parser), continue_pending_(expects_continue)
    {
    }

    asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> out) override
    {
        if (broken_) co_return broken_;
        if (parser_.is_done() || out.empty()) co_return std::size_t{0};
        // The peer watch reads the socket while an answer streams; two readers would tear the body.
        if (streaming_) co_return boost::system::error_code(asio::error::in_progress);
        if (continue_pending_) {
            // The client waits for this before it sends the body.
            continue_pending_ = false;
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            watch_.expect_progress(watch_.bounds().send);
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(interim), use_tuple);
            watch_.rest();
            if (ec) co_return broken_ = ec;
        }
        auto& body = parser_.get().body();
        body.data = out.data();
        body.size = out.size();
        watch_.expect_progress(watch_.bounds().body);
        watch_.reading_body(true);
        // Returns as soon as some of the body is there (a chunk's framing alone gives none), not
        // once `out` is full: every byte that arrived counts, also when the stream ends next.
        boost::system::error_code ec;
        while (!ec && body.size == out.size() && !parser_.is_done()) {
            auto [read_ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser_, use_tuple);
            ec = read_ec;
        }
        watch_.reading_body(false);
        watch_.rest();
        const std::size_t got = out.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer) ec = {};
        // The bytes before a break go out first; the break is the answer to the next read.
        if (ec) broken_ = ec;
        if (got == 0 && ec) co_return ec;
        co_return got;
    }

    bool broken() const { return static_cast<bool>(broken_); }
    bool continue_pending() const { return continue_pending_; }
    void set_streaming(bool streaming) { streaming_ = streaming; }

private:
    WatchedSocket& socket_;
    ClientWatch& watch_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool continue_pending_;
    bool streaming_ = false;
    boost::system::error_code broken_;
};

// Writes all of `buffers` with the send bound armed: a client that takes no byte of them for that
// long has its connection closed.
template <class Buffers>
asio::awaitable<boost::system::error_code> write_watched(WatchedSocket& socket, ClientWatch& watch,
                                                         const Buffers& buffers)
{
    watch.expect_progress(watch.bounds().send);
    auto [ec, n] = co_await asio::async_write(socket, buffers, use_tuple);
    watch.rest();
    co_return ec;
}

class ChunkedStream final : public ResponseStream {
public:
    ChunkedStream(WatchedSocket& socket, ClientWatch& watch, bool chunked)
        : socket_(socket), watch_(watch), chunked_(chunked)
    {
    }

    asio::awaitable<bool> write(std::string_view chunk) override
    {
        if (failed_) co_return false;
        if (chunk.empty()) co_return true;
        std::string frame;
        if (chunked_) {
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            frame.append(size).append(chunk).append("\r\n");
        } else {
            frame.assign(chunk);
        }
        if (co_await write_watched(socket_, watch_, asio::buffer(frame))) failed_ = true;
        co_return !failed_;
    }

    asio::awaitable<bool> finish()
    {
        if (failed_) co_return false;
        if (!chunked_) co_return true;
        static constexpr std::string_view last = "0\r\n\r\n";
        co_return !co_await write_watched(socket_, watch_, asio::buffer(last));
    }

private:
    WatchedSocket& socket_;
    ClientWatch& watch_;
    bool chunked_;
    bool failed_ = false;
};

void append_status_line(std::string& out, unsigned version, unsigned status)
{
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
    char code[16];
    const int length = std::snprintf(code, sizeof code, "%u ", status);
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(code, static_cast<std::size_t>(length));
    out.append(reason.data(), reason.size()).append("\r\n");
}

// Answers that the framing gives by itself, before any handler.
asio::awaitable<void> write_error_and_close(WatchedSocket& socket, ClientWatch& watch, unsigned status)
{
    std::string text;
    append_status_line(text, 11, status);
    text.append("content-length: 0\r\nconnection: close\r\n\r\n");
    co_await write_watched(socket, watch, asio::buffer(text));
    boost::system::error_code ignored;
    socket.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// RFC 9112, 6.3: unless the last transfer coding of a request is chunked, its body has no length
// the server can trust, and reading on would take that body for the next request. HTTP/1.0 knows
// no transfer codings at all (RFC 9112, 6.1). Beast reads such a request as having no body.
bool trusted_framing(const Parser& parser)
{
    const auto& message = parser.get();
    if (message.find(bhttp::field::transfer_encoding) == message.end()) return true;
    return message.version() >= 11 && parser.chunked();
}

// Runs a streamed body's producer; false when it failed, so the body is cut short and the
// client cannot take it as complete.
asio::awaitable<bool> produce(Response& response, ResponseStream& stream)
{
    try {
        co_await response.stream(stream);
        co_return true;
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted)
            log::error(log_target, std::string("streamed response failed: ") + e.what());
    } catch (const std::exception& e) {
        log::error(log_target, std::string("streamed response failed: ") + e.what());
    }
    co_return false;
}

// Completes when the peer closes or resets the connection. Bytes that arrive meanwhile (a
// pipelined next request, or the rest of an unread body) go into `buffer`, where the parser finds
// them next. Past read_ahead_limit of them the rest is read and dropped, and `overflowed` tells
// that the connection must end with this answer: left unread, they would hold back the client's
// FIN behind them, and its leaving would go unnoticed.
asio::awaitable<void> watch_peer(tcp::socket& socket, beast::flat_buffer& buffer, bool& overflowed)
{
    std::array<char, 4096> scratch;
    for (;;) {
        const bool keep = buffer.size() < read_ahead_limit;
        const asio::mutable_buffer into =
            keep ? buffer.prepare(read_ahead_limit - buffer.size()) : asio::buffer(scratch);
        auto [ec, n] = co_await socket.async_read_some(into, use_tuple);
        if (ec) co_return;
        if (keep)
            buffer.commit(n);
        else
            overflowed = true;
    }
}

// Writes the response; false when the connection can no longer be used.
asio::awaitable<bool> write_response(WatchedSocket& socket, ClientWatch& watch, beast::flat_buffer& buffer,
                                     ConnectionBody& body, Response& response, unsigned version, bool head, bool& close)
{
    const bool streamed = static_cast<bool>(response.stream) && !head && !no_body_status(response.status);
    const bool chunked = streamed && version >= 11;
    if (streamed && !chunked) close = true; // HTTP/1.0: the end of the connection ends the body

    // The head is written into one buffer sized for it up front.
    std::size_t head_size = 128;
    for (const auto& f : response.headers)
        head_size += f.name.size() + f.value.size() + 4;
    std::string text;
    text.reserve(head_size);
    append_status_line(text, version, response.status);
    for (const auto& f : response.headers)
        text.append(f.name).append(": ").append(f.value).append("\r\n");
    if (chunked) {
        text.append("transfer-encoding: chunked\r\n");
    } else if (!streamed && !no_body_status(response.status)) {
        char length[32];
        const int n = std::snprintf(length, sizeof length, "content-length: %zu\r\n", response.body.size());
        text.append(length, static_cast<std::size_t>(n));
    }
    if (close) text.append("connection: close\r\n");
    text.append("\r\n");
    const bool send_body = !head && !streamed && !no_body_status(response.status);

    std::array<asio::const_buffer, 2> buffers{asio::buffer(text),
                                              send_body ? asio::buffer(response.body) : asio::const_buffer()};
    if (co_await write_watched(socket, watch, buffers)) co_return false;
    if (!streamed) co_return true;

    ChunkedStream stream(socket, watch, chunked);
    // The producer may wait a long time for its source (a model service); a client that goes
    // away meanwhile cancels it, so nothing is left running for a reader who is gone.
    using namespace asio::experimental::awaitable_operators;
    bool overflowed = false;
    body.set_streaming(true);
    const auto outcome = co_await (produce(response, stream) || watch_peer(socket.socket(), buffer, overflowed));
    body.set_streaming(false);
    if (overflowed) close = true;
    if (outcome.index() == 1 || !std::get<0>(outcome)) co_return false;
    co_return co_await stream.finish();
}

// Reads and discards the rest of an unread body; false when that is not possible.
asio::awaitable<bool> drain(ConnectionBody& body)
{
    std::vector<char> scratch(64 * 1024);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await body.read_some(scratch);
        if (!n) co_return false;
        if (*n == 0) co_return true;
        total += *n;
        if (total > drain_limit) co_return false;
    }
}

Request to_request(Parser& parser)
{
    auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    return request;
}

// Reads the first bytes of a connection until they tell HTTP/2 with prior knowledge (h2_session.hpp)
// from HTTP/1.1; nullopt when the connection ended first. The bytes read stay in `buffer`.
asio::awaitable<std::optional<PrefaceMatch>> read_opening(WatchedSocket& socket, beast::flat_buffer& buffer)
{
    for (;;) {
        const std::string_view first(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto match = match_h2_preface(first);
        if (match != PrefaceMatch::need_more) co_return match;
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
        if (ec) co_return std::nullopt;
        buffer.commit(n);
    }
}

asio::awaitable<void> serve_http1(WatchedSocket& socket, ClientWatch& watch, beast::flat_buffer& buffer,
                                  const Handler& handler)
{
    // The handlers run on this coroutine. A client that hangs up cancels the operation its handler
    // waits on and nothing else: the handler goes on to its end (its later waits not aborted), so
    // what it stores is never left half done; it skips what only the client waited for (see
    // client_left() in message.hpp).
    co_await asio::this_coro::throw_if_cancelled(false);
    // The first head is due since the accept (the watch was armed then).
    for (bool first = true;; first = false) {
        // A parser serves exactly one message; bytes of a pipelined next request stay in `buffer`.
        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none); // the extractors set their own limits
        if (!first) {
            if (buffer.size() > 0)
                watch.expect_head();
            else
                watch.expect_request();
        }
        auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
        watch.rest();
        if (ec == bhttp::error::header_limit) co_return co_await write_error_and_close(socket, watch, 431);
        if (ec) {
            // A peer that went away between requests is the normal end; a malformed head gets 400.
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
                co_await write_error_and_close(socket, watch, 400);
            co_return;
        }
        if (!trusted_framing(parser)) co_return co_await write_error_and_close(socket, watch, 400);

        const unsigned version = parser.get().version();
        bool close = !parser.get().keep_alive();
        const auto expect = parser.get()[beast::http::field::expect];
        ConnectionBody body(socket, watch, buffer, parser, version >= 11 && beast::iequals(expect, "100-continue"));
        Request request = to_request(parser);
        request.body = &body;
        const bool head = request.method == "HEAD";

        Response response;
        watch.handler_started();
        try {
            response = co_await handler(request);
        } catch (const std::exception& e) {
            // What a handler throws once its client has gone (an aborted wait) is no failure.
            if (!watch.client_left()) log::error(log_target, std::string("handler failed: ") + e.what());
            response = Response{};
            response.status = 500;
        }
        watch.handler_done();
        // Nobody is left to read the answer; the watch has ended, so the connection ends too.
        if (watch.client_left()) co_return;

        // A body the client has not begun to send (it waits for 100 Continue) or could not send
        // cannot be skipped: the connection ends with this answer.
        if (!parser.is_done() && (body.broken() || body.continue_pending())) close = true;
        if (!co_await write_response(socket, watch, buffer, body, response, version, head, close)) co_return;
        if (!close && !parser.is_done() && !co_await drain(body)) close = true;
        if (close) {
            boost::system::error_code ignored;
            socket.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler, ClientBounds bounds)
{
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    std::optional<PrefaceMatch> opening;
    {
        ClientWatch watch(socket, bounds);
        WatchedSocket watched(socket, watch);
        watch.expect_head();
        auto outcome = co_await (read_opening(watched, buffer) || watch.run());
        if (outcome.index() == 0) opening = std::get<0>(outcome);
        if (opening == PrefaceMatch::http1) co_await (serve_http1(watched, watch, buffer, *handler) || watch.run());
    }
    if (opening == PrefaceMatch::http2) {
        std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
        co_await serve_h2_connection(std::move(socket), std::move(received), std::move(handler), bounds);
    }
}

} // namespace

struct Server::Impl {
    tcp::acceptor acceptor;
    std::vector<asio::any_io_executor> workers;
    std::size_t next_worker = 0;
    std::shared_ptr<const Handler> handler;
    ClientBounds bounds;

    // Where the next connection is served: each worker in turn, or a strand of its own.
    asio::any_io_executor connection_executor()
    {
        if (workers.empty()) return asio::make_strand(acceptor.get_executor());
        next_worker = (next_worker + 1) % workers.size();
        return workers[next_worker];
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

boost::system::result<Server, boost::system::error_code> Server::bind(asio::any_io_executor executor,
                                                                      std::vector<asio::any_io_executor> workers,
                                                                      const std::string& address, std::uint16_t port,
                                                                      Handler handler, ClientBounds bounds)
{
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return ec;
    const tcp::endpoint endpoint(ip, port);
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    return Server(std::make_unique<Impl>(
        Impl{std::move(acceptor), std::move(workers), 0, std::make_shared<const Handler>(std::move(handler)), bounds}));
}

std::uint16_t Server::port() const
{
    boost::system::error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::awaitable<void> Server::serve()
{
    auto& acceptor = impl_->acceptor;
    auto executor = acceptor.get_executor();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(impl_->connection_executor(), use_tuple);
        if (!ec) {
            auto connection_executor = socket.get_executor();
            asio::co_spawn(connection_executor, serve_connection(std::move(socket), impl_->handler, impl_->bounds),
                           asio::detached);
            continue;
        }
        if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset)
            continue;
        log::error(log_target, "accept error: " + ec.message());
        asio::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(use_tuple);
    }
}

} // namespace zelvo::http
