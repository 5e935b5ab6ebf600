// The backend's entry: the async runtime, then the start-up sequence and the server on it.
//
// Every start-up failure ends the process the same way: "message: cause" on standard error and
// exit status 101. Nothing after start-up ends it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace zelvo {

// Builds the runtime (one worker thread per logical processor), runs run_server on it and waits.
int backend_main();

// Start-up steps from installing the log output to binding the port, then serving for ever.
boost::asio::awaitable<void> run_server();

[[noreturn]] void fail_start_up(std::string_view message, std::string_view cause);

} // namespace zelvo
