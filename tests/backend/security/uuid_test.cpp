// Version-4 UUID text: form, version and variant bits, and no repeats.
#include "security/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace {

// 8-4-4-4-12 lower-case hex digits, version nibble 4, variant 10xx.
bool is_lower_v4(std::string_view id)
{
    // Rejects any text that is not exactly 36 characters, the length of 32 hex digits plus four
    // hyphens.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // Positions 8, 13, 18 and 23 hold the hyphens of the 8-4-4-4-12 grouping, and every other
        // position must be a lower-case hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 starts the third group and holds the version nibble. Index 19 starts the fourth
    // group, whose top bits 10 allow only 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Uuid, LowerCaseHyphenatedVersion4)
{
    EXPECT_FALSE(is_lower_v4("123e4567-E89b-42d3-a456-426614174000"));
    EXPECT_TRUE(is_lower_v4("123e4567-e89b-42d3-a456-426614174000"));
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = zelvo::security::new_uuid_v4();
        ASSERT_TRUE(is_lower_v4(id)) << id;
        seen.insert(id);
    }
    // The set collapses repeats, so a size of 1000 means no id came out twice.
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace
