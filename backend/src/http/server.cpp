// The HTTP/1.1 framing over Boost.Beast's request parser. Responses are written by hand: the
// status line, the handler's header fields in order, then Content-Length or chunked framing, so
// nothing is added that the handler did not ask for.
#include "http/server.hpp"

#include "async/continuation.hpp"
#include "http/h2_session.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <sys/socket.h>

namespace zelvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = async::as_continuation(asio::as_tuple(asio::use_awaitable));
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr std::size_t drain_limit = 4 * 1024 * 1024;
constexpr const char* log_target = "zelvo_backend::http";

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of the request being served, read through the connection's parser.
class ConnectionBody final : public BodySource {
public:
    ConnectionBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expects_continue)
        : socket_(socket), buffer_(buffer), parser_(parser), continue_pending_(expects_continue)
    {
    }

    asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> out) override
    {
        if (broken_) co_return broken_;
        if (parser_.is_done() || out.empty()) co_return std::size_t{0};
        if (continue_pending_) {
            // The client waits for this before it sends the body.
            continue_pending_ = false;
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(interim), use_tuple);
            if (ec) co_return broken_ = ec;
        }
        auto& body = parser_.get().body();
        body.data = out.data();
        body.size = out.size();
        auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, use_tuple);
        const std::size_t got = out.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return broken_ = ec;
        co_return got;
    }

    bool broken() const { return static_cast<bool>(broken_); }
    bool continue_pending() const { return continue_pending_; }

private:
    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool continue_pending_;
    boost::system::error_code broken_;
};

class ChunkedStream final : public ResponseStream {
public:
    ChunkedStream(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}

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
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame), use_tuple);
        if (ec) failed_ = true;
        co_return !failed_;
    }

    asio::awaitable<bool> finish()
    {
        if (failed_) co_return false;
        if (!chunked_) co_return true;
        static constexpr std::string_view last = "0\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(last), use_tuple);
        co_return !ec;
    }

private:
    tcp::socket& socket_;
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
asio::awaitable<void> write_error_and_close(tcp::socket& socket, unsigned status)
{
    std::string text;
    append_status_line(text, 11, status);
    text.append("content-length: 0\r\nconnection: close\r\n\r\n");
    co_await asio::async_write(socket, asio::buffer(text), use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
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

// Completes when the peer closes or resets the connection. Bytes of a pipelined next request are
// left unread for the parser: the watch then only waits to be cancelled.
asio::awaitable<void> watch_peer(tcp::socket& socket)
{
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec) co_return;
        char probe;
        const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
        if (n > 0) {
            asio::steady_timer until_cancelled(socket.get_executor(), asio::steady_timer::time_point::max());
            co_await until_cancelled.async_wait(use_tuple);
            co_return;
        }
    }
}

// Writes the response; false when the connection can no longer be used.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& response, unsigned version, bool head, bool& close)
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
    auto [ec, n] = co_await asio::async_write(socket, buffers, use_tuple);
    if (ec) co_return false;
    if (!streamed) co_return true;

    ChunkedStream stream(socket, chunked);
    // The producer may wait a long time for its source (a model service); a client that goes
    // away meanwhile cancels it, so nothing is left running for a reader who is gone.
    using namespace asio::experimental::awaitable_operators;
    const auto outcome = co_await (produce(response, stream) || watch_peer(socket));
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

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler)
{
    beast::flat_buffer buffer;
    // --- HTTP/2 with prior knowledge: a connection that opens with the HTTP/2 preface goes to the
    // HTTP/2 session (h2_session.hpp); everything else stays HTTP/1.1 with the bytes read so far.
    for (;;) {
        const std::string_view first(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto match = match_h2_preface(first);
        if (match == PrefaceMatch::http1) break;
        if (match == PrefaceMatch::http2)
            co_return co_await serve_h2_connection(std::move(socket), std::string(first), handler);
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
        if (ec) co_return;
        buffer.commit(n);
    }
    // --- end of the HTTP/2 hand-over
    for (;;) {
        // A parser serves exactly one message; bytes of a pipelined next request stay in `buffer`.
        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none); // the extractors set their own limits
        auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
        if (ec == bhttp::error::header_limit) co_return co_await write_error_and_close(socket, 431);
        if (ec) {
            // A peer that went away between requests is the normal end; a malformed head gets 400.
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
                co_await write_error_and_close(socket, 400);
            co_return;
        }

        const unsigned version = parser.get().version();
        bool close = !parser.get().keep_alive();
        const auto expect = parser.get()[beast::http::field::expect];
        ConnectionBody body(socket, buffer, parser, version >= 11 && beast::iequals(expect, "100-continue"));
        Request request = to_request(parser);
        request.body = &body;
        const bool head = request.method == "HEAD";

        Response response;
        try {
            response = co_await (*handler)(request);
        } catch (const std::exception& e) {
            log::error(log_target, std::string("handler failed: ") + e.what());
            response = Response{};
            response.status = 500;
        }

        // A body the client has not begun to send (it waits for 100 Continue) or could not send
        // cannot be skipped: the connection ends with this answer.
        if (!parser.is_done() && (body.broken() || body.continue_pending())) close = true;
        if (!co_await write_response(socket, response, version, head, close)) co_return;
        if (!close && !parser.is_done() && !co_await drain(body)) close = true;
        if (close) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

} // namespace

struct Server::Impl {
    tcp::acceptor acceptor;
    std::vector<asio::any_io_executor> workers;
    std::size_t next_worker = 0;
    std::shared_ptr<const Handler> handler;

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

boost::system::result<Server, boost::system::error_code>
Server::bind(asio::any_io_executor executor, std::vector<asio::any_io_executor> workers, const std::string& address,
             std::uint16_t port, Handler handler)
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
        Impl{std::move(acceptor), std::move(workers), 0, std::make_shared<const Handler>(std::move(handler))}));
}

asio::awaitable<void> Server::serve()
{
    auto& acceptor = impl_->acceptor;
    auto executor = acceptor.get_executor();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(impl_->connection_executor(), use_tuple);
        if (!ec) {
            auto connection_executor = socket.get_executor();
            asio::co_spawn(connection_executor, serve_connection(std::move(socket), impl_->handler), asio::detached);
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
