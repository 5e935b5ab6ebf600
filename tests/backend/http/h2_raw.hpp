// Raw HTTP/2 frames for tests that send what no well-behaved client sends (bad prefaces, bad
// frames, floods) and look at the frames the server answers with.
//
//   std::string bytes = std::string(zelvo::http::h2_client_preface) + h2::frame(h2::settings, 0, 0, "");
//   auto got = h2::exchange(port, bytes);   // writes, reads until the server closes (or 10 s)
//   auto goaway = h2::find(got.frames, h2::goaway); h2::goaway_error(*goaway) == 1 (PROTOCOL_ERROR)
//
// HEADERS blocks are built from the static HPACK table and literal fields without Huffman
// coding (h2::request_block), which every decoder accepts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::test::h2 {

enum Type : std::uint8_t {
    data = 0,
    headers = 1,
    rst_stream = 3,
    settings = 4,
    ping = 6,
    goaway = 7,
    window_update = 8
};
inline constexpr std::uint8_t end_stream = 0x1, end_headers = 0x4, ack = 0x1;

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload)
{
    std::string out;
    const auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>((stream >> 24) & 0x7f);
    out += static_cast<char>((stream >> 16) & 0xff);
    out += static_cast<char>((stream >> 8) & 0xff);
    out += static_cast<char>(stream & 0xff);
    out.append(payload);
    return out;
}

inline std::string settings_entry(std::uint16_t id, std::uint32_t value)
{
    std::string out;
    out += static_cast<char>(id >> 8);
    out += static_cast<char>(id & 0xff);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
    return out;
}

// A literal field without indexing; names and values shorter than 127 bytes.
inline std::string literal(std::string_view name, std::string_view value)
{
    std::string out(1, '\0');
    out += static_cast<char>(name.size());
    out.append(name);
    out += static_cast<char>(value.size());
    out.append(value);
    return out;
}

// :method, :scheme http, :path and :authority, then the extra fields.
inline std::string request_block(std::string_view method, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& extra = {})
{
    std::string out = literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
                      literal(":authority", "127.0.0.1");
    for (const auto& [name, value] : extra)
        out += literal(name, value);
    return out;
}

inline std::uint32_t be32(std::string_view bytes, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

inline std::uint32_t goaway_error(const Frame& f)
{
    return f.payload.size() >= 8 ? be32(f.payload, 4) : ~0u;
}
inline std::uint32_t rst_error(const Frame& f)
{
    return f.payload.size() >= 4 ? be32(f.payload, 0) : ~0u;
}

inline std::vector<Frame> parse(std::string_view bytes)
{
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 9) {
        const std::size_t n = (std::size_t(std::uint8_t(bytes[at])) << 16) |
                              (std::size_t(std::uint8_t(bytes[at + 1])) << 8) | std::uint8_t(bytes[at + 2]);
        if (bytes.size() - at - 9 < n) break;
        Frame f;
        f.type = std::uint8_t(bytes[at + 3]);
        f.flags = std::uint8_t(bytes[at + 4]);
        f.stream = be32(bytes, at + 5) & 0x7fffffff;
        f.payload = std::string(bytes.substr(at + 9, n));
        frames.push_back(std::move(f));
        at += 9 + n;
    }
    return frames;
}

inline const Frame* find(const std::vector<Frame>& frames, std::uint8_t type)
{
    for (const auto& f : frames)
        if (f.type == type) return &f;
    return nullptr;
}

struct Exchange {
    std::string bytes;
    std::vector<Frame> frames;
    bool closed = false; // the server closed the connection (as opposed to the time running out)
};

// A blocking loopback client: connect, send everything, read until the server closes.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to the test server");
    }
    ~RawConnection()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False when the server has stopped taking bytes (it closed the connection).
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // What arrives within `timeout` (empty when nothing did); nullopt once the server has closed.
    std::optional<std::string> read_some(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
        char buffer[16384];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    Exchange read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        Exchange out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[16384];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                out.closed = true;
                break;
            }
            out.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        out.frames = parse(out.bytes);
        return out;
    }

private:
    int fd_ = -1;
};

inline Exchange exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    RawConnection c(port);
    c.send(bytes);
    return c.read_until_closed(timeout);
}

} // namespace zelvo::test::h2
