// The desktop's console lines: whole lines, flushed at once so that a redirected output shows them
// in order while the program still runs, and never interleaved between threads.
#pragma once

#include <string_view>

namespace zelvo::desktop {

void write_out_line(std::string_view line);
void write_err_line(std::string_view line);

} // namespace zelvo::desktop
