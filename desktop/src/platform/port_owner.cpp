// Socket tables list a socket's inode; a process holds the socket when one of its descriptors
// links to "socket:[<inode>]".
#include "platform/port_owner.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelvo::platform {
namespace {

// The state column holds the TCP state as two hex digits; a line in any other state is skipped, so
// connected sockets on the same port never count.
constexpr std::string_view kListenState = "0A";

// Inodes of the listening sockets of one table, in its order.
bool read_listening_inodes(const char* table, std::uint16_t port, std::vector<std::string>& inodes)
{
    // A table that cannot be opened gives false without touching inodes; the caller fails only
    // when both tables give false.
    std::ifstream in(table);
    if (!in) return false;
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth whitespace-separated field; a line with fewer fields is skipped
        // rather than failing the whole table.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != kListenState) continue;
        // The local field is "<address>:<port>" with the port in hex, and the last colon separates
        // it; "<address>:1FD1" parses to 8145, and a trailing non-hex character makes the line not
        // match.
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned value = 0;
        auto hex = std::string_view(local).substr(colon + 1);
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        if (ec != std::errc() || end != hex.data() + hex.size() || value != port) continue;
        inodes.push_back(inode);
    }
    return true;
}

// Scans the fd directory of every numeric /proc entry and returns the first pid holding the
// socket; when no readable descriptor links to it (another user's process), the result is 0.
std::uint32_t owner_of(const std::string& inode)
{
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        std::uint32_t pid = 0;
        auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (perr != std::errc() || end != name.data() + name.size()) continue;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            auto link = std::filesystem::read_symlink(fd.path(), link_ec);
            if (!link_ec && link.native() == target) return pid;
        }
    }
    return 0;
}

// Gives the first line without its newline, or an empty string when the file cannot be read.
std::string trimmed_line(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

boost::system::result<std::vector<std::uint32_t>, std::string> listening_process_ids(std::uint16_t port)
{
    std::vector<std::string> inodes;
    bool v4 = read_listening_inodes("/proc/net/tcp", port, inodes);
    bool v6 = read_listening_inodes("/proc/net/tcp6", port, inodes);
    if (!v4 && !v6) return std::string("cannot read the socket tables");
    std::vector<std::uint32_t> pids;
    // There is one entry per socket, so a process listening on both IPv4 and IPv6 appears twice;
    // no listener gives an empty vector.
    for (const auto& inode : inodes)
        pids.push_back(owner_of(inode));
    return pids;
}

std::optional<std::string> describe_process(std::uint32_t pid)
{
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (!std::filesystem::exists(dir / "stat", ec)) return std::nullopt;
    std::string image;
    // For another user's process the exe link is usually unreadable, and the command name in comm
    // is used instead.
    auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) {
        image = exe.filename().string();
        // A program replaced on disk while running is shown with this suffix by the kernel.
        constexpr std::string_view deleted = " (deleted)";
        if (image.ends_with(deleted)) image.resize(image.size() - deleted.size());
    }
    if (image.empty()) image = trimmed_line(dir / "comm");
    if (image.empty()) return std::nullopt;
    // A process with image "zelvo-backend" and pid 4242 gives "\"zelvo-backend\",\"4242\"".
    return "\"" + image + "\",\"" + std::to_string(pid) + "\"";
}

} // namespace zelvo::platform
