// Upload storage: the stored path of an upload and the writing of its bytes.
#include "routes/upload_storage.hpp"

#include "extract/file_name.hpp"
#include "os/os.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::routes {

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// One folder name of our own making: no separator, no NUL, not "." or "..".
bool is_plain_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (is_separator(c) || c == '\0') return false;
    }
    return true;
}

// An open folder, or the working directory (AT_FDCWD, never closed).
struct Folder {
    explicit Folder(int fd = AT_FDCWD) : fd(fd) {}
    Folder(Folder&& other) noexcept : fd(std::exchange(other.fd, AT_FDCWD)) {}
    Folder& operator=(Folder&& other) noexcept
    {
        if (this != &other) {
            close();
            fd = std::exchange(other.fd, AT_FDCWD);
        }
        return *this;
    }
    ~Folder() { close(); }
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = AT_FDCWD;
    }
    int fd;
};

// Opens (creating when missing) each folder of the relative path in turn, from the working
// directory, each one by its descriptor and without following a symbolic link: a link anywhere
// on the way fails (ENOTDIR) rather than leading the file elsewhere. Errors are errno values.
boost::system::result<Folder, int> open_folder(const std::filesystem::path& relative)
{
    auto failed = [](int error) { return boost::system::result<Folder, int>(boost::system::in_place_error, error); };
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Folder at;
    for (const auto& part : relative) {
        const std::string name = part.string();
        int fd = ::openat(at.fd, name.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            // Another upload may make it first; either way it is then opened as any other.
            if (::mkdirat(at.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
            fd = ::openat(at.fd, name.c_str(), flags);
        }
        if (fd < 0) return failed(errno);
        at = Folder(fd);
    }
    return at;
}

} // namespace

std::string extension_suffix(std::string_view file_name)
{
    auto extension = file_extension(file_name);
    if (!extension) return {};
    return "." + std::string(*extension);
}

std::filesystem::path upload_folder(std::string_view kb_id)
{
    return std::filesystem::path("uploads") / kb_id;
}

std::filesystem::path stored_path(std::string_view kb_id, std::string_view document_id, std::string_view file_name)
{
    return upload_folder(kb_id) / (std::string(document_id) + extension_suffix(file_name));
}

boost::system::result<std::filesystem::path, StoreError>
store_upload(std::string_view kb_id, std::string_view document_id, std::string_view file_name, std::string_view content)
{
    // Knowledge-base ids are ours (UUIDs), but one written into the database by another tool must
    // still not lead the folder out of uploads/.
    if (!is_plain_name(kb_id)) return StoreError{StoreError::Step::folder, os::error_message(EINVAL)};
    auto folder = open_folder(upload_folder(kb_id));
    if (!folder) return StoreError{StoreError::Step::folder, os::error_message(folder.error())};

    std::filesystem::path path = stored_path(kb_id, document_id, file_name);
    // The suffix holds no separator, but a NUL byte in it would silently cut the name short at the
    // system call; such a name is refused as the system refuses any invalid argument.
    if (path.native().find('\0') != std::string::npos)
        return StoreError{StoreError::Step::file, os::error_message(EINVAL)};
    const std::string name = path.filename().string();

    int fd = ::openat(folder->fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return StoreError{StoreError::Step::file, os::error_message(errno)};
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            // A half-written file is of no use to anyone: nothing refers to it.
            ::unlinkat(folder->fd, name.c_str(), 0);
            return StoreError{StoreError::Step::file, os::error_message(error)};
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlinkat(folder->fd, name.c_str(), 0);
        return StoreError{StoreError::Step::file, os::error_message(error)};
    }
    return path;
}

} // namespace zelvo::routes
