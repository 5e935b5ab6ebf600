// http_client: our HTTP client for the model services, over libcurl's multi-socket interface.
//
// Every transfer of a Client runs on the event loop of the executor it was created on (in the
// server, one worker thread's io_context): curl's sockets are watched by Asio and its timers are
// Asio timers, so no thread ever blocks while a service answers, and each completion comes back on
// the caller's own executor. A Client is safe to use from any thread (its curl state lives on a
// strand of its own), keeps a pool of connections for reuse, and honours the proxy environment
// and the system's TLS certificates as curl does by default. A request is answered whole (post) or
// as a stream of body chunks (post_streamed); both can be cancelled through Asio's per-operation
// cancellation, and a dropped Stream ends its transfer with nothing left running. No call waits
// without bound: a connection must be made within the connect bound, and a transfer on which
// nothing arrives for the stall bound (the client's, or the request's own) ends with an error (the
// time a paused stream waits for its reader aside).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::http_client {

// The standard reason phrase of a status code, "<unknown status code>" for one without.
std::string_view reason_phrase(unsigned status);

// "429 Too Many Requests": the status as its number, a blank and its reason phrase.
std::string status_line(unsigned status);

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string url;
    std::vector<Header> headers; // sent in this order
    std::string body;            // sent as the POST body, as it is
    // The longest silence of this request (see ClientOptions::stall_timeout); the client's own
    // bound when none. A service that answers only once a long computation ends needs more.
    std::optional<std::chrono::milliseconds> stall_timeout = std::nullopt;
};

struct Response {
    unsigned status = 0;
    std::string body;
    // Set when the head arrived but the body could not be read whole; body then holds what came.
    std::optional<std::string> body_error;

    bool is_success() const { return status >= 200 && status < 300; }
};

// The bounds every model call runs under unless its client is given others.
inline constexpr std::chrono::milliseconds default_connect_timeout{10'000};
inline constexpr std::chrono::milliseconds default_stall_timeout{120'000};

struct ClientOptions {
    std::string user_agent; // empty: no User-Agent header at all
    // Until the service's TCP (and TLS) connection is made.
    std::chrono::milliseconds connect_timeout = default_connect_timeout;
    // The longest time without a byte from the service (or a byte of the request taken by it).
    std::chrono::milliseconds stall_timeout = default_stall_timeout;
};

class Stream;

class Client {
public:
    // Errors are the client's own texts (a failed curl set-up).
    static boost::system::result<std::shared_ptr<Client>, std::string> create(boost::asio::any_io_executor executor,
                                                                              ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // POST and read the whole answer. An error text means the request could not be built or sent
    // (malformed URL, a header that is no valid header value, no connection, TLS) or was cancelled.
    boost::asio::awaitable<boost::system::result<Response, std::string>> post(Request request);

    // POST and return once the response head is in; the body is then read through the Stream.
    boost::asio::awaitable<boost::system::result<std::unique_ptr<Stream>, std::string>> post_streamed(Request request);

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The body of a streamed answer. Destroying it ends the transfer (the connection is closed, the
// transfer removed). Reading is paced by the reader: curl is paused while unread chunks pile up.
class Stream {
public:
    struct Transfer;
    Stream(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Transfer> transfer, unsigned status);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    unsigned status() const { return status_; }
    bool is_success() const { return status_ >= 200 && status_ < 300; }

    // The next piece of the body as it came off the wire; nullopt at the end of the body. An
    // error text means the transfer broke off; the stream is then at its end.
    boost::asio::awaitable<boost::system::result<std::optional<std::string>, std::string>> next_chunk();

private:
    std::shared_ptr<Client::Impl> impl_;
    std::shared_ptr<Transfer> transfer_;
    unsigned status_;
};

} // namespace zelvo::http_client
