// The backend supervisor against a fake backend on the real port 8145: first start, adoption, a
// port held by a foreign program, start time-outs, missing and unstartable executables, crash and
// restart with the counter rule, giving up after three failed restarts, a record over another, and
// the kill-on-close guarantee when the desktop process is killed.
#include "main/supervisor.hpp"
#include "platform/job.hpp"
#include "platform/port_owner.hpp"
#include "platform/process.hpp"
#include "platform/tcp_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Collects what the supervisor's emit, out and err callbacks report; those may run on a supervisor
// thread, so one mutex guards all three vectors. It is shared through a shared_ptr so callbacks
// held by a detached supervisor keep it alive after the fixture is gone.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::string> out;
    std::vector<std::string> err;

    // Returns a copy taken under the lock, so the test can inspect it while the supervisor keeps
    // appending.
    template <class T> T copy(const T& field)
    {
        std::lock_guard lock(mutex);
        return field;
    }
};

// Same polling as elsewhere, at 20 ms steps, with a final check after the deadline.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// True when a TCP connect to the backend port on loopback succeeds; it is used both to wait for a
// listener and to wait for the port to be free.
bool port_answers()
{
    return platform::connect_loopback(kBackendPort).has_value();
}

// Describes each listening pid, falling back to the bare number; when the lookup fails or finds no
// pid the message says "an unseen process".
std::string port_holders()
{
    std::string holders;
    if (auto pids = platform::listening_process_ids(kBackendPort)) {
        for (auto pid : *pids)
            holders += platform::describe_process(pid).value_or(std::to_string(pid)) + " ";
    }
    return holders.empty() ? "an unseen process" : holders;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DesktopSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A backend from an earlier test may still be closing, so the port is given up to 30 s to
        // become free; on failure the message names whoever holds it.
        ASSERT_TRUE(eventually([] { return !port_answers(); }, 30s)) << "port 8145 is taken by " << port_holders();
        // The folder carries the pid and the test name, so parallel runs and successive tests
        // never share files; leftovers from a crashed run are removed first.
        root_ = fs::temp_directory_path() / ("zelvo-desktop-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        program_dir_ = root_ / "bin";
        base_ = root_ / "base";
        fs::create_directories(program_dir_);
        fs::create_directories(base_);
        // The fake goes beside the program under the backend's name, where the supervisor looks
        // first.
        install_fake(program_dir_ / "zelvo-backend");
        // The previous ZELVO_BASE_DIR is kept so TearDown can restore it, or remove it if it was
        // unset.
        if (const char* b = std::getenv("ZELVO_BASE_DIR")) saved_base_env_ = b;
        ::setenv("ZELVO_BASE_DIR", base_.c_str(), 1);
    }

    void TearDown() override
    {
        // Only processes that still run a program of this test's folder: a logged pid may be reused.
        for (pid_t pid : fake_pids()) {
            std::error_code ec;
            // When the process is gone, reading its exe link fails, ec is set and nothing is
            // killed.
            auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe.string().starts_with(root_.string())) ::kill(pid, SIGKILL);
        }
        // Programs started outside the supervisor are ended and reaped here too.
        for (auto& child : outside_) {
            child.terminate();
            child.wait_for_exit(2s);
        }
        outside_.clear();
        // The result is ignored; the next SetUp waits again and reports who holds the port.
        eventually([] { return !port_answers(); }, 5s);
        if (saved_base_env_) {
            ::setenv("ZELVO_BASE_DIR", saved_base_env_->c_str(), 1);
        } else {
            ::unsetenv("ZELVO_BASE_DIR");
        }
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(root_, ec);
    }

    static void install_fake(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        // overwrite_existing lets a test reinstall the fake at a path that already holds one.
        fs::copy_file(FAKE_BACKEND_PATH, path, fs::copy_options::overwrite_existing);
    }

    // The mode file lives in the base directory and is written before the fake is started in every
    // test that uses it, e.g. "unhealthy" or "exit".
    void set_mode(const std::string& mode) { std::ofstream(base_ / "fake_backend.mode") << mode << "\n"; }

    std::vector<std::string> fake_log() const
    {
        std::vector<std::string> lines;
        // When the log does not exist yet, read_text gives an empty string and this yields no
        // lines.
        std::istringstream in(read_text(base_ / "fake_backend.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::vector<pid_t> fake_pids() const
    {
        std::vector<pid_t> pids;
        for (const auto& line : fake_log())
            pids.push_back(std::stoi(line.substr(4)));
        return pids;
    }

    // A program started outside the supervisor: an earlier run's backend, or a foreign listener.
    pid_t start_outside(const fs::path& program)
    {
        platform::SpawnRequest request;
        request.program = program;
        request.working_dir = base_;
        request.bind_to_this_process = true; // never left behind by a failed test
        auto child = platform::spawn_process(request);
        EXPECT_TRUE(child.has_value());
        // -1 marks a failed start; the EXPECT above has already recorded the failure.
        if (!child) return -1;
        pid_t pid = child->id();
        outside_.push_back(std::move(*child));
        // Waits until the program listens, so the supervisor finds the port occupied.
        EXPECT_TRUE(eventually(port_answers, 5s));
        return pid;
    }

    SupervisorEnv env()
    {
        SupervisorEnv e;
        e.program_dir = program_dir_;
        // Short limits keep the tests fast: 3 s for a start, 1 s for an adoption, probes 50 ms
        // apart with 500 ms reads, and a supervision check every 100 ms.
        e.limits.start_health_wait_s = 3;
        e.limits.adopt_health_wait_s = 1;
        e.limits.health_pause = 50ms;
        e.limits.health_read_timeout = 500ms;
        e.limits.supervision_period = 100ms;
        // Each callback holds its own copy of the shared_ptr, so a supervisor that outlives the
        // fixture still writes into a live Recorder.
        auto rec = recorder_;
        e.emit = [rec](const std::string& name, const json& payload) {
            std::lock_guard lock(rec->mutex);
            rec->events.emplace_back(name, payload);
        };
        e.out = [rec](std::string_view line) {
            std::lock_guard lock(rec->mutex);
            rec->out.emplace_back(line);
        };
        e.err = [rec](std::string_view line) {
            std::lock_guard lock(rec->mutex);
            rec->err.emplace_back(line);
        };
        return e;
    }

    std::vector<std::string> out() { return recorder_->copy(recorder_->out); }
    std::vector<std::string> err() { return recorder_->copy(recorder_->err); }
    std::vector<std::pair<std::string, json>> events() { return recorder_->copy(recorder_->events); }

    // Stops a supervisor that runs on `thread` the way the desktop's state allows it: no child.
    static void stop_supervisor(BackendState& state, std::thread& thread)
    {
        {
            // Clearing the recorded backend under the lock is the stop signal; the supervisor ends
            // once it finds no child, and join waits for that.
            std::lock_guard lock(state.mutex);
            state.backend.reset();
        }
        thread.join();
    }

    fs::path root_, program_dir_, base_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::vector<platform::ChildProcess> outside_;
    std::optional<std::string> saved_base_env_;
};

// A bound sleeper in a job of its own, as a started backend is recorded.
BackendProcess sleeper_in_a_job()
{
    auto job = platform::create_kill_on_close_job();
    platform::SpawnRequest request;
    request.program = "sleep";
    request.search_path = true;
    request.args = {"30"};
    request.bind_to_this_process = true;
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(job.has_value() && child.has_value());
    // The child was created bound, so joining the job must succeed.
    EXPECT_EQ(platform::assign_process_to_job(*job, *child), platform::AssignOutcome::assigned);
    // The job handle is copied into the record, which then owns both it and the child.
    return BackendProcess{std::move(*child), *job};
}

// A restart records its backend over the crashed one's record: the old child's handle is closed but
// its process is not ended, and the old job stays open with whatever still runs in it.
TEST(DesktopBackendState, ARecordOverAnotherEndsNeitherTheOldProcessNorItsJob)
{
    BackendState state;
    auto first = sleeper_in_a_job();
    const pid_t first_pid = first.child.id();
    // The first job handle is copied before the record is moved away, so it can be closed by hand
    // at the end.
    const auto first_job = *first.job;
    state.record(std::move(first));
    auto second = sleeper_in_a_job();
    const pid_t second_pid = second.child.id();
    state.record(std::move(second));
    {
        std::lock_guard lock(state.mutex);
        ASSERT_TRUE(state.backend.has_value());
        EXPECT_EQ(state.backend->child.id(), second_pid);
    }
    // After 200 ms the overwritten first backend must still run.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(platform::process_is_running(first_pid));

    // release ends only the second sleeper, through the job that is recorded.
    state.release();
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(second_pid); }, 2s));
    EXPECT_TRUE(platform::process_is_running(first_pid)) << "release closes only the recorded job";
    platform::close_job(first_job);
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(first_pid); }, 2s));
}

