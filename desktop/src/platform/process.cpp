// Starting child processes, with or without the binding that makes the kernel kill them when
// zelvo-desktop ends. Everything the child needs is prepared before fork: between fork and exec
// the child only makes async-signal-safe calls.
#include "platform/process.hpp"

#include "os/os.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace zelvo::platform {
namespace {

// What the child reports through its status pipe before exec (the pipe closes on a successful exec).
enum class ChildStage : int { bind_failed = 1, chdir_failed = 2, exec_failed = 3 };
struct ChildReport {
    int stage;
    int error_number;
};

// The program, argument vector and environment, laid out before fork.
struct PreparedExec {
    std::string program;
    std::vector<std::string> arg_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string working_dir;
    bool has_working_dir = false;
};

bool is_executable_file(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path);
}

// The program search of a shell: a name without a slash is looked up in PATH.
std::optional<std::string> find_in_path(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

PreparedExec prepare(const SpawnRequest& request, std::string program)
{
    PreparedExec p;
    p.program = std::move(program);
    p.arg_storage.push_back(request.program.filename().string());
    for (const auto& a : request.args)
        p.arg_storage.push_back(a);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : request.extra_env)
            replaced = replaced || k == key;
        if (!replaced) p.env_storage.emplace_back(entry);
    }
    for (const auto& [k, v] : request.extra_env)
        p.env_storage.push_back(k + "=" + v);
    for (auto& s : p.arg_storage)
        p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    for (auto& s : p.env_storage)
        p.envp.push_back(s.data());
    p.envp.push_back(nullptr);
    if (request.working_dir) {
        p.working_dir = request.working_dir->string();
        p.has_working_dir = true;
    }
    return p;
}

void report(int fd, ChildStage stage, int error_number)
{
    ChildReport r{static_cast<int>(stage), error_number};
    [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
}

// The child's side, between fork and exec.
[[noreturn]] void run_child(const PreparedExec& p, int status_fd, bool bind, pid_t parent)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (bind) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            report(status_fd, ChildStage::bind_failed, errno);
        } else if (::getppid() != parent) {
            // The parent ended between fork and prctl: the signal will never come, so end here.
            ::_exit(127);
        }
    }
    // Descriptors of the desktop (sockets, pidfds, GTK's pipes) stay out of the child.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (p.has_working_dir && ::chdir(p.working_dir.c_str()) != 0) {
        report(status_fd, ChildStage::chdir_failed, errno);
        ::_exit(127);
    }
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    report(status_fd, ChildStage::exec_failed, errno);
    ::_exit(127);
}

boost::system::result<ChildProcess, std::string> fork_and_exec(const PreparedExec& p, bool bind)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os::error_text(errno);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return os::error_text(err);
    }
    if (pid == 0) {
        ::close(fds[0]);
        run_child(p, fds[1], bind, parent);
    }
    ::close(fds[1]);
    bool bound = bind;
    std::optional<int> fatal;
    ChildReport r{};
    while (true) {
        ssize_t n = ::read(fds[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.stage == static_cast<int>(ChildStage::bind_failed)) {
            bound = false;
        } else {
            fatal = r.error_number;
        }
    }
    ::close(fds[0]);
    if (fatal) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return os::error_text(*fatal);
    }
    int pidfd = ::pidfd_open(pid, 0);
    return ChildProcess(pid, pidfd, bound);
}

// One thread, alive for the whole process, forks every bound child: the parent-death signal is
// tied to the forking thread, so a thread that ends (the supervisor's, a test's) must not be it.
class Spawner {
public:
    static Spawner* instance()
    {
        static Spawner* spawner = create();
        return spawner;
    }

    boost::system::result<ChildProcess, std::string> run(const PreparedExec& p)
    {
        std::packaged_task<boost::system::result<ChildProcess, std::string>()> task(
            [&p] { return fork_and_exec(p, true); });
        auto future = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(std::move(task));
        }
        wake_.notify_one();
        return future.get();
    }

private:
    static Spawner* create()
    {
        auto* s = new Spawner; // never destroyed: the thread must outlive every caller
        try {
            std::thread([s] { s->loop(); }).detach();
        } catch (const std::system_error&) {
            delete s;
            return nullptr;
        }
        return s;
    }

    void loop()
    {
        while (true) {
            std::packaged_task<boost::system::result<ChildProcess, std::string>()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<boost::system::result<ChildProcess, std::string>()>> queue_;
};

void reap_later(pid_t pid)
{
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until we end; harmless.
    }
}

} // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), bound_(other.bound_)
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        close_handles();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        bound_ = other.bound_;
    }
    return *this;
}

void ChildProcess::terminate() noexcept
{
    if (pidfd_ >= 0) {
        ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    } else if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) noexcept
{
    if (pid_ <= 0) return true;
    const bool forever = limit.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (pidfd_ >= 0) {
            pollfd pfd{pidfd_, POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int rc = ::poll(&pfd, 1, forever ? -1 : static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) return false;
        }
        // Reaped now, or already reaped elsewhere (ECHILD): either way the process has ended.
        if (::waitpid(pid_, nullptr, WNOHANG) != 0) break;
        if (pidfd_ >= 0) return false; // readable yet not reapable: cannot happen for our own child
        // Without a pidfd (an old kernel) the child is polled.
        if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    return true;
}

void ChildProcess::close_handles() noexcept
{
    if (pid_ <= 0) return;
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == 0) reap_later(pid_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
}

boost::system::result<ChildProcess, std::string> spawn_process(const SpawnRequest& request)
{
    std::string program = request.program.string();
    if (request.search_path) {
        auto found = find_in_path(program);
        if (!found) return os::error_text(ENOENT);
        program = *found;
    }
    // The child changes its working directory before exec: a relative program path means the
    // caller's directory, so it is made absolute here.
    if (!program.empty() && program.front() != '/') {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(program, ec);
        if (!ec) program = absolute.string();
    }
    PreparedExec prepared = prepare(request, std::move(program));
    if (!request.bind_to_this_process) return fork_and_exec(prepared, false);
    Spawner* spawner = Spawner::instance();
    if (!spawner) return os::error_text(EAGAIN);
    return spawner->run(prepared);
}

bool process_is_running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return false;
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

bool binding_available()
{
    return Spawner::instance() != nullptr;
}

} // namespace zelvo::platform
