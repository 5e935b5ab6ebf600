// The test client over POSIX sockets; no Asio or Beast here, so test programs compile quickly.
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zelvo::test {

namespace {

// Compares two names byte by byte, ignoring ASCII case; each char is cast to unsigned char before
// tolower so bytes above 127 do not give tolower a negative value.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int connect_to(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved before close, because close may overwrite it and the message would then
        // name the wrong error.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
    }
    return fd;
}

// send may write only part of the bytes, so the loop drops what was sent and retries until nothing
// is left; MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE
// that would end the test program.
void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send: " + std::string(std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// -1: timeout, 0: end of stream, else bytes read.
long read_some(int fd, std::string& into, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return -1;
    char chunk[65536];
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
        // A reset from the server is reported like an orderly close (0), so callers waiting for
        // the end of an answer stop instead of throwing.
        if (errno == ECONNRESET) return 0;
        throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
    }
    into.append(chunk, static_cast<std::size_t>(n));
    return n;
}

// Builds the request head and body as one string, adding Host and Content-Length only when the
// caller's headers lack them.
std::string request_text(std::string_view method, std::string_view target, const HeaderList& headers,
                         std::string_view body)
{
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool host = false, length = false;
    for (const auto& [name, value] : headers) {
        host = host || same_name(name, "host");
        // A caller-given Transfer-Encoding also counts, so a hand-chunked body does not get a
        // conflicting Content-Length.
        length = length || same_name(name, "content-length") || same_name(name, "transfer-encoding");
        text.append(name).append(": ").append(value).append("\r\n");
    }
    if (!host) text.append("Host: 127.0.0.1:8145\r\n");
    // A POST or PUT with an empty body still gets "Content-Length: 0", while a GET with no body
    // gets no length header at all.
    if (!length && (!body.empty() || method == "POST" || method == "PUT"))
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    return text;
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HttpResponse::all(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) out.push_back(v);
    return out;
}

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : fd_(connect_to(port)), timeout_(timeout)
{
}

HttpConnection::~HttpConnection()
{
    if (fd_ >= 0) ::close(fd_);
}

// Turns a read timeout into an exception, so every loop that calls fill ends either with data,
// with end of stream, or by throwing.
bool HttpConnection::fill()
{
    const auto n = read_some(fd_, buffer_, timeout_);
    if (n < 0) throw std::runtime_error("timed out waiting for the server's answer");
    return n > 0;
}

HttpResponse HttpConnection::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                     std::string_view body)
{
    send_raw(request_text(method, target, headers, body));
    // A HEAD answer carries the length headers of a GET but no body, so read_response must not
    // wait for one.
    return read_response(method == "HEAD");
}

void HttpConnection::send_raw(std::string_view bytes)
{
    write_all(fd_, bytes);
}

HttpResponse HttpConnection::read_response(bool head)
{
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) throw std::runtime_error("connection closed before a complete answer head: " + buffer_);
    const std::string head_text = buffer_.substr(0, end);
    // Drops the head and its blank line; any bytes after it stay in buffer_ for the body or for
    // the next response on this keep-alive connection.
    buffer_.erase(0, end + 4);

    HttpResponse r;
    std::size_t line_end = head_text.find("\r\n");
    r.status_line = head_text.substr(0, line_end);
    if (r.status_line.size() < 12 || !r.status_line.starts_with("HTTP/1."))
        throw std::runtime_error("malformed status line: " + r.status_line);
    // "HTTP/1.1 " is 9 characters, so in "HTTP/1.1 200 OK" the code is the 3 characters at offset
    // 9, giving 200; the size check of 12 makes sure those digits exist.
    r.status = std::stoi(r.status_line.substr(9, 3));
    // Each header line starts just after the previous CRLF; the last line has no CRLF because
    // head_text stops before the blank line, so find returns npos and the loop ends after it.
    while (line_end != std::string::npos) {
        const auto start = line_end + 2;
        line_end = head_text.find("\r\n", start);
        const auto line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error("malformed header line: " + line);
        auto value = line.substr(colon + 1);
        // Only leading spaces are removed from a value; tabs and trailing blanks are kept as sent.
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    // These statuses never carry a body, so reading further would block on the next response's
    // bytes.
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;

    const auto te = r.header("transfer-encoding");
    // The whole value must be "chunked" (any case); a list such as "gzip, chunked" falls through
    // to Content-Length or read-to-close.
    if (te && same_name(*te, "chunked")) {
        r.chunked = true;
        for (;;) {
            std::size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos)
                if (!fill()) throw std::runtime_error("connection closed inside chunked body");
            // The size line is hex and stoul stops at the first non-hex char, so "1a;ext\r\n"
            // means 26 bytes; the loop then waits for the data plus its trailing CRLF.
            const auto size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
            while (buffer_.size() < eol + 2 + size + 2)
                if (!fill()) throw std::runtime_error("connection closed inside a chunk");
            r.body.append(buffer_, eol + 2, size);
            buffer_.erase(0, eol + 2 + size + 2);
            // The zero-size chunk ends the body; its erase above has already consumed "0\r\n\r\n".
            if (size == 0) break;
        }
        return r;
    }
    if (const auto length = r.header("content-length")) {
        const auto n = std::stoul(*length);
        while (buffer_.size() < n)
            if (!fill()) throw std::runtime_error("connection closed before the whole body arrived");
        r.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return r;
    }
    // With neither framing, the body is everything until the server closes the connection.
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
    return r;
}

// Bytes that arrive meanwhile are kept in buffer_ and waiting goes on; true only when a read
// reports end of stream before the deadline.
bool HttpConnection::peer_closed(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto n = read_some(fd_, buffer_, left);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

// The whole buffer is searched each time, so text split across two reads is still found.
bool HttpConnection::wait_for(std::string_view text, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (buffer_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || read_some(fd_, buffer_, left) <= 0) return false;
    }
    return true;
}

void HttpConnection::reset()
{
    // A zero linger timeout makes close send RST instead of a normal FIN, dropping any unsent
    // data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // fd_ is set to -1 so the destructor does not close the descriptor a second time.
    fd_ = -1;
}

HttpResponse http_request(std::string_view method, std::string_view target, const HeaderList& headers,
                          std::string_view body)
{
    // Each call opens a new connection on the default port and timeout, so requests made this way
    // never share a keep-alive connection.
    HttpConnection connection;
    return connection.request(method, target, headers, body);
}

HttpResponse json_request(std::string_view method, std::string_view target, std::string_view json_body,
                          std::string_view token)
{
    HeaderList headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return http_request(method, target, headers, json_body);
}

std::string raw_exchange(std::string_view bytes, std::chrono::milliseconds timeout, std::uint16_t port)
{
    const int fd = connect_to(port);
    std::string out;
    try {
        write_all(fd, bytes);
        while (read_some(fd, out, timeout) > 0) {
        }
    } catch (...) {
        ::close(fd);
        // The descriptor is closed on both paths, including when send or recv throws.
        throw;
    }
    ::close(fd);
    return out;
}

bool port_accepts(std::uint16_t port)
{
    try {
        // The connection is opened only to test the port and closed at once; any connect failure
        // counts as false.
        const int fd = connect_to(port);
        ::close(fd);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace zelvo::test
