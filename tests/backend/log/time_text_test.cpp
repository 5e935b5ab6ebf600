// RFC 3339 texts: the UTC form of log lines and the local form of the health answer.
#include "log/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// The process's zone for the length of a test; rules written out (POSIX TZ) need no zone database.
class ZoneForTest {
public:
    explicit ZoneForTest(const char* tz)
    {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneForTest()
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

struct Reading {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
};

struct ZoneCase {
    const char* name;
    const char* tz;
    std::vector<Reading> readings; // taken in this order, on one thread
};

class LocalTable : public ::testing::TestWithParam<ZoneCase> {};

// The readings cross an offset change one second apart, and repeat a second with another
// fraction: an offset or text kept for longer than its second shows here.
TEST_P(LocalTable, FollowsTheZonesOffsetToTheSecond)
{
    const auto& c = GetParam();
    ZoneForTest zone(c.tz);
    std::vector<std::string> got;
    // A thread of its own, so what an earlier case left in this thread's memory plays no part.
    std::thread([&] {
        for (const auto& r : c.readings)
            got.push_back(local_text(SystemTime(std::chrono::seconds(r.seconds) + std::chrono::nanoseconds(r.nanos))));
    }).join();
    ASSERT_EQ(got.size(), c.readings.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], c.readings[i].text) << c.tz << " reading " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTable,
    ::testing::Values(
        // Summer time begins at 01:00:00Z and ends at 01:00:00Z.
        ZoneCase{"CentralEurope",
                 "CET-1CEST,M3.5.0,M10.5.0/3",
                 {{1774745999, 0, "2026-03-29T01:59:59+01:00"},
                  {1774745999, 500000000, "2026-03-29T01:59:59.500+01:00"},
                  {1774746000, 1000, "2026-03-29T03:00:00.000001+02:00"},
                  {1774746000, 0, "2026-03-29T03:00:00+02:00"},
                  {1792889999, 0, "2026-10-25T02:59:59+02:00"},
                  {1792890000, 0, "2026-10-25T02:00:00+01:00"}}},
        // A change inside a minute, at 01:00:30Z.
        ZoneCase{"MidMinuteChange",
                 "XST-1XDT,M3.5.0/2:00:30,M10.5.0/3",
                 {{1774746029, 999999999, "2026-03-29T02:00:29.999999999+01:00"},
                  {1774746030, 0, "2026-03-29T03:00:30+02:00"},
                  {1774746029, 0, "2026-03-29T02:00:29+01:00"}}},
        ZoneCase{"EasternUs",
                 "EST5EDT,M3.2.0,M11.1.0",
                 {{1772953199, 0, "2026-03-08T01:59:59-05:00"}, {1772953200, 0, "2026-03-08T03:00:00-04:00"}}},
        ZoneCase{"HalfHourOffset", "<+0530>-5:30", {{1772345109, 123000000, "2026-03-01T11:35:09.123+05:30"}}},
        ZoneCase{"Utc", "UTC0", {{1772345109, 0, "2026-03-01T06:05:09+00:00"}}}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvo::log
