// Look-ups on the framing-independent request record.
#include "http/message.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>

namespace zelvo::http {

using boost::beast::iequals;

boost::asio::awaitable<bool> client_left()
{
    // The servers' cancellation of a handler is the only cancellation its coroutine receives.
    co_return (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none;
}

bool no_body_status(unsigned status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::optional<std::string_view> Headers::first(std::string_view name) const
{
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return std::string_view(f.value);
    return std::nullopt;
}

namespace {

// The part of an absolute-form target after "http://" or "https://" (the scheme in any case), or
// nullopt for any other target.
std::optional<std::string_view> after_http_scheme(std::string_view target)
{
    for (std::string_view scheme : {"http://", "https://"})
        if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme))
            return target.substr(scheme.size());
    return std::nullopt;
}

// The target without its scheme and authority: path and query, as an origin-form target has them.
std::string_view origin_part(std::string_view target)
{
    const auto rest = after_http_scheme(target);
    if (!rest) return target;
    const auto end = rest->find_first_of("/?");
    return end == std::string_view::npos ? std::string_view() : rest->substr(end);
}

} // namespace

std::string_view Request::path() const
{
    const auto origin = origin_part(target);
    const auto path = origin.substr(0, origin.find('?'));
    if (path.empty() && after_http_scheme(target)) return "/";
    return path;
}

std::optional<std::string_view> Request::query() const
{
    const auto origin = origin_part(target);
    const auto q = origin.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return origin.substr(q + 1);
}

std::optional<std::string_view> Request::authority() const
{
    const auto rest = after_http_scheme(target);
    if (!rest) return std::nullopt;
    return rest->substr(0, rest->find_first_of("/?"));
}

std::optional<std::string_view> Request::param(std::string_view name) const
{
    for (const auto& [key, value] : params)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

} // namespace zelvo::http
