// Crash-safe whole-file replacement for the vector store's two files.
//
// write_file_atomically writes "<path>.tmp" beside the target, flushes it to disk, renames it over
// the target and flushes the folder, so the target always holds either its old or its new bytes.
// Errors are the operating system's texts ("No space left on device (os error 28)").
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvo {

using FileStatus = boost::system::result<void, std::string>;

// Collects small writes into large ones; after the first failure every write fails.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd);
    bool write(const void* data, std::size_t length);
    bool flush();
    const std::optional<std::string>& error() const { return error_; }

private:
    int fd_;
    std::vector<char> buffer_;
    std::optional<std::string> error_;
};

FileStatus write_file_atomically(const std::string& path, const std::function<FileStatus(BufferedWriter&)>& body);

} // namespace zelvo
