#include "utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::utf8 {
namespace {

TEST(Utf8, ValidityAndReplacement)
{
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"新对话", true, "新对话"},
        {"\xF0\x9F\x94\x91", true, "\xF0\x9F\x94\x91"}, // U+1F511
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}, // U+10FFFF
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\xC3", false, r},                         // cut short
        {"end\xE6\x9C", false, "end" + r + r},      // cut short, one mark per byte
        {"\xC0\xAF", false, r + r},                 // overlong
        {"\xE0\x80\xAF", false, r + r + r},         // overlong
        {"\xED\xA0\x80", false, r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r}, // past U+10FFFF
        {"\x80", false, r},                         // lone continuation
        {"a\xFF"
         "b",
         false, "a" + r + "b"},
        // The eight-byte ASCII skip must still see a bad byte right after a run, and at the end.
        {"abcdefgh\xFF", false, "abcdefgh" + r},
        {"abcdefghijklmnop\xC3\xA9", true, "abcdefghijklmnop\xC3\xA9"},
        {"abcdefg\xC3\xA9xyz", true, "abcdefg\xC3\xA9xyz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid(c.in), c.valid) << testing::PrintToString(c.in);
        EXPECT_EQ(lossy(c.in), c.lossy) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, AsciiLowerTouchesOnlyTheCapitalsAToZ)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"Content-Disposition", "content-disposition"},
        {"@AZ[`az{", "@az[`az{"}, // the neighbours of both ranges stay
        {"ÄÖÜ-Éa", "ÄÖÜ-Éa"},     // no byte of a multi-byte sequence changes
        {"\xC3\x84"
         "B\xFF",
         "\xC3\x84"
         "b\xFF"}, // nor any byte of ill-formed text
    };
    for (const auto& c : cases)
        EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
}

} // namespace
} // namespace zelvo::utf8
