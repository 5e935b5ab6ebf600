// Child processes of zelvo-desktop: starting a program (working directory, extra environment,
// inherited standard streams) and the handle that the desktop keeps for it. A child may be created
// "bound to this process": it is then killed by the kernel when zelvo-desktop ends, however it
// ends (also SIGKILL). Binding works through PR_SET_PDEATHSIG, which fires when the *thread* that
// forked the child exits, so bound children are forked by one spawner thread that lives as long as
// the process. The job layer (job.hpp) builds its kill-on-close groups on top of this.
#pragma once

#include <boost/system/result.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace zelvo::platform {

struct SpawnRequest {
    std::filesystem::path program; // a path, or a bare name looked up in PATH when search_path is set
    bool search_path = false;
    std::vector<std::string> args; // without the program name itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>> extra_env; // added to (or replacing in) ours
    bool bind_to_this_process = false;
};

// Owns the process handle (a pidfd) of one child. Dropping it closes the handle and leaves the
// process running; an exited child is reaped so that it does not linger as a zombie.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd, bool bound) noexcept : pid_(pid), pidfd_(pidfd), bound_(bound) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { close_handles(); }

    pid_t id() const noexcept { return pid_; }
    // True when the kernel kills this child when zelvo-desktop ends.
    bool bound_to_this_process() const noexcept { return bound_; }

    // Sends SIGKILL. Errors (an already ended process) are ignored, as the callers want.
    void terminate() noexcept;
    // Waits up to `limit` for the child to end and reaps it; true when it has ended.
    bool wait_for_exit(std::chrono::milliseconds limit) noexcept;
    // Closes the handle without ending the process.
    void close_handles() noexcept;

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool bound_ = false;
};

// Starts the program. The error is the operating system's description of why it could not start
// (the program missing, not executable, the working directory missing, ...).
boost::system::result<ChildProcess, std::string> spawn_process(const SpawnRequest& request);

// Starts the spawner thread of bound children on first use; false when no thread can be started.
bool binding_available();

// True while the process exists and is not a zombie.
bool process_is_running(pid_t pid);

} // namespace zelvo::platform
