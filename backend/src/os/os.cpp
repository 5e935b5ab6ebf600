// Error renderings and the whole-file read; see os.hpp.
#include "os/os.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace zelvo::os {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::string error_message(int error_number)
{
    return std::generic_category().message(error_number);
}

std::string error_text(int error_number)
{
    return error_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

boost::system::result<std::string, ReadError> read_whole_file(const char* path)
{
    Descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return ReadError{ReadError::Step::open, errno};
    std::string bytes;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // A folder in the file's place opens, and fails here.
        if (got < 0) return ReadError{ReadError::Step::read, errno};
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

void fix_allocator_thresholds()
{
#if defined(__GLIBC__)
    // glibc moves both thresholds up to the largest mapped block freed so far: after one 1 MB
    // buffer the mmap threshold is past 1 MB, every later upload's buffers are carved from the
    // arenas, and each worker's arena grows by what its requests held at once. The trim threshold
    // follows at twice that, and a thread's arena keeps megabytes of free top that malloc_trim
    // does not reach (it trims only the main arena's top). Fixing either stops both moving, so
    // they must be fixed before the first such free: a fix made later keeps the raised figure.
    // At glibc's own starting figure, a buffer this large has a mapping of its own, given back at
    // its free, and a thread's arena gives back its top past 128 KiB.
    constexpr int threshold = 128 * 1024;
    (void)::mallopt(M_MMAP_THRESHOLD, threshold);
    (void)::mallopt(M_TRIM_THRESHOLD, threshold);
#endif
}

void release_free_memory()
{
#if defined(__GLIBC__)
    // malloc_trim gives back the free pages inside every arena's bins; a free block kept in a
    // thread's cache, or one beside a block still in use, keeps its page.
    static std::atomic<bool> waiting{false};
    if (waiting.exchange(true)) return;
    try {
        std::thread([] {
            waiting = false; // what is freed from here on needs a release of its own
            ::malloc_trim(0);
        }).detach();
    } catch (const std::system_error&) {
        waiting = false; // no thread to spare: the memory waits for the next release
    }
#endif
}

} // namespace zelvo::os
