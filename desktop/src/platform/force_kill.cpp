// SIGKILL cannot be caught or ignored, so it ends the process as a forced termination must.
#include "platform/force_kill.hpp"

#include "os/os.hpp"

#include <cerrno>

#include <signal.h>

namespace zelvo::platform {

boost::system::result<void, std::string> force_terminate(std::uint32_t pid)
{
    if (pid == 0) return os::error_text(ESRCH);
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return os::error_text(errno);
    return {};
}

} // namespace zelvo::platform
