// Jobs as a process-wide table of member pidfds. A pidfd names exactly one process, so closing a
// job never signals a stranger that reused a member's process id.
#include "platform/job.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <signal.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

namespace zelvo::platform {
namespace {

struct JobTable {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::vector<int>> members; // job id -> member pidfds
};

JobTable& table()
{
    static JobTable* t = new JobTable; // used until the process ends, also by detached threads
    return *t;
}

} // namespace

boost::system::result<JobHandle, std::string> create_kill_on_close_job()
{
    if (!binding_available()) return std::string("cannot start the spawner thread");
    auto& t = table();
    std::lock_guard lock(t.mutex);
    JobHandle job{t.next_id++};
    t.members.emplace(job.id, std::vector<int>{});
    return job;
}

AssignOutcome assign_process_to_job(JobHandle job, const ChildProcess& process)
{
    if (process.id() <= 0 || !process_is_running(process.id())) return AssignOutcome::process_not_opened;
    int pidfd = ::pidfd_open(process.id(), 0);
    if (pidfd < 0) return AssignOutcome::process_not_opened;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.members.find(job.id);
    if (it == t.members.end() || !process.bound_to_this_process()) {
        ::close(pidfd);
        return AssignOutcome::refused;
    }
    it->second.push_back(pidfd);
    return AssignOutcome::assigned;
}

void close_job(JobHandle job) noexcept
{
    std::vector<int> members;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.members.find(job.id);
        if (it == t.members.end()) return;
        members = std::move(it->second);
        t.members.erase(it);
    }
    for (int fd : members) {
        ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
        ::close(fd);
    }
}

} // namespace zelvo::platform
