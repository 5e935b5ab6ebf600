/*
 * Reads a whole file through the os layer and turns a failure's error number into the system's
 * message; the UTF-8 read builds on it and adds an encoding check.
 */
#include "extract/read_file.hpp"

#include "os/os.hpp"
#include "utf8/utf8.hpp"

namespace zelvo {

TextResult read_file_bytes(const std::filesystem::path& path)
{
    auto bytes = os::read_whole_file(path.c_str());
    if (!bytes) return text_error(os::error_message(bytes.error().error_number));
    return text_value(std::move(*bytes));
}

TextResult read_file_utf8(const std::filesystem::path& path)
{
    auto bytes = read_file_bytes(path);
    // A read failure is returned as it is, so its system message is kept.
    if (!bytes) return bytes;
    if (!utf8::is_valid(*bytes)) return text_error(invalid_utf8_text);
    return bytes;
}

} // namespace zelvo
