// The desktop program's one record of the backend it runs: the backend as starting or adopting
// it yielded (the child process, and the kill-on-close job a started backend was put into) and the
// backend's port. Shared by the page's command, the setup hook and the supervisor thread; the
// recorded backend is only touched under `mutex`, the port is fixed at creation and read without it.
#pragma once

#include "platform/job.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace zelvo::desktop {

inline constexpr std::uint16_t kBackendPort = 8145;

// What starting or adopting the backend yields; moved into BackendState by the caller. A started
// backend's child is the backend itself; an adoption's child is its placeholder process, and an
// adopted backend is never in a job.
struct BackendProcess {
    platform::ChildProcess child;
    std::optional<platform::JobHandle> job; // set when the backend was put into a kill-on-close job
};

class BackendState {
public:
    explicit BackendState(std::uint16_t backend_port = kBackendPort) : port(backend_port) {}
    BackendState(const BackendState&) = delete;
    BackendState& operator=(const BackendState&) = delete;
    ~BackendState() { release(); }

    // Ends the recorded child and closes its job (which ends everything still in it). The desktop
    // never calls this while it runs: it ends without destroying its state, and a started backend
    // ends with it through the job.
    void release() noexcept;

    // Records a started or adopted backend. The previous child's handle is closed without ending
    // its process, and the previous job is dropped without being closed: a job stays open, with
    // whatever still runs in it, until the desktop ends.
    void record(BackendProcess process);

    const std::uint16_t port;
    std::mutex mutex;
    std::optional<BackendProcess> backend; // guarded by mutex; empty until a start or adoption succeeds
};

} // namespace zelvo::desktop
