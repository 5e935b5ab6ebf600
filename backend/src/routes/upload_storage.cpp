// Upload storage: the stored path of an upload and the writing of its bytes.
#include "routes/upload_storage.hpp"

#include "extract/file_name.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zelvo::routes {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// One folder name of our own making: no separator, no NUL, not "." or "..".
bool is_plain_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (is_separator(c) || c == '\0') return false;
    }
    return true;
}

std::string os_error_text(int error) { return std::generic_category().message(error); }

} // namespace

std::string extension_suffix(std::string_view file_name)
{
    auto extension = file_extension(file_name);
    if (!extension) return {};
    return "." + std::string(*extension);
}

std::filesystem::path upload_folder(std::string_view kb_id) { return std::filesystem::path("uploads") / kb_id; }

std::filesystem::path stored_path(std::string_view kb_id, std::string_view document_id, std::string_view file_name)
{
    return upload_folder(kb_id) / (std::string(document_id) + extension_suffix(file_name));
}

boost::system::result<std::filesystem::path, StoreError> store_upload(std::string_view kb_id,
                                                                       std::string_view document_id,
                                                                       std::string_view file_name,
                                                                       std::string_view content)
{
    // Knowledge-base ids are ours (UUIDs), but one written into the database by another tool must
    // still not lead the folder out of uploads/.
    if (!is_plain_name(kb_id)) return StoreError{StoreError::Step::folder, os_error_text(EINVAL)};
    std::error_code ec;
    std::filesystem::create_directories(upload_folder(kb_id), ec);
    if (ec) return StoreError{StoreError::Step::folder, ec.message()};

    std::filesystem::path path = stored_path(kb_id, document_id, file_name);
    // The suffix holds no separator, but a NUL byte in it would silently cut the name short at the
    // system call; such a name is refused as the system refuses any invalid argument.
    if (path.native().find('\0') != std::string::npos) return StoreError{StoreError::Step::file, os_error_text(EINVAL)};

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return StoreError{StoreError::Step::file, os_error_text(errno)};
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            // A half-written file is of no use to anyone: nothing refers to it.
            ::unlink(path.c_str());
            return StoreError{StoreError::Step::file, os_error_text(error)};
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        return StoreError{StoreError::Step::file, os_error_text(error)};
    }
    return path;
}

} // namespace zelvo::routes
