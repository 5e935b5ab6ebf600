// Whole-file reads for the extractors, with the operating system's own error texts.
#pragma once

#include "extract/text_result.hpp"

#include <filesystem>
#include <string>

namespace zelvo {

// The file's bytes, or the operating system's description of why they cannot be read.
TextResult read_file_bytes(const std::filesystem::path& path);

// The file as UTF-8 text; a file that is not well-formed UTF-8 gives
// "stream did not contain valid UTF-8".
TextResult read_file_utf8(const std::filesystem::path& path);

inline constexpr const char* invalid_utf8_text = "stream did not contain valid UTF-8";

} // namespace zelvo
