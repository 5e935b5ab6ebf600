// Starting, adopting, health-checking and restarting zelvo-backend. Console lines and events carry
// the system's fixed texts; the state's mutex is held only for a record or a probe, never while a
// backend starts, an event is sent or a line is written.
#include "main/supervisor.hpp"

#include "main/base_dir.hpp"
#include "main/console.hpp"
#include "platform/force_kill.hpp"
#include "platform/placeholder.hpp"
#include "platform/port_owner.hpp"
#include "platform/tcp_client.hpp"
#include "utf8/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zelvo::desktop {
namespace {

// Counts consecutive failed probes, not restarts in total: monitor_backend resets its counter on
// any answered probe, so the first three failures in a row each try a restart and the fourth sends
// "backend-crash".
constexpr std::uint32_t kMaxRestarts = 3;
// Connection: close asks the server to close after replying, which lets read_until_closed finish
// before the read timeout.
constexpr std::string_view kHealthRequest =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nConnection: close\r\n\r\n";

std::string port_text()
{
    return std::to_string(kBackendPort);
}

// A path as the error texts show it: in double quotes, with backslashes, quotes and control
// characters escaped.
std::string quoted(const std::filesystem::path& path)
{
    // Works on the path's bytes; every other byte, non-ASCII ones included, is copied unchanged,
    // so a"b comes out as "a\"b".
    std::string out = "\"";
    for (char c : path.string()) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string trim(std::string_view s)
{
    // The cast to unsigned char keeps bytes above 127 a valid argument to std::isspace.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

bool path_exists(const std::filesystem::path& path)
{
    // With the error_code overload an unreadable path counts as missing instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Adoption of a backend that already listens on the port. Returns nullopt when the caller must
// start its own backend.
std::optional<boost::system::result<BackendProcess, std::string>> adopt_running_backend(const SupervisorEnv& env)
{
    const std::string port = port_text();
    auto pids = platform::listening_process_ids(kBackendPort);
    // No owner could be listed; although the port answered, nullopt sends start_backend on to
    // start a backend of its own.
    if (!pids) {
        env.out("Port " + port + " occupied by non-backend process");
        return std::nullopt;
    }
    for (std::uint32_t pid : *pids) {
        // Ids of 0 are skipped, as is any process whose listing cannot be read.
        if (pid == 0) continue;
        auto listing = platform::describe_process(pid);
        if (!listing) continue;
        const std::string text = utf8::lossy(*listing);
        // Each foreign owner is reported and the search goes on; the first listing that names a
        // backend decides the outcome.
        if (!listing_names_backend(text)) {
            env.out("Port " + port + " occupied by: " + trim(text));
            continue;
        }
        env.out("Found existing zelvo-backend on port " + port + " (PID: " + std::to_string(pid) + ")");
        env.out("Backend already running on port " + port + " (PID: " + std::to_string(pid) + ")");
        // A backend with no accepted health answer within adopt_health_wait_s (5 s by default) is
        // not adopted; the caller then starts its own.
        if (!wait_for_backend_health(env.limits.adopt_health_wait_s, env)) return std::nullopt;
        // The adopted backend is not this program's child, so a short-lived placeholder child
        // fills the record, with no job; its id is the PID app_setup prints, and release ends only
        // the placeholder.
        auto placeholder = platform::start_placeholder_process();
        if (!placeholder)
            return boost::system::result<BackendProcess, std::string>("Failed to create dummy process: " +
                                                                      placeholder.error());
        return boost::system::result<BackendProcess, std::string>(
            BackendProcess{std::move(*placeholder), std::nullopt});
    }
    // Reached when every id was 0, unreadable or not a backend.
    env.out("Port " + port + " occupied by non-backend process");
    return std::nullopt;
}

// The backend beside the program, else in its resources folder; the first when neither exists.
std::filesystem::path locate_backend(const SupervisorEnv& env)
{
    // Falling back to the first path makes the not-found error name the place beside the program.
    auto first = env.program_dir / backend_executable_name();
    if (path_exists(first)) return first;
    auto second = env.program_dir / "resources" / backend_executable_name();
    return path_exists(second) ? second : first;
}

// Puts the started backend into its job and says so. On Linux a child can only join a job when it
// was created bound, so the job is made before the start and only reported on afterwards, in the
// order the lines have always come in.
void enter_job(BackendProcess& process, const boost::system::result<platform::JobHandle, std::string>& job,
               const SupervisorEnv& env)
{
    // Without a job the child was spawned unbound and stays outside any job.
    if (!job) {
        env.out("Failed to create JobObject, fallback to PID cleanup");
        return;
    }
    switch (platform::assign_process_to_job(*job, process.child)) {
    case platform::AssignOutcome::assigned:
        env.out("Backend PID " + std::to_string(process.child.id()) + " assigned to JobObject");
        // Only here does the record keep the job, so a later close_job ends the backend; in the
        // other outcomes the job is closed at once and the child keeps running outside it.
        process.job = *job;
        return;
    // The child is already gone; the job is closed without a line.
    case platform::AssignOutcome::process_not_opened:
        platform::close_job(*job);
        return;
    case platform::AssignOutcome::refused:
        env.out("Failed to assign to JobObject, fallback to PID cleanup");
        platform::close_job(*job);
        return;
    }
}

void send(const SupervisorEnv& env, const std::string& event, const nlohmann::json& payload)
{
    // Without a sink events are dropped, and a throwing sink is swallowed so neither the setup
    // hook nor the supervisor thread stops on a failed event.
    if (!env.emit) return;
    try {
        env.emit(event, payload);
    } catch (...) {
        // An event that cannot be sent is ignored.
    }
}

} // namespace

std::filesystem::path program_dir_of_this_process()
{
    std::error_code ec;
    // Reads the Linux /proc/self/exe link; on failure "." makes locate_backend look in the current
    // directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return ".";
    return exe.parent_path();
}

SupervisorEnv default_supervisor_env(EventSink emit)
{
    return SupervisorEnv{program_dir_of_this_process(), SupervisorLimits{}, std::move(emit), write_out_line,
                         write_err_line};
}

std::string backend_executable_name()
{
    return "zelvo-backend";
}

bool listing_names_backend(std::string_view listing)
{
    // Lowering first makes the match case-insensitive: "/opt/Zelvo-Backend --serve" contains
    // "zelvo-backend" once lowered.
    const std::string lower = utf8::ascii_lower(listing);
    return lower.find("zelvo-backend") != std::string::npos || lower.find("zelvo_backend") != std::string::npos;
}

boost::system::result<BackendProcess, std::string> start_backend(const std::string& base_dir, const SupervisorEnv& env)
{
    // A successful connect only shows that something listens, and the probe is closed at once;
    // when adoption returns nullopt the code falls through and starts a backend anyway.
    if (auto probe = platform::connect_loopback(kBackendPort)) {
        probe->close();
        env.out("Port " + port_text() + " is occupied, checking if it's our backend...");
        if (auto adopted = adopt_running_backend(env)) return std::move(*adopted);
    }

    const auto program = locate_backend(env);
    if (!path_exists(program)) return "Backend executable not found: " + quoted(program);

    // The job comes first because only a child spawned bound can join one; when it cannot be
    // created, bind_to_this_process is false and the child is spawned unbound.
    auto job = platform::create_kill_on_close_job();
    platform::SpawnRequest request;
    request.program = program;
    request.working_dir = base_dir;
    // The base directory is both the child's working directory and its ZELVO_BASE_DIR.
    request.extra_env = {{"ZELVO_BASE_DIR", base_dir}};
    request.bind_to_this_process = job.has_value();
    auto child = platform::spawn_process(request);
    if (!child) {
        // The unused job is closed so it does not stay in the job table.
        if (job) platform::close_job(*job);
        return "Failed to start backend: " + child.error();
    }
    BackendProcess process{std::move(*child), std::nullopt};
    enter_job(process, job, env);

    if (wait_for_backend_health(env.limits.start_health_wait_s, env)) return process;

    (void)platform::force_terminate(static_cast<std::uint32_t>(process.child.id()));
    process.child.wait_for_exit(std::chrono::seconds(1));
    process.child.close_handles();
    if (process.job) platform::close_job(*process.job);
    return std::string("Backend startup timeout (health check failed)");
}

bool wait_for_backend_health(std::uint32_t limit_s, const SupervisorEnv& env)
{
    const auto started = std::chrono::steady_clock::now();
    auto pause = [&] { std::this_thread::sleep_for(env.limits.health_pause); };
    while (true) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        // Elapsed time is truncated to whole seconds, so a limit of 5 allows probes until 5 full
        // seconds have passed, and a limit of 0 returns false before any probe.
        if (elapsed.count() >= static_cast<std::int64_t>(limit_s)) return false;
        // The first connection only checks that the port accepts; the request goes over a second
        // one.
        if (auto first = platform::connect_loopback(kBackendPort)) {
            first->close();
        } else {
            pause();
            continue;
        }
        auto connection = platform::connect_loopback(kBackendPort);
        if (!connection) {
            pause();
            continue;
        }
        // Bounds a backend that accepts the request but never closes (2 s by default).
        connection->set_read_timeout(env.limits.health_read_timeout);
        connection->write_all(kHealthRequest); // a failed write still leaves the reply to judge
        const std::string reply = connection->read_until_closed();
        // Either text anywhere in the reply counts, status line or body; anything else, an empty
        // reply included, means another round after health_pause.
        if (reply.find("200 OK") != std::string::npos || reply.find("\"ok\"") != std::string::npos) {
            env.out("Backend ready (TCP + health check passed)");
            return true;
        }
        connection->close();
        pause();
    }
}

void app_setup(const std::shared_ptr<BackendState>& state, const std::string& base_dir, const SupervisorEnv& env)
{
    auto started = start_backend(base_dir, env);
    if (!started) {
        // On failure the page and stderr get the error text; nothing is recorded and no supervisor
        // starts, so no restart follows.
        send(env, "backend-error", started.error());
        env.err("Failed to start backend: " + started.error());
        return;
    }
    const auto pid = started->child.id();
    // Recorded before the thread starts, so the supervisor's first check finds a backend.
    state->record(std::move(*started));
    send(env, "backend-ready", {{"port", state->port}});
    try {
        // The thread gets its own copies of env and the shared_ptr, which keeps the state alive
        // while it runs.
        std::thread(monitor_backend, state, env).detach();
    } catch (const std::system_error& e) {
        env.err(std::string("cannot start the backend supervisor: ") + e.what());
        std::abort();
    }
    // For an adopted backend this is the placeholder's id.
    env.out("Backend started on port " + std::to_string(state->port) + " (PID: " + std::to_string(pid) + ")");
}

void monitor_backend(std::shared_ptr<BackendState> state, SupervisorEnv env)
{
    std::uint32_t failures = 0;
    const std::string limit = std::to_string(kMaxRestarts);
    while (true) {
        // Sleeping first puts the first probe one supervision_period after setup.
        std::this_thread::sleep_for(env.limits.supervision_period);
        bool answered;
        {
            std::lock_guard lock(state->mutex);
            // An empty record, as after release, ends the thread; the probe is a plain connect,
            // not the health request, and holding the mutex keeps it from overlapping a record.
            if (!state->backend) return;
            answered = platform::connect_loopback(state->port).has_value();
        }
        if (answered) {
            failures = 0;
            continue;
        }
        // Checked before counting: after three failed restarts in a row, the next failed probe
        // gives up.
        if (failures >= kMaxRestarts) {
            send(env, "backend-crash", "Backend crashed too many times, giving up");
            return;
        }
        ++failures;
        const std::string attempt = std::to_string(failures) + "/" + limit;
        env.out("Backend crashed, attempting restart " + attempt);
        send(env, "backend-restarting", "Backend crashed, restarting " + attempt);

        // Restarts use restart_base_dir, so without ZELVO_BASE_DIR the restarted backend runs in
        // "." rather than the full path resolved at setup.
        auto restarted = start_backend(restart_base_dir(), env);
        if (!restarted) {
            env.err("Failed to restart backend: " + restarted.error());
            send(env, "backend-restart-failed", "Failed to restart: " + restarted.error());
            // A failed restart leaves the count raised; the next failed probe tries again or gives
            // up.
            continue;
        }
        const auto pid = restarted->child.id();
        // Replaces the previous record: its child's handle is closed and its job stays open.
        state->record(std::move(*restarted));
        send(env, "backend-restarted", {{"pid", pid}, {"port", state->port}});
        env.out("Backend restarted successfully (PID: " + std::to_string(pid) + ")");
    }
}

} // namespace zelvo::desktop