TEST_F(DesktopSupervisorTest, FirstStartRunsTheBackendInTheBaseDirectoryInsideAJob)
{
    auto started = start_backend(base_.string(), env());
    ASSERT_TRUE(started.has_value()) << started.error();
    const pid_t pid = started->child.id();
    ASSERT_TRUE(started->job.has_value());
    // Besides being present, the job handle must be non-zero.
    EXPECT_TRUE(*started->job);
    EXPECT_EQ(out(), (std::vector<std::string>{"Backend PID " + std::to_string(pid) + " assigned to JobObject",
                                               "Backend ready (TCP + health check passed)"}));
    auto log = fake_log();
    ASSERT_EQ(log.size(), 1u);
    // Checks that the backend ran from program_dir_ with base_ as both working directory and
    // ZELVO_BASE_DIR, and with no argument (argc=1).
    EXPECT_EQ(log[0], "pid=" + std::to_string(pid) + " exe=" + (program_dir_ / "zelvo-backend").string() +
                          " cwd=" + base_.string() + " base=" + base_.string() + " argc=1");
    auto listeners = platform::listening_process_ids(kBackendPort);
    ASSERT_TRUE(listeners.has_value());
    // The started backend must be the only listener on the port.
    EXPECT_EQ(*listeners, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pid)});

    // Destroying the state ends the recorded backend and closes its job.
    {
        BackendState state;
        state.record(std::move(*started));
        state.release();
        EXPECT_FALSE(state.backend.has_value());
    }
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(pid); }, 2s));
}

