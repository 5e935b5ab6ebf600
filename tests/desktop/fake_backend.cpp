// A stand-in for zelvo-backend in the desktop tests. Started, like the real one, without
// arguments; it reads what to be from the file "fake_backend.mode" in its working directory:
//   healthy        answers every request "200 OK" with {"status":"ok"} (the default)
//   unhealthy      listens and answers 503 with "{}": never healthy
//   quoted_ok_only answers 500 with {"status":"ok"}
//   status_only    answers 200 OK with "{}"
//   stall_after_ok sends a "200 OK" status line, then nothing, keeping the connection open
//   exit           ends at once with status 1
// "GET /exit" ends it with status 0. Other GET paths get the page files of the working directory's
// dist folder when it exists (/alpine.js, /tailwind.js, else index.html), so the desktop window
// can show a page. Each start appends a line to
// "fake_backend.log": pid, executable, working directory, ZELVO_BASE_DIR and argument count.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string mode;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void send_all(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string response(const std::string& status, const std::string& type, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void serve(int fd)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    if (request.starts_with("GET /exit ")) std::_Exit(0);
    const bool health = request.starts_with("GET /api/health ") || request.starts_with("GET /health ");
    if (!health && request.starts_with("GET ") && std::filesystem::exists("dist/index.html")) {
        if (request.starts_with("GET /alpine.js") || request.starts_with("GET /tailwind.js")) {
            const std::string name = request.starts_with("GET /alpine.js") ? "dist/alpine.js" : "dist/tailwind.js";
            send_all(fd, response("200 OK", "application/javascript", read_file(name)));
        } else {
            send_all(fd, response("200 OK", "text/html; charset=utf-8", read_file("dist/index.html")));
        }
    } else if (mode == "unhealthy") {
        send_all(fd, response("503 Service Unavailable", "application/json", "{}"));
    } else if (mode == "quoted_ok_only") {
        send_all(fd, response("500 Internal Server Error", "application/json", "{\"status\":\"ok\"}"));
    } else if (mode == "status_only") {
        send_all(fd, response("200 OK", "application/json", "{}"));
    } else if (mode == "stall_after_ok") {
        send_all(fd, "HTTP/1.1 200 OK\r\n");
        std::this_thread::sleep_for(std::chrono::seconds(30));
    } else {
        send_all(fd, response("200 OK", "application/json", "{\"status\":\"ok\",\"timestamp\":\"fake\"}"));
    }
    ::close(fd);
}

} // namespace

int main(int argc, char**)
{
    mode = read_file("fake_backend.mode");
    while (!mode.empty() && std::isspace(static_cast<unsigned char>(mode.back())))
        mode.pop_back();
    if (mode.empty()) mode = "healthy";
    {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        const char* base = std::getenv("ZELVO_BASE_DIR");
        std::ofstream log("fake_backend.log", std::ios::app);
        log << "pid=" << ::getpid() << " exe=" << exe.string() << " cwd=" << std::filesystem::current_path().string()
            << " base=" << (base ? base : "<unset>") << " argc=" << argc << "\n";
    }
    if (mode == "exit") return 1;

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8145);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "Failed to bind to port 8145: %s\n", std::strerror(errno));
        return 101;
    }
    while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}
