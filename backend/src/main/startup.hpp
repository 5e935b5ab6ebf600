// The backend's entry: the async runtime, then the start-up sequence and the server on it.
//
// Every start-up failure ends the process the same way: "message: cause" on standard error and
// exit status 101. Nothing after start-up ends it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace zelvo {

// Builds the runtime (one worker thread per logical processor, each with an io_context of its
// own), runs run_server on the first one and waits.
int backend_main();

// Start-up steps from installing the log output to binding the port, then serving for ever.
// `workers` are the executors of the runtime's worker threads: accepted connections are handed
// to them in turn.
boost::asio::awaitable<void> run_server(std::vector<boost::asio::any_io_executor> workers);

[[noreturn]] void fail_start_up(std::string_view message, std::string_view cause);

} // namespace zelvo