TEST_F(DesktopSupervisorTest, SetupRecordsTheBackendTellsThePageAndStartsWatching)
{
    auto state = std::make_shared<BackendState>();
    app_setup(state, base_.string(), env());
    pid_t pid;
    {
        std::lock_guard lock(state->mutex);
        ASSERT_TRUE(state->backend.has_value());
        pid = state->backend->child.id();
        EXPECT_TRUE(state->backend->job.has_value());
    }
    // The page gets exactly one event, backend-ready with the port.
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, json>>{{"backend-ready", {{"port", 8145}}}}));
    EXPECT_EQ(out().back(), "Backend started on port 8145 (PID: " + std::to_string(pid) + ")");
    // The detached supervisor restarts a killed backend.
    ::kill(pid, SIGKILL);
    // Up to 10 s for the restarting and restarted events that follow the ready one.
    EXPECT_TRUE(eventually([&] { return events().size() >= 3; }, 10s));
    {
        std::lock_guard lock(state->mutex);
        state->backend.reset(); // ends the detached supervisor at its next probe
    }
    // This gives the detached supervisor time to see the cleared state and stop before the events
    // are read.
    std::this_thread::sleep_for(300ms);
    auto ev = events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[1], (std::pair<std::string, json>{"backend-restarting", "Backend crashed, restarting 1/3"}));
    EXPECT_EQ(ev[2].first, "backend-restarted");
}

TEST_F(DesktopSupervisorTest, AdoptsAHealthyBackendThatAlreadyRuns)
{
    const pid_t running = start_outside(program_dir_ / "zelvo-backend");
    auto started = start_backend(base_.string(), env());
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::string p = std::to_string(running);
    EXPECT_EQ(out(), (std::vector<std::string>{"Port 8145 is occupied, checking if it's our backend...",
                                               "Found existing zelvo-backend on port 8145 (PID: " + p + ")",
                                               "Backend already running on port 8145 (PID: " + p + ")",
                                               "Backend ready (TCP + health check passed)"}));
    EXPECT_FALSE(started->job.has_value());
    // With an adoption, the record holds a placeholder process and no job.
    EXPECT_NE(started->child.id(), running) << "the placeholder is recorded, not the adopted backend";
    // One log line means only the outside fake ever ran.
    EXPECT_EQ(fake_log().size(), 1u) << "no second backend was started";
    // The adopted backend is not ours to end.
    BackendState state;
    state.record(std::move(*started));
    // The record has no job, so release must leave the adopted backend running.
    state.release();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(platform::process_is_running(running));
}

