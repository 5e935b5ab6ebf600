// Structured log lines on standard output: UTC time, level, target, message; one whole line per
// event, flushed at once. Which events pass is set by the ZELVO_LOG filter (see log_filter.hpp).
#pragma once

#include <string_view>

namespace zelvo::log {

enum class Level { trace, debug, info, warn, error };

// Installs the output and reads the filter from the environment; called once at start-up.
void install();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view target, std::string_view message)
{
    write(Level::info, target, message);
}
inline void warn(std::string_view target, std::string_view message)
{
    write(Level::warn, target, message);
}
inline void error(std::string_view target, std::string_view message)
{
    write(Level::error, target, message);
}

} // namespace zelvo::log
