// The process layers under the supervisor: starting programs (errors, environment, working
// directory), jobs (who may join, closing ends the members), forced termination and the
// placeholder of an adoption.
#include "platform/force_kill.hpp"
#include "platform/job.hpp"
#include "platform/placeholder.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls pred every 10 ms until limit has passed and returns true at its first success; pred is
// checked once more after the deadline, so a condition that turns true right at the end still
// counts, and a zero limit still calls pred once.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A `sleep 30` looked up through PATH; 30 seconds outlasts each test, so every sleeper must be
// ended by terminate, a job or a kill. bound decides whether the child is created bound to this
// process, which is what later decides whether a job accepts it.
SpawnRequest sleeper(bool bound)
{
    SpawnRequest r;
    r.program = "sleep";
    r.search_path = true;
    r.args = {"30"};
    r.bind_to_this_process = bound;
    return r;
}

TEST(DesktopProcess, StartFailuresCarryTheSystemsDescription)
{
    struct Case {
        SpawnRequest request;
        std::string error;
    };
    SpawnRequest missing;
    missing.program = "/nonexistent/zelvo-backend";
    SpawnRequest not_found_in_path;
    not_found_in_path.program = "zelvo-no-such-program";
    not_found_in_path.search_path = true;
    // sleep exists in PATH, so here the ENOENT can only come from the missing working directory.
    SpawnRequest bad_dir = sleeper(true);
    bad_dir.working_dir = "/nonexistent/base";
    // /tmp exists but is a directory, so starting it gives EACCES (13) rather than ENOENT.
    SpawnRequest directory;
    directory.program = "/tmp";
    const Case cases[] = {
        {missing, "No such file or directory (os error 2)"},
        {not_found_in_path, "No such file or directory (os error 2)"},
        {bad_dir, "No such file or directory (os error 2)"},
        {directory, "Permission denied (os error 13)"},
    };
    // ASSERT_FALSE stops the test at the first case that unexpectedly starts, so a live child is
    // never checked with error().
    for (const auto& c : cases) {
        auto child = spawn_process(c.request);
        ASSERT_FALSE(child.has_value()) << c.request.program;
        EXPECT_EQ(child.error(), c.error) << c.request.program;
    }
}

TEST(DesktopProcess, RunsInItsWorkingDirectoryWithTheExtraEnvironment)
{
    const fs::path dir = fs::temp_directory_path() / ("zelvo-process-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZELVO_BASE_DIR", "replaced-value", 1);
    SpawnRequest r;
    r.program = "/bin/sh";
    // Writes the variable, the shell's $PWD and its argument count into out.txt in the working
    // directory. With nothing after the -c script, $# is 0, so "0" shows that no extra argument
    // reached it.
    r.args = {"-c", "printf '%s|%s|%s' \"$ZELVO_BASE_DIR\" \"$PWD\" \"$#\" > out.txt"};
    r.working_dir = dir;
    // extra_env must win over the value set in this process just above: the expected output has
    // dir, not "replaced-value".
    r.extra_env = {{"ZELVO_BASE_DIR", dir.string()}};
    auto child = spawn_process(r);
    ASSERT_TRUE(child.has_value()) << child.error();
    // The file is read only after the shell has exited, so its contents are complete.
    ASSERT_TRUE(child->wait_for_exit(5s));
    ::unsetenv("ZELVO_BASE_DIR");
    std::ifstream in(dir / "out.txt");
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), dir.string() + "|" + dir.string() + "|0");
    fs::remove_all(dir);
}

TEST(DesktopProcess, ARelativeProgramPathMeansTheCallersDirectory)
{
    const fs::path dir = fs::temp_directory_path() / ("zelvo-process-rel-" + std::to_string(::getpid()));
    fs::create_directories(dir / "work");
    // The program exists only in dir, not in dir/work.
    fs::copy_file("/bin/true", dir / "prog");
    const auto saved = fs::current_path();
    // The caller's directory becomes dir while the child's working directory is dir/work, so
    // "./prog" only resolves if it is taken relative to the caller.
    fs::current_path(dir);
    SpawnRequest r;
    r.program = "./prog";
    r.working_dir = dir / "work";
    auto child = spawn_process(r);
    // The old directory is restored before any ASSERT, so a failure does not leave the test
    // process inside a directory that is later removed.
    fs::current_path(saved);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_TRUE(child->wait_for_exit(5s));
    fs::remove_all(dir);
}

