// The desktop's side of its meeting with zelvo-backend: start the backend (or adopt one that
// already runs on 127.0.0.1:8145) in a kill-on-close job and wait for its health answer; then a
// supervisor thread probes the port and restarts the backend after a crash, at most three times
// without a successful probe in between, telling the page through events at every step.
//
// The time limits and the places the backend is looked for live in SupervisorEnv, so tests can
// shorten them; the defaults are the product's.
#pragma once

#include "main/backend_state.hpp"

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::desktop {

struct SupervisorLimits {
    std::uint32_t start_health_wait_s = 30; // after starting a backend
    std::uint32_t adopt_health_wait_s = 5;  // when adopting one that already runs
    std::chrono::milliseconds health_pause{150};
    std::chrono::milliseconds health_read_timeout{2000};
    std::chrono::milliseconds supervision_period{2000};
};

using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;
using LineSink = std::function<void(std::string_view line)>;

struct SupervisorEnv {
    std::filesystem::path program_dir; // where zelvo-desktop lies; the backend is looked for beside it
    SupervisorLimits limits;
    EventSink emit; // to every window of the application; must be callable from any thread
    LineSink out;   // standard output
    LineSink err;   // standard error
};

// The folder of the running executable, "." when it cannot be determined.
std::filesystem::path program_dir_of_this_process();

// The product's environment: this executable's folder, the default limits and the console.
SupervisorEnv default_supervisor_env(EventSink emit);

// The backend executable's file name, looked for beside the program and in its resources folder.
std::string backend_executable_name();

// True when a process listing names a backend ("zelvo-backend" or "zelvo_backend", any case).
bool listing_names_backend(std::string_view listing);

// Adopts a healthy backend on the port or starts one; the error is one of the texts the page
// shows ("Backend executable not found: ...", "Failed to start backend: ...", ...).
boost::system::result<BackendProcess, std::string> start_backend(const std::string& base_dir, const SupervisorEnv& env);

// Repeats the raw health request until an answer is accepted or `limit_s` whole seconds passed.
bool wait_for_backend_health(std::uint32_t limit_s, const SupervisorEnv& env);

// The body of the setup hook: start or adopt, record, tell the page, start the supervisor.
void app_setup(const std::shared_ptr<BackendState>& state, const std::string& base_dir, const SupervisorEnv& env);

// The supervisor thread's body; returns when it gives up or finds no child recorded.
void monitor_backend(std::shared_ptr<BackendState> state, SupervisorEnv env);

} // namespace zelvo::desktop