TEST_F(DesktopSupervisorTest, AnAdoptionFailsWhenThePlaceholderCannotStart)
{
    start_outside(program_dir_ / "zelvo-backend");
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1); // no echo to be found
    auto started = start_backend(base_.string(), env());
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Failed to create dummy process: No such file or directory (os error 2)");
}

TEST_F(DesktopSupervisorTest, AnAdoptedBackendThatIsNotHealthyIsReplacedByOurOwn)
{
    // The fake answers but fails the health check, so the adoption is rejected; a 1 s start wait
    // keeps the test short.
    set_mode("unhealthy");
    const pid_t running = start_outside(program_dir_ / "zelvo-backend");
    auto e = env();
    e.limits.start_health_wait_s = 1;
    auto started = start_backend(base_.string(), e);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Backend startup timeout (health check failed)");
    auto lines = out();
    ASSERT_GE(lines.size(), 3u);
    // The third line shows that an adoption was attempted for the outside fake's pid.
    EXPECT_EQ(lines[2], "Backend already running on port 8145 (PID: " + std::to_string(running) + ")");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Port 8145 occupied by non-backend process"), 0)
        << "after a failed adoption the remaining listeners are not looked at";
    // Two log lines: the outside fake and the supervisor's own start.
    EXPECT_EQ(fake_log().size(), 2u) << "our own backend was started (and could not bind)";
}

TEST_F(DesktopSupervisorTest, APortHeldByAForeignProgramIsReportedAndOurBackendStartedAnyway)
{
    set_mode("unhealthy");
    // The fake is copied under another name in another folder, so the listener is not recognised
    // as the backend.
    install_fake(root_ / "other" / "foreign-listener");
    const pid_t foreign = start_outside(root_ / "other" / "foreign-listener");
    auto e = env();
    e.limits.start_health_wait_s = 1;
    auto started = start_backend(base_.string(), e);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Backend startup timeout (health check failed)");
    auto lines = out();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Port 8145 is occupied, checking if it's our backend...");
    // The holder is reported as a quoted name and a quoted pid.
    EXPECT_EQ(lines[1], "Port 8145 occupied by: \"foreign-listener\",\"" + std::to_string(foreign) + "\"");
    EXPECT_EQ(lines[2], "Port 8145 occupied by non-backend process");
    // The fourth line shows that our own backend was started anyway.
    EXPECT_TRUE(lines[3].starts_with("Backend PID ")) << lines[3];
    // The foreign program is reported but never ended.
    EXPECT_TRUE(platform::process_is_running(foreign));
}

TEST_F(DesktopSupervisorTest, ABackendThatNeverBecomesHealthyIsKilledAfterTheTimeLimit)
{
    set_mode("unhealthy");
    auto e = env();
    e.limits.start_health_wait_s = 1;
    const auto t0 = std::chrono::steady_clock::now();
    auto started = start_backend(base_.string(), e);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Backend startup timeout (health check failed)");
    // The wait must use the full one-second limit, yet end well before the 3 s default.
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 4s);
    auto pids = fake_pids();
    ASSERT_EQ(pids.size(), 1u);
    // The backend that never became healthy must have been ended, not left running.
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(pids[0]); }, 1s));
    EXPECT_FALSE(port_answers());
}

TEST_F(DesktopSupervisorTest, ABackendThatExitsAtOnceTimesOut)
{
    set_mode("exit");
    auto e = env();
    e.limits.start_health_wait_s = 1;
    auto started = start_backend(base_.string(), e);
    // The output lines and the fake's log are printed on failure to show how far the start got.
    ASSERT_FALSE(started.has_value()) << ::testing::PrintToString(out()) << ::testing::PrintToString(fake_log());
    EXPECT_EQ(started.error(), "Backend startup timeout (health check failed)");
}

