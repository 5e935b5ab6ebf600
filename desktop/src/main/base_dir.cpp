/*
 * Both functions read ZELVO_BASE_DIR through env_text and differ only in the fallback: the current
 * directory's full path, or ".".
 */
#include "main/base_dir.hpp"

#include "utf8/utf8.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace zelvo::desktop {
namespace {

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    // An unset or non-UTF-8 value counts as absent, so the caller falls back.
    if (!value || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

} // namespace

std::string resolve_base_dir()
{
    if (auto value = env_text("ZELVO_BASE_DIR")) return *value;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return ".";
    return utf8::lossy(cwd.native());
}

std::string restart_base_dir()
{
    return env_text("ZELVO_BASE_DIR").value_or(".");
}

} // namespace zelvo::desktop
