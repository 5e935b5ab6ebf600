// Reading ZELVO_LOG directives and deciding which events pass.
#include "log/log_filter.hpp"

#include "utf8/utf8.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>

namespace zelvo::log {

namespace {

// known is false for words that are not levels; a known word with least empty is "off".
struct LevelName {
    bool known = false;
    std::optional<Level> least; // nullopt: "off"
};

// Level words match regardless of case, so "WARN" and "warn" are the same.
LevelName level_name(std::string_view text)
{
    using boost::beast::iequals;
    if (iequals(text, "off")) return {true, std::nullopt};
    if (iequals(text, "error")) return {true, Level::error};
    if (iequals(text, "warn")) return {true, Level::warn};
    if (iequals(text, "info")) return {true, Level::info};
    if (iequals(text, "debug")) return {true, Level::debug};
    if (iequals(text, "trace")) return {true, Level::trace};
    return {};
}

// The unsigned char cast keeps std::isspace defined for bytes above 0x7F.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Targets are paths of identifiers: letters, digits, '_', ':', '-' and '.'.
bool valid_target(std::string_view target)
{
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so non-ASCII targets are accepted; filter_from_environment has
        // already checked the value as UTF-8.
        return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || u >= 0x80;
    });
}

} // namespace

// The empty target is a prefix of every target, so INFO and above pass everywhere.
Filter Filter::default_filter()
{
    Filter f;
    f.directives_.push_back({"", Level::info});
    return f;
}

// With no directives, enabled() finds no match and returns false for every event.
Filter Filter::none()
{
    return Filter{};
}

// Entries are comma-separated, and each is a bare level for every target, a bare target at trace,
// or target=level. For example "warn,zelvo_backend::routes=debug". Empty entries are skipped.
boost::system::result<Filter, std::string> Filter::parse(std::string_view value)
{
    Filter f;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        const auto entry = trim(value.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;

        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (const auto level = level_name(entry); level.known) {
                f.directives_.push_back({"", level.least});
                continue;
            }
            if (!valid_target(entry)) return "invalid target `" + std::string(entry) + "`";
            f.directives_.push_back({std::string(entry), Level::trace});
            continue;
        }
        const auto target = trim(entry.substr(0, eq));
        const auto level_text = trim(entry.substr(eq + 1));
        if (!valid_target(target))
            return "invalid target `" + std::string(target) + "` in `" + std::string(entry) + "`";
        const auto level = level_name(level_text);
        if (!level.known) return "invalid level `" + std::string(level_text) + "` in `" + std::string(entry) + "`";
        f.directives_.push_back({std::string(target), level.least});
    }
    // A value holding only commas or spaces yields the default rather than a filter that passes
    // nothing.
    if (f.directives_.empty()) return default_filter();
    // Longest prefix first; among equal targets the later directive wins (stable sort keeps order,
    // so reverse first).
    std::reverse(f.directives_.begin(), f.directives_.end());
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

// The first directive whose target is a string prefix of the event's target decides, which after
// sorting is the longest one. With the example above, debug events for zelvo_backend::routes::kb
// pass, while info events for zelvo_backend::db do not.
bool Filter::enabled(Level level, std::string_view target) const
{
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        return d.least && level >= *d.least;
    }
    return false;
}

// The complaint is cleared first, so an empty complaint means the value was used as given. An
// unset variable gives the default, invalid UTF-8 gives the default with a complaint, and an
// unreadable value gives no output at all.
Filter filter_from_environment(const char* variable, std::optional<std::string_view> value, std::string& complaint)
{
    complaint.clear();
    if (!value) return Filter::default_filter();
    if (!utf8::is_valid(*value)) {
        complaint = std::string(variable) + ": the value is not valid Unicode; using the default level INFO";
        return Filter::default_filter();
    }
    auto parsed = Filter::parse(*value);
    if (!parsed) {
        complaint = std::string(variable) + ": cannot read \"" + std::string(*value) + "\": " + parsed.error() +
                    "; no log events will be written";
        return Filter::none();
    }
    return *parsed;
}

} // namespace zelvo::log
