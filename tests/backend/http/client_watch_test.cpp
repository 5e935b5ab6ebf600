// The client watch on a loopback connection: a client that has closed its side is noticed while
// a handler is at work, but not while the handler waits for more of the request body, whose read
// sees the end itself after the bytes that came before it.
#include "http/client_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zelvo::http::ClientWatch;

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket client{io};
    tcp::socket server{io};

    Loopback()
    {
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
    }
};

TEST(ClientWatch, AHangUpIsNoticedOnlyOnceTheBodyIsNoLongerBeingRead)
{
    Loopback net;
    ClientWatch watch(net.server, zelvo::http::ClientBounds{});
    bool ended = false;
    asio::co_spawn(net.io, watch.run(), [&](std::exception_ptr) { ended = true; });
    watch.handler_started();
    watch.reading_body(true);
    net.client.shutdown(tcp::socket::shutdown_send);

    net.io.run_for(ClientWatch::hangup_check * 3);
    EXPECT_FALSE(ended);
    EXPECT_FALSE(watch.client_left());

    // The handler has its body and waits for something else: the hang-up now ends the watch.
    watch.reading_body(false);
    net.io.run_for(ClientWatch::hangup_check * 3);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(watch.client_left());
}

} // namespace
