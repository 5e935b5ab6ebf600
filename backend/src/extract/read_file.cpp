#include "extract/read_file.hpp"

#include "utf8/utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zelvo {

namespace {

std::string os_error_text(int error)
{
    return std::system_category().message(error);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

TextResult read_file_bytes(const std::filesystem::path& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return text_error(os_error_text(errno));
    std::string bytes;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    // Read until the end rather than trusting the size: the file may change while it is read.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return text_error(os_error_text(errno));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return text_value(std::move(bytes));
}

TextResult read_file_utf8(const std::filesystem::path& path)
{
    auto bytes = read_file_bytes(path);
    if (!bytes) return bytes;
    if (!utf8::is_valid(*bytes)) return text_error(invalid_utf8_text);
    return bytes;
}

} // namespace zelvo
