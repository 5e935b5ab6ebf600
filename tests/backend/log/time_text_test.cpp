// RFC 3339 texts: the UTC form of log lines and the local form of the health answer.
#include "log/time_text.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zelvo::log {
namespace {

struct OffsetCase {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int32_t offset;
    const char* text;
};

class OffsetTable : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetTable, WritesAsManyFractionDigitsAsTheReadingNeeds)
{
    const auto& c = GetParam();
    EXPECT_EQ(offset_text(c.seconds, c.nanos, c.offset), c.text);
}

// 1772345109 is 2026-03-01T06:05:09Z.
INSTANTIATE_TEST_SUITE_P(
    Fractions, OffsetTable,
    ::testing::Values(OffsetCase{1772345109, 0, 8 * 3600, "2026-03-01T14:05:09+08:00"},
                      OffsetCase{1772345109, 123000000, 8 * 3600, "2026-03-01T14:05:09.123+08:00"},
                      OffsetCase{1772345109, 123456000, 8 * 3600, "2026-03-01T14:05:09.123456+08:00"},
                      OffsetCase{1772345109, 123456700, 8 * 3600, "2026-03-01T14:05:09.123456700+08:00"},
                      OffsetCase{1772345109, 1, 0, "2026-03-01T06:05:09.000000001+00:00"},
                      OffsetCase{1772345109, 0, -(5 * 3600 + 30 * 60), "2026-03-01T00:35:09-05:30"},
                      // The date follows the offset across midnight.
                      OffsetCase{1772323200, 0, -3600, "2026-02-28T23:00:00-01:00"}));

TEST(TimeText, UtcFormHasSixDigitsAndZ)
{
    const SystemTime t(std::chrono::seconds(1772345109) + std::chrono::nanoseconds(7));
    EXPECT_EQ(utc_micros_text(t), "2026-03-01T06:05:09.000000Z");
}

TEST(TimeText, LocalNowHasANumericOffsetNeverZ)
{
    const auto text = local_now_text();
    EXPECT_TRUE(
        std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << text;
}

} // namespace
} // namespace zelvo::log
