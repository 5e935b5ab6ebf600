// The process's log output. The filter and the colour choice are read from the environment once,
// the first time anything logs (install() forces that at start-up). Each line is formatted whole
// and handed to the operating system in one write under a lock, so lines of concurrent events
// never interleave and a reader of a pipe or file sees each line as soon as it is complete.
#include "log/log.hpp"

#include "log/line.hpp"
#include "log/log_filter.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace zelvo::log {

namespace {

constexpr const char* filter_variable = "ZELVO_LOG";

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // nowhere to report a failing log output
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Output {
    Filter filter;
    bool colour = true;
    std::mutex mutex;

    Output()
    {
        const char* raw = std::getenv(filter_variable);
        std::string complaint;
        filter = filter_from_environment(filter_variable, raw ? std::optional<std::string_view>(raw) : std::nullopt,
                                         complaint);
        if (!complaint.empty()) write_all(STDERR_FILENO, complaint + "\n");
        const char* no_colour = std::getenv("NO_COLOR");
        colour = !(no_colour && *no_colour);
    }
};

Output& output()
{
    static Output instance;
    return instance;
}

const char* level_text(Level level)
{
    switch (level) {
    case Level::trace:
        return "TRACE";
    case Level::debug:
        return "DEBUG";
    case Level::info:
        return " INFO";
    case Level::warn:
        return " WARN";
    case Level::error:
        return "ERROR";
    }
    return "";
}

const char* level_colour(Level level)
{
    switch (level) {
    case Level::trace:
        return "\x1b[35m";
    case Level::debug:
        return "\x1b[34m";
    case Level::info:
        return "\x1b[32m";
    case Level::warn:
        return "\x1b[33m";
    case Level::error:
        return "\x1b[31m";
    }
    return "";
}

constexpr const char* dim = "\x1b[2m";
constexpr const char* reset = "\x1b[0m";

} // namespace

std::string format_line(SystemTime time, Level level, std::string_view target, std::string_view message, bool colour)
{
    std::string line;
    line.reserve(64 + target.size() + message.size());
    const auto time_text = utc_micros_text(time);
    if (colour) {
        line.append(dim).append(time_text).append(reset).append(" ");
        line.append(level_colour(level)).append(level_text(level)).append(reset).append(" ");
        line.append(dim).append(target).append(":").append(reset).append(" ");
    } else {
        line.append(time_text).append(" ").append(level_text(level)).append(" ");
        line.append(target).append(": ");
    }
    line.append(message).append("\n");
    return line;
}

void install()
{
    output();
}

bool enabled(Level level, std::string_view target)
{
    return output().filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message)
{
    auto& out = output();
    if (!out.filter.enabled(level, target)) return;
    const auto line = format_line(std::chrono::system_clock::now(), level, target, message, out.colour);
    std::lock_guard lk(out.mutex);
    write_all(STDOUT_FILENO, line);
}

} // namespace zelvo::log
