// The text of a log line, with and without colours.
#include "log/line.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zelvo::log {
namespace {

// Builds the time from whole seconds plus nanoseconds since the epoch.
SystemTime at(std::int64_t seconds, std::int64_t nanos)
{
    return SystemTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TEST(LogLine, PlainLineHasTimeLevelTargetAndMessage)
{
    // 2026-03-01T06:05:09Z
    const auto line =
        format_line(at(1772345109, 123456789), Level::info, "zelvo_backend", "Zelvo Backend listening", false);
    // The nanoseconds 123456789 become .123456, cut to six digits rather than rounded. The two
    // spaces come from right-aligning INFO in five columns.
    EXPECT_EQ(line, "2026-03-01T06:05:09.123456Z  INFO zelvo_backend: Zelvo Backend listening\n");
}

TEST(LogLine, LevelsAreRightAlignedInFiveColumns)
{
    const std::pair<Level, const char*> levels[] = {{Level::trace, "TRACE"},
                                                    {Level::debug, "DEBUG"},
                                                    {Level::info, " INFO"},
                                                    {Level::warn, " WARN"},
                                                    {Level::error, "ERROR"}};
    for (const auto& [level, text] : levels) {
        const auto line = format_line(at(0, 0), level, "t", "m", false);
        EXPECT_EQ(line, std::string("1970-01-01T00:00:00.000000Z ") + text + " t: m\n");
    }
}

TEST(LogLine, ColourLineCarriesEscapeCodesAroundTheSameText)
{
    // 5000 nanoseconds is 5 microseconds, so the fraction reads .000005.
    const auto line = format_line(at(0, 5000), Level::warn, "zelvo_backend::routes::kb", "fallback", true);
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    // Stripping every ESC [ ... m sequence must leave exactly the plain line.
    const auto plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(plain, "1970-01-01T00:00:00.000005Z  WARN zelvo_backend::routes::kb: fallback\n");
}

} // namespace
} // namespace zelvo::log
