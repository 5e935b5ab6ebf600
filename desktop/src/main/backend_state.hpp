// The desktop program's one record of the backend it runs: the kill-on-close job the backend was
// put into, the child process it started (the backend, or the placeholder of an adoption) and the
// backend's port. Shared by the shell's managed state and the supervisor thread; the job and the
// child are only touched under `mutex`, the port is fixed at creation and read without it.
#pragma once

#include "platform/job.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace zelvo::desktop {

inline constexpr std::uint16_t kBackendPort = 8145;

// What starting or adopting the backend yields; moved into BackendState by the caller.
struct BackendProcess {
    platform::ChildProcess child;
    bool assigned = false;   // the backend was put into `job`
    platform::JobHandle job; // meaningful only when `assigned`
};

struct BackendJob {
    bool assigned = false;
    platform::JobHandle handle; // meaningful only when `assigned`
};

class BackendState {
public:
    explicit BackendState(std::uint16_t backend_port = kBackendPort) : port(backend_port) {}
    BackendState(const BackendState&) = delete;
    BackendState& operator=(const BackendState&) = delete;
    ~BackendState() { release(); }

    // Ends the recorded child and closes the job (which ends everything still in it). The desktop
    // never calls this while it runs: it ends without destroying its state, and a started backend
    // ends with it through the job.
    void release() noexcept;

    // Records a started or adopted backend. The previous child's handle is closed without ending
    // its process, and the previous job is overwritten without being closed: a job stays open, with
    // whatever still runs in it, until the desktop ends.
    void record(BackendProcess process);

    const std::uint16_t port;
    std::mutex mutex;
    BackendJob job;                              // guarded by mutex
    std::optional<platform::ChildProcess> child; // guarded by mutex
};

} // namespace zelvo::desktop
