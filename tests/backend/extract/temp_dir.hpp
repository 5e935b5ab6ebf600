// A folder of its own for each test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <stdlib.h>

namespace zelvo::test {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created folder's
        // real name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-extract-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Copying is deleted because each copy's destructor would remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        // Errors are swallowed so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(std::string_view name, std::string_view bytes) const
    {
        const auto file = path_ / name;
        // Any existing file of that name is truncated, and the stream state is checked only after
        // the write, which catches both open and write failures.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + file.string());
        return file;
    }

private:
    std::filesystem::path path_;
};

} // namespace zelvo::test
