// A small blocking HTTP/1.1 client for API tests, on plain sockets, and a raw-bytes helper for
// tests where the exact bytes on the wire matter.
//
//   using namespace zelvo::test;
//   HttpResponse r = http_request("GET", "/api/health");                 // 127.0.0.1:8145
//   r.status; r.header("content-type"); r.body; r.headers (in order, names as sent)
//   http_request("POST", "/api/login", {{"Content-Type", "application/json"}}, R"({...})");
//   json_request("POST", "/api/login", nlohmann-json-text, token)  -> adds Content-Type and,
//                                                   when token is not empty, "Authorization: Bearer"
//
//   HttpConnection c;                // one keep-alive connection; send several requests on it
//   c.request("GET", "/health");     // each call writes one request and reads one response
//   c.send_raw("GET / HTTP/1.1\r\n"); c.read_response(); c.peer_closed();
//   c.wait_for("data: "); c.unread();   // raw bytes of an answer that is still arriving
//
//   std::string raw = raw_exchange("GET /api/health HTTP/1.1\r\nHost: ...\r\n\r\n");
//                                    // writes the bytes, reads until the server closes (or the
//                                    // timeout passes), returns everything it read
//
// Every request sends "Host: 127.0.0.1:8145" unless the headers name a Host, and
// "Content-Length" when there is a body (or the method is POST/PUT), unless given. A response
// body is read by Content-Length, chunked framing (de-chunked) or to the end of the connection.
// Failures (cannot connect, timeout, malformed answer) throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::test {

inline constexpr std::uint16_t backend_port = 8145;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    std::string status_line; // "HTTP/1.1 200 OK"
    int status = 0;
    HeaderList headers; // in the order received
    std::string body;   // de-chunked
    bool chunked = false;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> all(std::string_view name) const;
};

class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port = backend_port,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                         std::string_view body = {});
    void send_raw(std::string_view bytes);
    // Reads one response; for a HEAD request pass head = true (no body follows).
    HttpResponse read_response(bool head = false);
    // True when the server has closed its side (a read returns end of stream within `wait`).
    bool peer_closed(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    // Shuts the connection down abruptly (RST), as a client that vanishes mid-request.
    void reset();
    // Reads until the bytes received and not yet taken by read_response hold `text`; false when
    // `wait` passes or the server closes first.
    bool wait_for(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The bytes received and not yet taken by read_response (after peer_closed: all that came).
    const std::string& unread() const { return buffer_; }
    int fd() const { return fd_; }

private:
    bool fill(); // reads more bytes into buffer_; false at end of stream
    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
};

HttpResponse http_request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                          std::string_view body = {});
HttpResponse json_request(std::string_view method, std::string_view target, std::string_view json_body,
                          std::string_view token = {});

// Writes the bytes on a new connection and returns all the server sends until it closes the
// connection or `timeout` passes without data.
std::string raw_exchange(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::uint16_t port = backend_port);

// True when something accepts connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port = backend_port);

} // namespace zelvo::test
