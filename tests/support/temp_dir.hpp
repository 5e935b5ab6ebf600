// TempDir: a fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away. Tests use it as the backend's working directory.
//
//   zelvo::test::TempDir dir;                       // /tmp/zelvo-test-XXXXXX
//   dir.write("config.json", R"({"app_name": ...})"); // creates parent folders as needed
//   dir.path() / "zelvo.db"                          // std::filesystem::path
//   dir.read("data/vector_index.usearch.mapping.json")
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to path()/relative, creating the parent folders.
    void write(const std::string& relative, std::string_view content) const;
    // The whole file path()/relative; throws std::runtime_error when it cannot be read.
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

} // namespace zelvo::test
