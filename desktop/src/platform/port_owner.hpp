// Who listens on a local TCP port: the process ids of the listening sockets, read from the
// kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) and the descriptor tables of /proc/<pid>,
// and a one-line listing of a process with its image name. The desktop uses it to recognise a
// zelvo-backend that already runs on its port.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::platform {

// The owning process id of each listening socket on `port` (any local address, IPv4 first, in the
// kernel's order). A socket whose owner cannot be seen (another user's process) gives 0. Fails only
// when the socket tables cannot be read at all.
boost::system::result<std::vector<std::uint32_t>, std::string> listening_process_ids(std::uint16_t port);

// A listing of the process: "\"<image name>\",\"<pid>\"", the image name being the file name of its
// executable (its command name when the executable cannot be read). nullopt when it does not run.
std::optional<std::string> describe_process(std::uint32_t pid);

} // namespace zelvo::platform
