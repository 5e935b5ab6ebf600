// The open pattern is written for a search that must match at the start ("^..."), so it is run as
// std::regex_search; a pattern that does not compile allows nothing.
#include "platform/webview_policy.hpp"

#include <regex>
#include <string>

namespace zelvo::platform {

bool is_frontend_url(std::string_view frontend_url, std::string_view url)
{
    std::string_view origin = frontend_url;
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    auto path_start = origin.find('/', scheme_end + 3);
    if (path_start != std::string_view::npos) origin = origin.substr(0, path_start);
    if (!url.starts_with(origin)) return false;
    auto rest = url.substr(origin.size());
    // "http://127.0.0.1:81450/" or "http://127.0.0.1:8145.evil/" must not pass as the front end.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool url_may_open_externally(std::string_view pattern, std::string_view url)
{
    try {
        const std::regex re{std::string(pattern), std::regex::ECMAScript};
        const std::string text(url);
        return std::regex_search(text, re);
    } catch (const std::regex_error&) {
        return false;
    }
}

bool is_valid_event_name(std::string_view name)
{
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

} // namespace zelvo::platform