TEST_F(DesktopSupervisorTest, TheExecutableIsLookedForBesideTheProgramThenInResources)
{
    struct Case {
        bool beside, in_resources;
        std::optional<std::string> started_from; // nullopt: not found
    };
    // The copy beside the program takes precedence over the one in resources; with neither, the
    // error names the path beside the program.
    const Case cases[] = {
        {true, true, "zelvo-backend"},
        {false, true, "resources/zelvo-backend"},
        {false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(program_dir_);
        fs::create_directories(program_dir_);
        if (c.beside) install_fake(program_dir_ / "zelvo-backend");
        if (c.in_resources) install_fake(program_dir_ / "resources" / "zelvo-backend");
        // The log is removed so each case counts only its own start.
        fs::remove(base_ / "fake_backend.log");
        auto started = start_backend(base_.string(), env());
        if (!c.started_from) {
            ASSERT_FALSE(started.has_value());
            EXPECT_EQ(started.error(),
                      "Backend executable not found: \"" + (program_dir_ / "zelvo-backend").string() + "\"");
            continue;
        }
        ASSERT_TRUE(started.has_value()) << started.error();
        auto log = fake_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(" exe=" + (program_dir_ / *c.started_from).string() + " "), std::string::npos) << log[0];
        // The started backend is ended and the port waited for; otherwise the next case would find
        // it occupied and adopt it.
        started->child.terminate();
        started->child.wait_for_exit(2s);
        ASSERT_TRUE(eventually([] { return !port_answers(); }, 5s));
    }
}

TEST_F(DesktopSupervisorTest, TheMissingExecutableIsNamedInQuotesWithEscapes)
{
    // The directory is never created; its name holds a quote and a backslash, which the error must
    // show escaped as \" and \\.
    program_dir_ = root_ / "we\"ird\\dir";
    auto started = start_backend(base_.string(), env());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(),
              "Backend executable not found: \"" + (root_).string() + "/we\\\"ird\\\\dir/zelvo-backend\"");
}

TEST_F(DesktopSupervisorTest, AnExecutableThatCannotBeStartedFailsTheFirstStartWithoutSupervisor)
{
    fs::remove(program_dir_ / "zelvo-backend");
    std::ofstream(program_dir_ / "zelvo-backend") << "not a program\n";
    // A file with only read and write permission cannot be executed, which gives EACCES (13).
    fs::permissions(program_dir_ / "zelvo-backend", fs::perms::owner_read | fs::perms::owner_write);
    auto state = std::make_shared<BackendState>();
    app_setup(state, base_.string(), env());
    const std::string error = "Failed to start backend: Permission denied (os error 13)";
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, json>>{{"backend-error", error}}));
    // The printed line adds the prefix again in front of an error that already starts with it.
    EXPECT_EQ(err(), std::vector<std::string>{"Failed to start backend: " + error});
    std::lock_guard lock(state->mutex);
    // A failed first start records nothing and, per the test name, starts no supervisor.
    EXPECT_FALSE(state->backend.has_value());
}

TEST_F(DesktopSupervisorTest, ACrashedBackendIsRestartedAndASuccessfulProbeResetsTheCounter)
{
    auto state = std::make_shared<BackendState>();
    auto first = start_backend(base_.string(), env());
    ASSERT_TRUE(first.has_value()) << first.error();
    state->record(std::move(*first));
    // The supervisor runs on its own thread and shares state with the test.
    std::thread supervisor(monitor_backend, state, env());

    // Both crashes must report 1/3: the successful probes between them reset the counter.
    for (int crash = 0; crash < 2; ++crash) {
        pid_t current;
        {
            std::lock_guard lock(state->mutex);
            current = state->backend->child.id();
        }
        const auto before = events().size();
        ::kill(current, SIGKILL);
        // Each crash must produce a restarting and a restarted event.
        ASSERT_TRUE(eventually([&] { return events().size() >= before + 2; }, 10s));
        auto ev = events();
        EXPECT_EQ(ev[before], (std::pair<std::string, json>{"backend-restarting", "Backend crashed, restarting 1/3"}))
            << "crash " << crash << ": the counter is back at 0 after a successful probe";
        pid_t restarted;
        {
            std::lock_guard lock(state->mutex);
            restarted = state->backend->child.id();
            EXPECT_TRUE(state->backend->job.has_value());
        }
        // The restart records a new process, not the killed one.
        EXPECT_NE(restarted, current);
        EXPECT_EQ(ev[before + 1],
                  (std::pair<std::string, json>{"backend-restarted", {{"pid", restarted}, {"port", 8145}}}));
        auto lines = out();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Backend crashed, attempting restart 1/3"), lines.end());
        EXPECT_EQ(lines.back(), "Backend restarted successfully (PID: " + std::to_string(restarted) + ")");
        std::this_thread::sleep_for(300ms); // a few successful probes
    }
    stop_supervisor(*state, supervisor);
}

