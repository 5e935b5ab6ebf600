// Running the real zelvo-backend for API tests.
//
//   using namespace zelvo::test;
//   Backend backend;                          // new TempDir with a small dist/, starts the binary
//                                             // there, returns once 127.0.0.1:8145 accepts
//   auto r = http_request("GET", "/health");  // (http_client.hpp)
//   backend.stdout_text(); backend.stderr_text();
//   backend.wait_for_stdout("Zelvo Backend listening");  // log lines may trail the listener
//
//   BackendOptions o;
//   o.config_json = R"({...})";               // written as config.json before the start
//   o.dist = {{"index.html", "<p>page</p>"}};   // files of dist/ (default: three small files;
//                                             //   an empty map gives no dist/ at all)
//   o.env = {{"ZELVO_LOG", "debug"}};         // set for the child; std::nullopt unsets
//   Backend b(o);
//   Backend in_existing(dir, o);              // runs in a TempDir the test owns (dir outlives b)
//
//   ExitResult e = run_backend_to_exit(dir, o); // for start-up failures: waits for the exit
//   e.status (exit status, or 128 + signal), e.out, e.err
//
// While a Backend exists it holds the PortLock, so API tests of other test programs (also of
// other build trees on the same machine) wait for it.
// The child's environment is this process's, without ZELVO_LOG, NO_COLOR, DASHSCOPE_API_KEY,
// SILICONFLOW_API_KEY and ADMIN_INITIAL_PASSWORD, with NO_COLOR=1, then BackendOptions::env.
// The backend is killed (SIGKILL, as the desktop program's Job object does) when the Backend
// object goes away, and it dies with the test process. Starting fails with a clear message when
// port 8145 is already taken before the start, or when the backend exits or does not listen
// within a minute; it counts as listening only once the listening socket is the child's own. API tests must be
// registered with zelvo_test(... SERIAL).
#pragma once

#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::test {

// Holds the machine-wide lock of port 8145 (a flock on /tmp/zelvo-port-8145.lock) for its
// lifetime, so test programs of different build trees that use the port wait for one another
// instead of failing. Backend and run_backend_to_exit hold it; a test that binds the port itself
// holds one too. Re-entrant within a process.
class PortLock {
public:
    PortLock();
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
};

struct BackendOptions {
    std::optional<std::string> config_json;
    std::map<std::string, std::string> dist = {{"index.html", "<!doctype html><title>Zelvo</title><p>test page</p>\n"},
                                               {"alpine.js", "// alpine stand-in\n"},
                                               {"tailwind.js", "// tailwind stand-in\n"}};
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ExitResult {
    int status = -1;
    std::string out;
    std::string err;
};

// build-*/backend/src/main/zelvo-backend of the build tree these tests belong to.
std::string backend_binary();

class Backend {
public:
    explicit Backend(BackendOptions options = {});
    Backend(const TempDir& dir, BackendOptions options);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    const TempDir& dir() const { return *dir_; }
    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output holds `text` (log lines may follow the listener by a moment).
    bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool running();
    pid_t pid() const { return pid_; }
    // Kills the backend now and waits for it (the destructor does the same).
    void stop();

private:
    void start(const BackendOptions& options);
    PortLock port_lock_;
    std::unique_ptr<TempDir> owned_;
    const TempDir* dir_;
    TempDir logs_;
    pid_t pid_ = -1;
};

// Prepares dir like Backend does, runs the backend and waits up to `timeout` for it to exit
// (then kills it: status -1).
ExitResult run_backend_to_exit(const TempDir& dir, const BackendOptions& options,
                               std::chrono::seconds timeout = std::chrono::seconds(60));

} // namespace zelvo::test
