// read_record: both forms, every kind of misfit, and the line and column in each error.
#include "json/record.hpp"

#include <gtest/gtest.h>

namespace zelvo::json {
namespace {

// The name "struct Pair" is what the error texts quote as the expected type. The field order,
// string then u64, is the order the array form reads its elements in.
const RecordType pair_type{"struct Pair", {{"name", FieldKind::string}, {"count", FieldKind::u64}}};

TEST(ReadRecord, ObjectFormIgnoresUnknownKeysWithAnyValue)
{
    // Unknown keys are skipped whatever their value, including nested arrays and objects. The
    // known keys come in any order, here count before name.
    auto r = read_record(R"( {"extra": [1, {"a": [null]}], "count": 7, "name": "x\u00e9\n", "z": {}} )", pair_type);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<std::string>((*r)[0]), "x\xc3\xa9\n");
    EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 7u);
}

TEST(ReadRecord, ArrayFormTakesFieldsInOrder)
{
    // 18446744073709551615 is 2^64 − 1, the largest u64, and it is read exactly.
    auto r = read_record("[\"n\", 18446744073709551615]", pair_type);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<std::string>((*r)[0]), "n");
    EXPECT_EQ(std::get<std::uint64_t>((*r)[1]), 18446744073709551615ull);
}

struct BadCase {
    const char* text;
    const char* expected; // the whole error text
};

class BadRecords : public ::testing::TestWithParam<BadCase> {};

// Each case compares the whole error text, position included.
TEST_P(BadRecords, NameTheFaultAndWhereItIs)
{
    const auto& c = GetParam();
    auto r = read_record(c.text, pair_type);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expected) << c.text;
}

// The column is the last character read when the fault is found. For "count": "500" that is the
// closing quote at column 28, and for "{}" it is the brace at column 2. A negative integer is an
// invalid value, but a float is an invalid type even when it is integral, like 500.0.
INSTANTIATE_TEST_SUITE_P(
    Misfits, BadRecords,
    ::testing::Values(
        BadCase{"{}", "missing field `name` at line 1 column 2"},
        BadCase{"{\"name\": \"a\"}", "missing field `count` at line 1 column 13"},
        BadCase{"{\"name\": \"a\",\n \"name\": \"b\", \"count\": 1}", "duplicate field `name` at line 2 column 7"},
        BadCase{"{\"name\": \"a\", \"count\": \"500\"}",
                "invalid type: string \"500\", expected u64 at line 1 column 28"},
        BadCase{"{\"name\": \"a\", \"count\": -1}", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
        BadCase{"{\"name\": \"a\", \"count\": 500.0}",
                "invalid type: floating point `500.0`, expected u64 at line 1 column 28"},
        BadCase{"{\"name\": \"a\", \"count\": 5e2}",
                "invalid type: floating point `5e2`, expected u64 at line 1 column 26"},
        BadCase{"{\"name\": \"a\", \"count\": 18446744073709551616}",
                "invalid value: integer `18446744073709551616` (too large), expected u64 at line 1 column 43"},
        BadCase{"{\"name\": \"a\", \"count\": null}", "invalid type: null, expected u64 at line 1 column 27"},
        BadCase{"{\"name\": null, \"count\": 1}", "invalid type: null, expected a string at line 1 column 13"},
        BadCase{"{\"name\": 5, \"count\": 1}", "invalid type: integer `5`, expected a string at line 1 column 10"},
        BadCase{"{\"name\": [], \"count\": 1}", "invalid type: sequence, expected a string at line 1 column 10"},
        BadCase{"[\"a\"]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
        BadCase{"[\"a\", 1, 2]", "invalid length, expected fewer elements in array at line 1 column 10"},
        BadCase{"\"text\"", "invalid type: string \"text\", expected struct Pair at line 1 column 6"},
        BadCase{"12", "invalid type: integer `12`, expected struct Pair at line 1 column 2"},
        BadCase{"{\"name\": \"a\", \"count\": 1} x", "trailing characters at line 1 column 27"},
        BadCase{"\xEF\xBB\xBF{}", "expected value (a byte-order mark is not allowed) at line 1 column 1"}));

// Only the presence of a position is checked here, not the exact wording. The cases are an empty
// text, blank space only, a trailing comma, and single-quoted keys.
TEST(ReadRecord, EmptyAndBlankTextsAreSyntaxErrorsWithPosition)
{
    for (const char* text : {"", "  \n\t ", "{\"name\": \"a\",}", "{'name': 1}"}) {
        auto r = read_record(text, pair_type);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
    }
}

TEST(ReadRecord, DeepNestingInAnIgnoredValueStopsAtTheLimit)
{
    // 200 nested arrays under an unknown key: a value that is only being skipped still counts
    // toward the nesting limit.
    const std::string deep = "{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}";
    auto r = read_record(deep, pair_type);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

} // namespace
} // namespace zelvo::json
