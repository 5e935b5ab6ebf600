// Look-ups on the framing-independent request record.
#include "http/message.hpp"

#include <algorithm>

namespace zelvo::http {

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

std::optional<std::string_view> Headers::first(std::string_view name) const
{
    for (const auto& f : fields_)
        if (same_name(f.name, name)) return std::string_view(f.value);
    return std::nullopt;
}

std::string_view Request::path() const
{
    const std::string_view t(target);
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const
{
    const std::string_view t(target);
    const auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const
{
    for (const auto& [key, value] : params)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

} // namespace zelvo::http
