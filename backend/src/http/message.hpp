// The request and response records of our HTTP layer.
//
// They are independent of the wire framing: the HTTP/1.1 session (and any other framing) fills a
// Request, hands it to the router, and writes the Response it gets back. A handler sees only
// these types, never a socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::http {

struct Field {
    std::string name;
    std::string value;
};

// Header fields in the order they were sent; names compare without regard to ASCII case.
class Headers {
public:
    void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
    void reserve(std::size_t count) { fields_.reserve(count); }
    std::optional<std::string_view> first(std::string_view name) const;
    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

// The body of a request that has not been read yet. Extractors and handlers pull it in pieces,
// so a multipart upload can be read part by part as it arrives.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads at most buffer.size() bytes into buffer; 0 means the body has ended. An error means the
    // body could not be read (the connection broke, the framing was wrong).
    virtual boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buffer) = 0;
};

struct Request {
    std::string method; // as sent, e.g. "GET"
    // The request target as sent: path, then "?" and the query if any; or the absolute form
    // (RFC 9112, 3.2.2), "http://" authority path and query, which path(), query() and
    // authority() read.
    std::string target;
    Headers headers;
    // Path parameters by name, exactly as the path carried them (still percent-encoded); the
    // path extractors decode and check them.
    std::vector<std::pair<std::string, std::string>> params;
    BodySource* body = nullptr; // never null while a handler runs

    std::string_view path() const;                 // target before any "?" ("/" when the absolute form has none)
    std::optional<std::string_view> query() const; // text after the first "?", if there is one
    // The authority of an absolute-form target; it stands in for the Host header.
    std::optional<std::string_view> authority() const;
    std::optional<std::string_view> param(std::string_view name) const;
};

// Where a streamed response body goes. write() returns false once the peer has gone away; the
// producer must then stop.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
};

struct Response {
    unsigned status = 200;
    std::vector<Field> headers; // written in this order; Content-Length is added by the layer
    std::string body;
    // When set, the body is produced by this coroutine piece by piece instead of `body`.
    std::function<boost::asio::awaitable<void>(ResponseStream&)> stream;
};

// The statuses whose answers never carry a body, in any framing: 1xx, 204 and 304.
bool no_body_status(unsigned status);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// True once the client of the request being handled has gone (hung up, or reset its stream). The
// server then cancels the one operation the handler was waiting on; Asio cancels nothing started
// after that, so a handler asks this before a call that only its client would wait for (a model
// service) and skips the call. Both framings do this alike: over HTTP/2 a reset stream or a closed
// connection cancels only the wait of the moment too, and the handler runs on to its end.
boost::asio::awaitable<bool> client_left();

} // namespace zelvo::http
