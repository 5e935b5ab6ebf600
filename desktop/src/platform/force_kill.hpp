// Forced termination of a process by its id, for a process the desktop no longer trusts to end
// by itself (a backend that never became healthy).
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace zelvo::platform {

// Sends SIGKILL to the process. The error is the operating system's description.
boost::system::result<void, std::string> force_terminate(std::uint32_t pid);

} // namespace zelvo::platform
