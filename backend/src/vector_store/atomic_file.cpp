// Atomic replacement (temporary file, fsync, rename, fsync of the folder).
#include "vector_store/atomic_file.hpp"

#include "os/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zelvo {

namespace {

// One MiB: small writes gather until the next one would pass this size, so the disk sees writes of
// about this size.
constexpr std::size_t buffer_size = 1 << 20;

// Owns one descriptor and closes it when the scope ends, so every early return closes the
// temporary file or folder. Copying is deleted so that no descriptor is closed twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the failure a delayed write may show only here.
    int close()
    {
        int rc = ::close(fd_);
        // Set to -1 so that the destructor does not close again.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

} // namespace

BufferedWriter::BufferedWriter(int fd) : fd_(fd)
{
    buffer_.reserve(buffer_size);
}

bool BufferedWriter::write(const void* data, std::size_t length)
{
    if (error_) return false;
    const char* bytes = static_cast<const char*>(data);
    // The buffered bytes go out first when the new piece would overflow. For example, 900 KiB
    // buffered plus a 200 KiB piece flushes the 900 and keeps the 200.
    if (buffer_.size() + length > buffer_size && !flush()) return false;
    if (length >= buffer_size) {
        // Large pieces go straight out.
        buffer_.insert(buffer_.end(), bytes, bytes + length);
        return flush();
    }
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    return true;
}

bool BufferedWriter::flush()
{
    if (error_) return false;
    std::size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        // An interrupted write is retried. A short write only advances done, and the loop sends
        // the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Once set, this makes every later write and flush return false at once.
            error_ = os::error_text(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
}

FileStatus write_file_atomically(const std::string& path, const std::function<FileStatus(BufferedWriter&)>& body)
{
    std::string temporary = path + ".tmp";
    // Removes the temporary file on every failure, so a failed replacement leaves the target as it
    // was.
    auto fail = [&](std::string text) {
        ::unlink(temporary.c_str());
        return FileStatus(boost::system::in_place_error, std::move(text));
    };
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0) return fail(os::error_text(errno));
    BufferedWriter out(file.get());
    if (auto written = body(out); !written) return fail(written.error());
    if (!out.flush()) return fail(*out.error());
    // The data must reach the disk before the rename, or after a crash the target's name could
    // point at incomplete contents.
    if (::fsync(file.get()) != 0) return fail(os::error_text(errno));
    if (file.close() != 0) return fail(os::error_text(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os::error_text(errno));

    // The rename itself must reach the disk before the next file is replaced.
    std::string folder = std::filesystem::path(path).parent_path().string();
    Descriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure to open or sync the folder is not reported, since the rename has already replaced
    // the target.
    if (directory.get() >= 0) ::fsync(directory.get());
    return {};
}

} // namespace zelvo
