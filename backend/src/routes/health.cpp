// The health probe and the page files. Neither needs the state or a signed-in caller; the page
// files are read from dist/ on every request, so a changed page is served at once.
#include "routes/handlers.hpp"

#include "http/responses.hpp"
#include "log/time_text.hpp"
#include "utf8/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace zelvo::routes {

namespace {

// The whole file as UTF-8 text; nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char chunk[65536];
    for (;;) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd); // a folder in the file's place fails here
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::is_valid(content)) return std::nullopt;
    return content;
}

} // namespace

Reply get_health(State, http::Request&)
{
    // Written by hand, as the JSON writer would write it compactly: the timestamp holds nothing
    // that needs escaping, and the probe is the hottest answer the server gives.
    http::Response response;
    response.headers.push_back({"content-type", "application/json"});
    const auto timestamp = log::local_now_text();
    response.body.reserve(32 + timestamp.size());
    response.body.append(R"({"status":"ok","timestamp":")").append(timestamp).append(R"("})");
    co_return response;
}

Reply serve_frontend(State, http::Request& request)
{
    const auto path = request.path();
    struct Choice {
        const char* file;
        const char* content_type;
        const char* missing;
    };
    Choice choice{"dist/index.html", "text/html; charset=utf-8", "Page not found"};
    if (path == "/alpine.js") choice = {"dist/alpine.js", "application/javascript", "File not found"};
    if (path == "/tailwind.js") choice = {"dist/tailwind.js", "application/javascript", "File not found"};

    auto text = read_text_file(choice.file);
    if (!text) co_return http::plain_text(404, choice.missing);
    http::Response response;
    response.headers.push_back({"content-type", choice.content_type});
    response.body = std::move(*text);
    co_return response;
}

} // namespace zelvo::routes
