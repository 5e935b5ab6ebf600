// The server: a listener that hands the accepted connections to the workers in turn and serves
// each on a coroutine of its own, handing every request to one Handler (the CORS layer and
// router). A connection that opens with the HTTP/2 preface is served as HTTP/2 with prior
// knowledge (h2_session.hpp); any other as HTTP/1.1 with keep-alive, as follows.
//
// Unread request bodies are drained after the answer so the connection can be reused; a body
// too large to drain, or one the client has not started to send (Expect: 100-continue), closes
// the connection instead. A malformed request gets 400, an oversized header block 431, and the
// connection is closed; nothing a client sends ends the server. A Transfer-Encoding whose last
// coding is not chunked gets 400 and the connection is closed before any body is read, so no body
// is ever taken for the next request.
//
// A client is held to the bounds it is served with (client_watch.hpp): the head of a request, an
// idle kept-alive connection, a stalled request body and an answer it does not read each end the
// connection when their bound passes.
#pragma once

#include "http/client_watch.hpp"
#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::http {

class Server {
public:
    // Binds and listens on address:port with an exclusive bind (a second server on the same port
    // fails here); nothing is accepted before serve(). Accepted connections are handed to the
    // `workers` in turn, each of which must run its handlers one at a time (an io_context run by
    // one thread, or a strand); with no workers, each connection gets a strand of `executor`.
    static boost::system::result<Server, boost::system::error_code>
    bind(boost::asio::any_io_executor executor, std::vector<boost::asio::any_io_executor> workers,
         const std::string& address, std::uint16_t port, Handler handler, ClientBounds bounds = {});

    // The port bound (useful when bind() was given port 0).
    std::uint16_t port() const;

    // Accepts for ever. Refused, aborted and reset connections are skipped silently; any other
    // accept failure is logged at ERROR ("accept error: ...") and accepting resumes after a second.
    boost::asio::awaitable<void> serve();

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace zelvo::http