TEST(DesktopJob, OnlyChildrenCreatedBoundMayJoinAndClosingEndsThem)
{
    auto job = create_kill_on_close_job();
    ASSERT_TRUE(job.has_value()) << job.error();
    auto bound = spawn_process(sleeper(true));
    auto free_child = spawn_process(sleeper(false));
    ASSERT_TRUE(bound.has_value() && free_child.has_value());
    EXPECT_TRUE(bound->bound_to_this_process());
    EXPECT_FALSE(free_child->bound_to_this_process());
    // Only the child created bound may join; the free one is refused rather than erroring.
    EXPECT_EQ(assign_process_to_job(*job, *bound), AssignOutcome::assigned);
    EXPECT_EQ(assign_process_to_job(*job, *free_child), AssignOutcome::refused);

    close_job(*job);
    EXPECT_TRUE(bound->wait_for_exit(2s)) << "closing the job ends its members";
    EXPECT_TRUE(process_is_running(free_child->id())) << "a process outside the job keeps running";
    free_child->terminate();
    EXPECT_TRUE(free_child->wait_for_exit(2s));
    close_job(*job); // a second close is ignored
}

TEST(DesktopJob, AnEndedProcessCannotBeOpenedForAssignment)
{
    auto job = create_kill_on_close_job();
    ASSERT_TRUE(job.has_value());
    SpawnRequest r;
    r.program = "true";
    r.search_path = true;
    r.bind_to_this_process = true;
    auto child = spawn_process(r);
    ASSERT_TRUE(child.has_value());
    // `true` must have ended before the assignment is tried, so that opening it fails with
    // process_not_opened.
    ASSERT_TRUE(eventually([&] { return !process_is_running(child->id()); }, 2s));
    EXPECT_EQ(assign_process_to_job(*job, *child), AssignOutcome::process_not_opened);
    close_job(*job);
}

TEST(DesktopJob, ABoundChildOutlivesTheThreadThatAskedForIt)
{
    std::optional<ChildProcess> child;
    // The child is started on a thread that is joined, and so ended, before any check runs.
    std::thread([&] {
        auto started = spawn_process(sleeper(true));
        ASSERT_TRUE(started.has_value());
        child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child.has_value());
    // The 200 ms give an ending tied to the starting thread time to happen before the running
    // check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(process_is_running(child->id()));
    child->terminate();
    EXPECT_TRUE(child->wait_for_exit(2s));
}

TEST(DesktopForceKill, EndsTheProcessByItsId)
{
    auto child = spawn_process(sleeper(false));
    ASSERT_TRUE(child.has_value());
    // force_terminate takes the id as an unsigned 32-bit value.
    EXPECT_TRUE(force_terminate(static_cast<std::uint32_t>(child->id())).has_value());
    EXPECT_TRUE(child->wait_for_exit(2s));
    // Id 0 names no process this call can end, so it must return an error.
    EXPECT_FALSE(force_terminate(0).has_value());
}

TEST(DesktopPlaceholder, EchoOkStartsAndEnds)
{
    auto placeholder = start_placeholder_process();
    ASSERT_TRUE(placeholder.has_value()) << placeholder.error();
    // The placeholder must end by itself within 5 s.
    EXPECT_GT(placeholder->id(), 0);
    EXPECT_TRUE(placeholder->wait_for_exit(5s));
}

TEST(DesktopPlaceholder, FailsWhenEchoCannotBeFound)
{
    // PATH is saved so it can be restored right after the start attempt.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    auto placeholder = start_placeholder_process();
    ::setenv("PATH", path.c_str(), 1);
    // PATH was restored before this ASSERT, so a failure does not leave later tests without a
    // search path.
    ASSERT_FALSE(placeholder.has_value());
    EXPECT_EQ(placeholder.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace zelvo::platform
