// Starting, watching and killing the backend binary.
#include "support/backend_process.hpp"

#include "support/http_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// `environ` is the process's own environment, a null-terminated array of "NAME=value" strings;
// child_environment copies it instead of handing it to execve as is.
extern char** environ;

namespace zelvo::test {

namespace {

const char* const removed_variables[] = {"ZELVO_LOG", "NO_COLOR", "DASHSCOPE_API_KEY", "SILICONFLOW_API_KEY",
                                         "ADMIN_INITIAL_PASSWORD"};

// Builds the child's environment in three layers, each overriding the one before: the inherited
// variables minus removed_variables, then NO_COLOR=1, then options.env. A std::map keeps one value
// per name, so a later layer replaces an earlier value, and the output comes out sorted by name.
std::vector<std::string> child_environment(const BackendOptions& options)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // An entry without '=' cannot be split into name and value, so it is skipped.
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : removed_variables)
        vars.erase(name);
    // Set after the erase loop, so it survives the removal of NO_COLOR; options.env may still
    // override or unset it.
    vars["NO_COLOR"] = "1";
    // Applied in vector order, so for a name listed twice the last entry wins; for example
    // {{"A","1"},{"A",nullopt}} leaves A unset.
    for (const auto& [name, value] : options.env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// config.json is written only when config_json is set. Each dist entry becomes dist/<name>, so an
// empty dist map writes nothing under dist/.
void prepare(const TempDir& dir, const BackendOptions& options)
{
    if (options.config_json) dir.write("config.json", *options.config_json);
    for (const auto& [name, content] : options.dist)
        dir.write("dist/" + name, content);
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Forks and execs the backend with no arguments: its working directory is dir, stdin is /dev/null,
// and stdout and stderr go to files in logs. Everything the child touches (envp, paths, argv
// strings) is built before fork, so the child only makes system calls on memory that already
// exists.
pid_t spawn(const TempDir& dir, const TempDir& logs, const BackendOptions& options)
{
    const auto binary = backend_binary();
    // Checked before forking so that an unbuilt binary gives a clear exception rather than a child
    // that exits with 127.
    if (::access(binary.c_str(), X_OK) != 0) throw std::runtime_error("backend binary not built: " + binary);
    const auto env_strings = child_environment(options);
    // envp points into env_strings, which must stay alive until execve. Both live in this frame,
    // which the child shares until it execs.
    std::vector<char*> envp;
    for (const auto& s : env_strings)
        envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    const auto cwd = dir.path().string();
    const auto out_path = (logs.path() / "stdout").string();
    const auto err_path = (logs.path() / "stderr").string();
    // Taken before fork so the child can tell whether its parent is still the one that forked it.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never be sent, so the
        // child compares getppid with the recorded pid and exits rather than run on without a
        // parent.
        if (::getppid() != parent) ::_exit(127);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        // A failed open or chdir exits with 127, the same status as a failed execve, which
        // run_backend_to_exit reports as the status.
        if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // argv[0] is the binary path and the list ends there, so the backend gets no command-line
        // arguments.
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

// True when the process `pid` holds the socket listening on 127.0.0.1:port, so a backend that
// someone else started on the same port is never mistaken for ours.
bool owns_listener(pid_t pid, std::uint16_t port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // header
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::vector<std::string> inodes;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth whitespace-separated column; the columns before it are read only
        // to skip them.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // Only sockets in state 0A (listening) on the wanted address count. Each inode is put in
        // the "socket:[inode]" form that /proc/<pid>/fd links show for sockets.
        if (local == wanted && state == "0A") inodes.push_back("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    // With an error code, an unreadable fd directory (for example of a process that is gone)
    // yields no entries, so the result is false.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
}

// The exit status as a shell shows it.
int status_of(int raw)
{
    // A shell-style status, for example SIGKILL (9) gives 137.
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    // Any status that is neither a normal exit nor a signal death gives -1.
    return -1;
}

// Process-wide state of PortLock: the depth counts nested holders, and the fd is open only while
// the depth is above zero. The mutex guards both.
std::mutex port_lock_mutex;
int port_lock_depth = 0;
int port_lock_fd = -1;

} // namespace

PortLock::PortLock()
{
    std::lock_guard lk(port_lock_mutex);
    // Only the first holder opens and locks the file; nested holders just raise the depth. A
    // second flock on a new descriptor in the same process would block against the first.
    if (port_lock_depth++ > 0) return;
    // O_CLOEXEC closes the descriptor in the backend child at execve, so the child never keeps
    // holding the lock.
    port_lock_fd = ::open("/tmp/zelvo-port-8145.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (port_lock_fd < 0) return; // no lock to be had: the port check still reports a clash
    // Retries only when a signal interrupts the wait; any other failure leaves the fd open but the
    // lock not held.
    while (::flock(port_lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

PortLock::~PortLock()
{
    std::lock_guard lk(port_lock_mutex);
    // Only the last holder closes the file.
    if (--port_lock_depth > 0) return;
    if (port_lock_fd >= 0) ::close(port_lock_fd); // closing releases the flock
    port_lock_fd = -1;
}

std::string backend_binary()
{
    // ZELVO_BINARY_DIR is fixed at compile time, so the path always points into the build tree
    // these tests were built in.
    return std::string(ZELVO_BINARY_DIR) + "/backend/src/main/zelvo-backend";
}

// owned_ is declared before dir_, so owned_.get() is valid here. port_lock_ is declared first, so
// the lock is taken before start runs and is released only after every other member is gone.
Backend::Backend(BackendOptions options) : owned_(std::make_unique<TempDir>()), dir_(owned_.get())
{
    start(options);
}

// The caller's dir is used through a pointer and must outlive this Backend.
Backend::Backend(const TempDir& dir, BackendOptions options) : dir_(&dir)
{
    start(options);
}

void Backend::start(const BackendOptions& options)
{
    // The PortLock member is already held, so a port that accepts here belongs to a process
    // outside the lock, not to another test that is waiting.
    if (port_accepts(backend_port))
        throw std::runtime_error("port 8145 is already taken by another process; stop it (for example a running "
                                 "zelvo-backend) before running the API tests");
    prepare(*dir_, options);
    pid_ = spawn(*dir_, logs_, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        // The child has exited and waitpid has reaped it. pid_ is reset so stop leaves it alone.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("zelvo-backend exited during start-up with status " +
                                     std::to_string(status_of(raw)) + "; stderr: " + stderr_text());
        }
        // Both checks are needed: owns_listener proves the listening socket is the child's, and
        // port_accepts proves connections are actually accepted.
        if (owns_listener(pid_, backend_port) && port_accepts(backend_port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A throwing constructor never runs ~Backend, so this stop is the only thing that kills and
    // reaps the child on a timeout.
    stop();
    throw std::runtime_error("zelvo-backend did not listen on 127.0.0.1:8145 within 60 s; stderr: " + stderr_text());
}

Backend::~Backend()
{
    stop();
}

void Backend::stop()
{
    // After a kill or a reap pid_ is -1, so calling stop again does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
}

// Not const, because an exited child is reaped here and pid_ is reset.
bool Backend::running()
{
    if (pid_ <= 0) return false;
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool Backend::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rereads the whole stdout file on each poll, every 10 ms.
        if (stdout_text().find(text) != std::string::npos) return true;
        // The search runs before the deadline check, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Backend::stdout_text() const
{
    return read_file((logs_.path() / "stdout").string());
}

std::string Backend::stderr_text() const
{
    return read_file((logs_.path() / "stderr").string());
}

ExitResult run_backend_to_exit(const TempDir& dir, const BackendOptions& options, std::chrono::seconds timeout)
{
    // Holds the lock for the whole run like Backend does. There is no port check, because the run
    // is expected to end in an exit.
    PortLock port_lock;
    TempDir logs;
    prepare(dir, options);
    const pid_t pid = spawn(dir, logs, options);
    ExitResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            result.status = status_of(raw);
            break;
        }
        // On a timeout the child is killed and reaped so it does not linger, and status -1 marks
        // the timeout.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            result.status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read only after the child is reaped, so all of its output is in the files, and before the
    // local logs TempDir goes away.
    result.out = read_file((logs.path() / "stdout").string());
    result.err = read_file((logs.path() / "stderr").string());
    return result;
}

} // namespace zelvo::test
