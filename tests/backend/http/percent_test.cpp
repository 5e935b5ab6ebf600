// Percent-decoding as query strings, path parameters and multipart names use it: which escapes
// are read, which stay as written, and what "+" means.
#include "http/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::http {
namespace {

TEST(PercentDecode, ReadsEveryWholeEscapeAndLeavesTheRest)
{
    struct Case {
        std::string in;
        bool plus_is_space;
        std::string out;
    };
    const Case cases[] = {
        {"", false, ""},
        {"a%41b", false, "aAb"},
        {"%e4%B8%ad", false, "\xE4\xB8\xAD"}, // either case, bytes of any value
        {"%00", false, std::string(1, '\0')},
        {"end%41", false, "endA"}, // an escape that ends the text
        {"end%4", false, "end%4"}, // cut short
        {"%", false, "%"},
        {"%zz%4g", false, "%zz%4g"}, // not hex
        {"%%41", false, "%A"},       // the first "%" starts no pair
        {"%2541", false, "%41"},     // decoded once, never twice
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
        {"%2B", true, "+"}, // an escaped plus stays a plus
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

TEST(PercentDecode, OnlyTheChosenBytesWhenAskedFor)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The escapes a browser writes into the name of a multipart part.
    const Case cases[] = {
        {"a%22b%0D%0Ac", "a\"b\r\nc"},
        {"%0d%0a", "\r\n"},
        {"100%25 %41 %2F", "100%25 %41 %2F"},
        {"a+b", "a+b"},
        {"%2", "%2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode_only(c.in, "\"\r\n"), c.out) << c.in;
}

} // namespace
} // namespace zelvo::http