TEST_F(DesktopSupervisorTest, ThreeFailedRestartsInARowEndSupervisionWithACrashEvent)
{
    auto state = std::make_shared<BackendState>();
    auto first = start_backend(base_.string(), env());
    ASSERT_TRUE(first.has_value()) << first.error();
    const pid_t pid = first->child.id();
    state->record(std::move(*first));
    // Without the executable, every restart fails with "not found".
    fs::remove(program_dir_ / "zelvo-backend");
    std::thread supervisor(monitor_backend, state, env());
    ::kill(pid, SIGKILL);
    // The supervisor ends by itself after the fourth failed probe.
    supervisor.join();

    // Three restarting/failed pairs counting up to 3/3 are expected, then a single backend-crash
    // event, which ends the supervisor.
    const std::string failure = "Backend executable not found: \"" + (program_dir_ / "zelvo-backend").string() + "\"";
    std::vector<std::pair<std::string, json>> expected;
    for (int n = 1; n <= 3; ++n) {
        expected.emplace_back("backend-restarting", "Backend crashed, restarting " + std::to_string(n) + "/3");
        expected.emplace_back("backend-restart-failed", "Failed to restart: " + failure);
    }
    expected.emplace_back("backend-crash", "Backend crashed too many times, giving up");
    EXPECT_EQ(events(), expected);
    // Each failed restart is also printed to err, three times in all.
    EXPECT_EQ(err(), std::vector<std::string>(3, "Failed to restart backend: " + failure));
    auto lines = out();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Backend crashed, attempting restart 3/3"), 1);
}

TEST_F(DesktopSupervisorTest, HealthAnswersAreJudgedByEitherMarker)
{
    struct Case {
        const char* mode;
        bool accepted;
    };
    // Every mode except "unhealthy" must pass the check, including one that stalls after sending
    // its answer.
    const Case cases[] = {
        {"healthy", true},        {"quoted_ok_only", true}, {"status_only", true},
        {"stall_after_ok", true}, {"unhealthy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode(c.mode);
        start_outside(program_dir_ / "zelvo-backend");
        // Each case uses the same limit of 1 that the timing test below shows to last at least one
        // second.
        EXPECT_EQ(wait_for_backend_health(1, env()), c.accepted);
        // The outside fake is ended and the port waited for, so the next mode starts on a free
        // port.
        for (auto& child : outside_) {
            child.terminate();
            child.wait_for_exit(2s);
        }
        outside_.clear();
        ASSERT_TRUE(eventually([] { return !port_answers(); }, 5s));
    }
}

TEST_F(DesktopSupervisorTest, HealthWaitGivesUpWhenNothingListens)
{
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_backend_health(1, env()));
    // With nothing listening, the wait uses up the whole limit and prints nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(out().empty());
}

// The kill-on-close guarantee: kill -9 the process that started the backend, and the backend is
// gone within a second; also when the thread that started it had ended long before.
class DesktopKillOnCloseTest : public DesktopSupervisorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DesktopKillOnCloseTest, TheBackendEndsWhenItsStarterIsKilled)
{
    const fs::path pid_file = root_ / "backend.pid";
    platform::SpawnRequest request;
    request.program = SUPERVISOR_HOST_PATH;
    // The host is bound so a failed test never leaves it running.
    request.bind_to_this_process = true;
    // The host receives the program folder, the base folder, the pid file and whether to start on
    // main or on a thread.
    request.args = {program_dir_.string(), base_.string(), pid_file.string(), GetParam()};
    auto host = platform::spawn_process(request);
    ASSERT_TRUE(host.has_value()) << host.error();
    // The host writes a .tmp file and renames it, so once the file exists it holds the whole pid.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 10s));
    const pid_t backend = std::stoi(read_text(pid_file));
    // The 300 ms let a thread start's thread end before the backend is checked.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(platform::process_is_running(backend)) << "the backend must outlive the thread that started it";
    ::kill(host->id(), SIGKILL);
    // The killed host is reaped before the backend is checked.
    host->wait_for_exit(2s);
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(backend); }, 1s));
}

// Each kill-on-close test runs once with a start on the main thread and once with a start on a
// thread.
INSTANTIATE_TEST_SUITE_P(StartedFrom, DesktopKillOnCloseTest, ::testing::Values("main", "thread"));

} // namespace
} // namespace zelvo::desktop
