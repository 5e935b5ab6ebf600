// UTF-8 is checked by its structure: lead byte, continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
#include "main/base_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace zelvo::desktop {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s)
{
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return len;
}

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = valid_sequence_length(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto n = valid_sequence_length(bytes);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return out;
}

std::string resolve_base_dir()
{
    if (auto value = env_text("ZELVO_BASE_DIR")) return *value;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return ".";
    return utf8_lossy(cwd.native());
}

std::string restart_base_dir()
{
    return env_text("ZELVO_BASE_DIR").value_or(".");
}

} // namespace zelvo::desktop
