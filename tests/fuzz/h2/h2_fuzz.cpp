// Fuzzes the HTTP/2 session: the input is what a client sends after the connection preface,
// handed to a session on a real loopback socket whose client end then closes. Requests reach a
// small handler that reads bodies and answers whole or streamed. Every input must end the
// session (with or without GOAWAY) without a fault and without leaving work behind.
#include "http/h2_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace zelvo::http;

asio::awaitable<Response> handle(Request& request)
{
    std::vector<char> buffer(4096);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await request.body->read_some(buffer);
        if (!n || *n == 0) break;
        total += *n;
    }
    Response response;
    response.headers = {{"Content-Type", "text/plain"}, {"Connection", "keep-alive"}};
    if (request.path() == "/stream") {
        response.stream = [total](ResponseStream& out) -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i)
                if (!co_await out.write(std::string(total % 40000 + 1, 's'))) co_return;
        };
    } else {
        response.body = std::to_string(total) + " " + request.method + " " + request.target;
    }
    co_return response;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static asio::io_context io;
    static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    static const auto handler = std::make_shared<const Handler>(handle);

    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    std::string received(h2_client_preface);
    received.append(reinterpret_cast<const char*>(data), size);
    asio::co_spawn(io, serve_h2_connection(std::move(server), std::move(received), handler), asio::detached);
    // Let the session answer what it can, then go away as a client that stops reading would.
    io.restart();
    for (int i = 0; i < 64 && io.poll() > 0;)
        ++i;
    client.close();
    io.restart();
    io.run();
    return 0;
}
