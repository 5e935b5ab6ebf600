// Changes and release of the backend record.
#include "main/backend_state.hpp"

#include <chrono>

namespace zelvo::desktop {

void BackendState::record(BackendProcess process)
{
    std::lock_guard lock(mutex);
    child.reset();
    child.emplace(std::move(process.child));
    job.assigned = process.assigned;
    job.handle = process.job;
}

void BackendState::release() noexcept
{
    std::optional<platform::ChildProcess> taken;
    BackendJob taken_job;
    {
        std::lock_guard lock(mutex);
        taken.swap(child);
        taken_job = job;
        job = {};
    }
    if (taken) {
        taken->terminate();
        taken->wait_for_exit(std::chrono::milliseconds(-1));
        taken->close_handles();
    }
    if (taken_job.assigned && taken_job.handle) platform::close_job(taken_job.handle);
}

} // namespace zelvo::desktop
