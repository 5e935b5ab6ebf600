// Blocking TCP client connections to the loopback address, for the desktop's probes of its
// backend: a bare connect, and a raw request written and read back until the peer closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

class TcpConnection {
public:
    explicit TcpConnection(int fd) noexcept : fd_(fd) {}
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection() { close(); }

    // False when the timeout could not be set (the caller may go on without it).
    bool set_read_timeout(std::chrono::milliseconds timeout) noexcept;
    // Writes all bytes, retrying writes interrupted by a signal; false on any other failure.
    bool write_all(std::string_view bytes) noexcept;
    // Reads until the peer closes, the read timeout passes or another error occurs, and returns
    // every byte that arrived before that.
    std::string read_until_closed();
    void close() noexcept;

private:
    int fd_ = -1;
};

// Connects to 127.0.0.1:<port>; nullopt when the connection fails.
std::optional<TcpConnection> connect_loopback(std::uint16_t port);

} // namespace zelvo::platform
