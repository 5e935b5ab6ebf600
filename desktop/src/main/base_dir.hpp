// The base directory of the system: the working directory of the backend the desktop starts and
// the value of ZELVO_BASE_DIR handed to it. Also the UTF-8 checks that decide which texts from the
// operating system are used as they are.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::desktop {

bool is_valid_utf8(std::string_view bytes);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The base directory at program start: ZELVO_BASE_DIR when set and valid UTF-8, used unchanged
// (even a relative one); else the current directory's full path (lossy); else ".".
std::string resolve_base_dir();

// The base directory of a restart by the supervisor: ZELVO_BASE_DIR when set and valid UTF-8,
// else "." (not the current directory's full path).
std::string restart_base_dir();

} // namespace zelvo::desktop
