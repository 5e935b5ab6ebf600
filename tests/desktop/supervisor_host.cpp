// A host process for the kill-on-close tests: it starts the backend through the supervisor, as
// zelvo-desktop does, writes the backend's process id to a file and waits to be killed.
//   supervisor_host <program_dir> <base_dir> <pid_file> main|thread
// With "thread" the start happens on a thread that ends right after it, as a supervisor thread
// may: the backend must outlive that thread and still end with the process.
#include "main/supervisor.hpp"

#include <fstream>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 5) return 2;
    using namespace zelvo::desktop;
    SupervisorEnv env = default_supervisor_env(nullptr);
    env.program_dir = argv[1];
    const std::string base_dir = argv[2];
    auto state = std::make_shared<BackendState>();
    auto start = [&] {
        auto started = start_backend(base_dir, env);
        if (!started) {
            env.err(started.error());
            std::_Exit(3);
        }
        state->record(std::move(*started));
    };
    if (std::string(argv[4]) == "thread") {
        std::thread(start).join();
    } else {
        start();
    }
    {
        std::lock_guard lock(state->mutex);
        std::ofstream(std::string(argv[3]) + ".tmp") << state->backend->child.id() << "\n";
    }
    std::rename((std::string(argv[3]) + ".tmp").c_str(), argv[3]);
    while (true)
        ::pause();
}
