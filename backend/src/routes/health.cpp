// The health probe and the page files. Neither needs the state or a signed-in caller; the page
// files are read from dist/ on every request, so a changed page is served at once.
#include "routes/handlers.hpp"

#include "http/responses.hpp"
#include "log/time_text.hpp"
#include "os/os.hpp"
#include "utf8/utf8.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelvo::routes {

namespace {

// The whole file as UTF-8 text; nullopt when it is missing, unreadable (a folder in its place
// too) or not UTF-8.
std::optional<std::string> read_text_file(const char* path)
{
    auto content = os::read_whole_file(path);
    if (!content || !utf8::is_valid(*content)) return std::nullopt;
    return std::move(*content);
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
