// Kill-on-close groups of processes ("jobs"): every process assigned to a job ends when the job is
// closed, and, because jobs only admit children that were created bound to this process
// (process.hpp), also when zelvo-desktop ends in any way. Linux cannot adopt an already running
// process into such a group, so a child that was not created bound is refused at assignment,
// which the caller treats as an assignment failure.
#pragma once

#include "platform/process.hpp"

#include <cstdint>

namespace zelvo::platform {

// A job's handle; the default value is the null handle.
struct JobHandle {
    std::uint64_t id = 0;
    explicit operator bool() const noexcept { return id != 0; }
    friend bool operator==(JobHandle, JobHandle) = default;
};

// Creates a job whose members are killed when it is closed. Fails when bound children cannot be
// created here (no spawner thread).
boost::system::result<JobHandle, std::string> create_kill_on_close_job();

enum class AssignOutcome {
    assigned,
    process_not_opened, // the process is gone (or never was our child): nothing to assign
    refused,            // the process was not created bound to this process
};

AssignOutcome assign_process_to_job(JobHandle job, const ChildProcess& process);

// Kills every member that still runs and forgets the job. Unknown or null handles are ignored.
void close_job(JobHandle job) noexcept;

} // namespace zelvo::platform
