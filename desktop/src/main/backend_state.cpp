// Changes and release of the backend record.
#include "main/backend_state.hpp"

#include <chrono>

namespace zelvo::desktop {

void BackendState::record(BackendProcess process)
{
    std::lock_guard lock(mutex);
    // Dropping the previous record closes its child's handle only; a JobHandle closes nothing.
    backend.reset();
    backend.emplace(std::move(process));
}

void BackendState::release() noexcept
{
    std::optional<BackendProcess> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(backend);
    }
    if (!taken) return;
    taken->child.terminate();
    taken->child.wait_for_exit(std::chrono::milliseconds(-1));
    taken->child.close_handles();
    if (taken->job && *taken->job) platform::close_job(*taken->job);
}

} // namespace zelvo::desktop
