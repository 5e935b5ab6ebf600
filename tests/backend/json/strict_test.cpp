// parse_value: the generic reading of JSON request bodies.
#include "json/strict.hpp"

#include <gtest/gtest.h>

namespace zelvo::json {
namespace {

// Opens depth arrays and closes them again, so nested(2) is "[[]]".
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseValue, AcceptsOneValueWithWhiteSpace)
{
    auto v = parse_value(" \t\r\n{\"a\": [1, -2, 3.5, \"\\u4e2d\"], \"b\": null} \n");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["a"][3], "\xe4\xb8\xad");
}

TEST(ParseValue, RepeatedKeyKeepsTheLastValue)
{
    // Unlike read_record, a repeated key is no error here: the later value replaces the earlier
    // one.
    auto v = parse_value(R"({"a": 1, "a": 2})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["a"], 2);
}

TEST(ParseValue, NestingLimitIs127Levels)
{
    EXPECT_TRUE(parse_value(nested(127)));
    auto deep = parse_value(nested(128));
    ASSERT_FALSE(deep);
    // Column 128 is the 128th '[', the first one past the limit.
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
    // Far deeper than the limit: refused without building (or later writing) the value.
    EXPECT_FALSE(parse_value(nested(100000)));
    // 128 nested objects fail too, so objects count toward the same limit as arrays.
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 128; ++i)
            s += "{\"k\":";
        s += "1";
        for (int i = 0; i < 128; ++i)
            s += "}";
        return s;
    }();
    EXPECT_FALSE(parse_value(objects));
}

TEST(ParseValue, RejectsWhatIsNotExactlyOneJsonValue)
{
    for (const char* text : {"", "   ", "{", "[1,]", "{\"a\":1} {}", "nul", "// c\n1", "\xEF\xBB\xBF{}", "1.5e400",
                             "\"\xff\"", "{\"a\" 1}"}) {
        auto v = parse_value(text);
        EXPECT_FALSE(v) << text;
        // The error is only read when parsing failed, since a successful result has none.
        if (!v) {
            EXPECT_NE(v.error().find("line"), std::string::npos) << v.error();
        }
    }
}

} // namespace
} // namespace zelvo::json
