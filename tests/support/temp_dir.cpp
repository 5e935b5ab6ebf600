// Temporary folders for tests.
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvo::test {

TempDir::TempDir()
{
    // mkdtemp rewrites the trailing XXXXXX of the writable pattern buffer in place and creates
    // that folder, so pattern then holds the real name.
    auto pattern = (std::filesystem::temp_directory_path() / "zelvo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, std::string_view content) const
{
    const auto file = path_ / relative;
    // Unlike the stream checks, this throws std::filesystem::error on failure.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves failbit set through write, so this one check covers both open and write
    // failures.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string TempDir::read(const std::string& relative) const
{
    std::ifstream in(path_ / relative, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + (path_ / relative).string());
    std::ostringstream text;
    // Streaming rdbuf copies the whole file byte for byte.
    text << in.rdbuf();
    return std::move(text).str();
}

bool TempDir::exists(const std::string& relative) const
{
    return std::filesystem::exists(path_ / relative);
}

} // namespace zelvo::test
