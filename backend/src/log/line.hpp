// The text of one log line: UTC time, the level right-aligned in five columns, target and
// message, with terminal colours when asked for. Ends in a newline.
#pragma once

#include "log/log.hpp"
#include "log/time_text.hpp"

#include <string>
#include <string_view>

namespace zelvo::log {

std::string format_line(SystemTime time, Level level, std::string_view target, std::string_view message, bool colour);

} // namespace zelvo::log
