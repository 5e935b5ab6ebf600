// The base directory of the system: the working directory of the backend the desktop starts and
// the value of ZELVO_BASE_DIR handed to it.
#pragma once

#include <string>

namespace zelvo::desktop {

// The base directory at program start: ZELVO_BASE_DIR when set and valid UTF-8, used unchanged
// (even a relative one); else the current directory's full path (lossy); else ".".
std::string resolve_base_dir();

// The base directory of a restart by the supervisor: ZELVO_BASE_DIR when set and valid UTF-8,
// else "." (not the current directory's full path).
std::string restart_base_dir();

} // namespace zelvo::desktop
