// The placeholder child of an adoption: when the desktop adopts a backend that some earlier run
// started, it has no process of its own to record, so it records a short-lived "echo ok" instead.
#pragma once

#include "platform/process.hpp"

namespace zelvo::platform {

// Starts the program echo (found through PATH) with the argument "ok"; it is not waited for.
boost::system::result<ChildProcess, std::string> start_placeholder_process();

} // namespace zelvo::platform
