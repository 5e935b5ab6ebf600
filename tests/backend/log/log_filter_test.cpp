// The ZELVO_LOG directives and their two failure behaviours.
#include "log/log_filter.hpp"

#include <gtest/gtest.h>

namespace zelvo::log {
namespace {

struct FilterCase {
    const char* value;
    Level level;
    const char* target;
    bool passes;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesWhichEventsPass)
{
    const auto& c = GetParam();
    auto filter = Filter::parse(c.value);
    ASSERT_TRUE(filter) << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << "ZELVO_LOG=" << c.value << " target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        FilterCase{"info", Level::info, "zelvo_backend", true},
        FilterCase{"info", Level::debug, "zelvo_backend", false},
        FilterCase{"warn", Level::info, "zelvo_backend", false}, FilterCase{"warn", Level::error, "x", true},
        FilterCase{"TRACE", Level::trace, "x", true}, FilterCase{"off", Level::error, "x", false},
        // A target prefix with a level; other targets pass nothing when no bare level is given.
        FilterCase{"zelvo_backend::routes=debug", Level::debug, "zelvo_backend::routes::kb", true},
        FilterCase{"zelvo_backend::routes=debug", Level::error, "zelvo_backend", false},
        // A bare level plus a more specific prefix: the longest prefix decides.
        FilterCase{"warn,zelvo_backend::routes::kb=trace", Level::trace, "zelvo_backend::routes::kb", true},
        FilterCase{"warn,zelvo_backend::routes::kb=trace", Level::info, "zelvo_backend", false},
        FilterCase{"zelvo_backend=error,zelvo_backend::http=info", Level::info, "zelvo_backend::http", true},
        FilterCase{"zelvo_backend=error,zelvo_backend::http=info", Level::info, "zelvo_backend", false},
        // A prefix alone lets every level of that target through.
        FilterCase{"zelvo_backend", Level::trace, "zelvo_backend::routes::kb", true},
        FilterCase{"zelvo_backend", Level::error, "other", false},
        // The later of two directives for the same target wins.
        FilterCase{"info,error", Level::info, "x", false}, FilterCase{" debug , ", Level::debug, "x", true},
        // No directive at all counts as unset: the INFO default.
        FilterCase{"", Level::info, "x", true}, FilterCase{",", Level::debug, "x", false}));

TEST(LogFilter, UnreadableDirectiveRejectsTheWholeValue)
{
    for (const char* value : {"zelvo_backend=loud", "info,=debug", "a=b=c", "zelvo backend=info", "x[span]=info"}) {
        EXPECT_FALSE(Filter::parse(value)) << value;
        std::string complaint;
        const auto filter = filter_from_environment("ZELVO_LOG", std::string_view(value), complaint);
        EXPECT_NE(complaint.find("ZELVO_LOG"), std::string::npos);
        EXPECT_NE(complaint.find(value), std::string::npos) << complaint;
        // Then nothing passes at all.
        EXPECT_FALSE(filter.enabled(Level::error, "zelvo_backend"));
    }
}

TEST(LogFilter, NonUnicodeValueFallsBackToInfoWithOneComplaint)
{
    std::string complaint;
    const auto filter = filter_from_environment("ZELVO_LOG", std::string_view("\xff\xfe"), complaint);
    EXPECT_NE(complaint.find("ZELVO_LOG"), std::string::npos);
    EXPECT_NE(complaint.find("Unicode"), std::string::npos);
    EXPECT_TRUE(filter.enabled(Level::info, "zelvo_backend"));
    EXPECT_FALSE(filter.enabled(Level::debug, "zelvo_backend"));
}

TEST(LogFilter, UnsetIsInfoForEveryTarget)
{
    std::string complaint;
    const auto filter = filter_from_environment("ZELVO_LOG", std::nullopt, complaint);
    EXPECT_TRUE(complaint.empty());
    EXPECT_TRUE(filter.enabled(Level::warn, "anything"));
    EXPECT_FALSE(filter.enabled(Level::debug, "anything"));
}

} // namespace
} // namespace zelvo::log
