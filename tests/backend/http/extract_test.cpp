// The extractors' rejections, in the order of the checks, with their exact texts.
#include "http/extract.hpp"

#include "support/requests.hpp"

#include <gtest/gtest.h>

namespace zelvo::http {
namespace {

using test::run;
using test::TestRequest;

// Two string fields, username and password, which the 422 cases below leave out, repeat or give
// the wrong type.
const json::RecordType login_type{"struct LoginRequest",
                                  {{"username", json::FieldKind::string}, {"password", json::FieldKind::string}}};

// One request to the record extractor and what it should give. A status of 0 means the body is
// accepted; otherwise it is the expected status, with the start of the plain-text error body.
struct BodyCase {
    const char* content_type; // nullptr: no header
    std::string body;
    unsigned status; // 0: accepted
    const char* text_start;
};

class JsonBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(JsonBodies, RecordBodyChecksTypeThenSizeThenSyntaxThenFit)
{
    const auto& c = GetParam();
    std::vector<std::pair<std::string, std::string>> headers;
    // A null content_type sends the request with no Content-Type header at all.
    if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
    TestRequest t("POST", "/api/login", headers, c.body);
    const auto r = run(json_record_body(t.request, login_type));
    if (c.status == 0) {
        EXPECT_TRUE(r) << r.error().body;
        return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_TRUE(r.error().body.starts_with(c.text_start)) << r.error().body;
    // Every rejection carries exactly one header, the plain-text UTF-8 content type.
    ASSERT_EQ(r.error().headers.size(), 1u);
    EXPECT_EQ(r.error().headers[0].value, "text/plain; charset=utf-8");
}

const std::string login = R"({"username":"admin","password":"x"})";
// The 415 text is shared by every content-type rejection, whatever is wrong with the header.
const std::string type_text = "Expected request with `Content-Type: application/json`";

// Media types are matched without regard to case and +json suffixes are accepted, while malformed
// parameters are rejected like a wrong type. The oversized text/plain body still gets 415, and the
// 2,097,153-byte body, one over the limit, gets 413. The last case shows a record body need not be
// a JSON object.
INSTANTIATE_TEST_SUITE_P(
    Rejections, JsonBodies,
    ::testing::Values(
        BodyCase{"application/json", login, 0, ""}, BodyCase{"application/json; charset=utf-8", login, 0, ""},
        BodyCase{"Application/JSON", login, 0, ""}, BodyCase{"application/vnd.api+json", login, 0, ""},
        BodyCase{nullptr, login, 415, type_text.c_str()}, BodyCase{"text/plain", login, 415, type_text.c_str()},
        BodyCase{"application/jsonx", login, 415, type_text.c_str()}, BodyCase{"json", login, 415, type_text.c_str()},
        BodyCase{"application/json; charset", login, 415, type_text.c_str()},
        // Parameters are read as RFC 9110 reads them: a quoted string may hold ";".
        BodyCase{"application/json; q=\"a;b\"", login, 0, ""},
        BodyCase{"application/json; q=\"a\\\";b\"; charset=utf-8", login, 0, ""},
        BodyCase{"application/json;;charset=utf-8 ;", login, 0, ""},
        BodyCase{"application/json; q=\"a;b", login, 415, type_text.c_str()},
        BodyCase{"application/json; charset=", login, 415, type_text.c_str()},
        BodyCase{"application/json; charset=utf 8", login, 415, type_text.c_str()},
        BodyCase{"application/json; =utf-8", login, 415, type_text.c_str()},
        // The type is checked before anything of the body.
        BodyCase{"text/plain", std::string(3'000'000, 'x'), 415, type_text.c_str()},
        BodyCase{"application/json", std::string(2'097'153, ' '), 413,
                 "Failed to buffer the request body: length limit exceeded"},
        BodyCase{"application/json", "", 400, "Failed to parse the request body as JSON: "},
        BodyCase{"application/json", "{\"username\":", 400, "Failed to parse the request body as JSON: "},
        BodyCase{"application/json", std::string(128, '[') + std::string(128, ']'), 400,
                 "Failed to parse the request body as JSON: recursion limit exceeded"},
        BodyCase{"application/json", R"({"username":"a"})", 422,
                 "Failed to deserialize the JSON body into the target type: missing field `password`"},
        BodyCase{"application/json", R"({"username":"a","password":"b","username":"c"})", 422,
                 "Failed to deserialize the JSON body into the target type: duplicate field `username`"},
        BodyCase{"application/json", R"({"username":1,"password":"b"})", 422,
                 "Failed to deserialize the JSON body into the target type: invalid type: integer `1`"},
        BodyCase{"application/json", R"(["a","b"])", 0, ""}));

// The limit counts the whole body: 2,097,150 letters plus two quotes is 2,097,152 bytes, which
// must equal body_limit and still parse.
TEST(JsonBody, ExactlyTheLimitIsAccepted)
{
    std::string body = "\"" + std::string(2'097'150, 'a') + "\"";
    ASSERT_EQ(body.size(), body_limit);
    TestRequest t("POST", "/x", {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(run(json_body(t.request)));
}

// A Content-Length above the limit is refused from the header alone: the 413 comes with zero body
// bytes read, even though the real body is two bytes.
TEST(JsonBody, DeclaredLengthOverTheLimitIsRefusedWithoutReading)
{
    TestRequest t("POST", "/x", {{"Content-Type", "application/json"}, {"Content-Length", "5000000"}}, "{}");
    const auto r = run(json_body(t.request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 413u);
    EXPECT_EQ(t.body->bytes_read(), 0u);
}

// A body that fails while it is being buffered is a 400 with the buffering prefix, not a 413 or a
// JSON parse error.
TEST(JsonBody, BrokenBodyIsA400)
{
    TestRequest t("POST", "/x", {{"Content-Type", "application/json"}});
    t.body = std::make_unique<test::StringBody>("{\"a\"", 2, true);
    t.request.body = t.body.get();
    const auto r = run(json_body(t.request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400u);
    EXPECT_TRUE(r.error().body.starts_with("Failed to buffer the request body: ")) << r.error().body;
}

// json_body takes any JSON value, unlike the record extractor.
TEST(JsonBody, GenericValueKeepsAnyShape)
{
    TestRequest t("POST", "/x", {{"Content-Type", "application/json"}}, R"([1, {"a": null}])");
    const auto r = run(json_body(t.request));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_array());
}

// Type, subtype and parameter names come back in lower case while values keep their case.
// Whitespace around the whole value and empty parameters between semicolons are dropped. Quoted
// strings unescape backslashes and may hold ';', '=' and non-ASCII bytes.
TEST(MediaTypes, ReadAsRfc9110ReadsThem)
{
    using Params = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* value;
        std::optional<MediaType> expected;
    };
    // Refused values: anything but one slash between two non-empty tokens, a parameter without
    // '=', whitespace beside '=', an unterminated quote or dangling backslash, a control byte
    // inside quotes, and text after a closing quote.
    const Case cases[] = {
        {"text/plain", MediaType{"text", "plain", {}}},
        {" Multipart/Form-Data ;BOUNDARY=XyZ\t", MediaType{"multipart", "form-data", Params{{"boundary", "XyZ"}}}},
        {"a/b; q=\"x;y=z\"; r=1", MediaType{"a", "b", Params{{"q", "x;y=z"}, {"r", "1"}}}},
        {"a/b; q=\"say \\\"hi\\\" \\\\ ok\"", MediaType{"a", "b", Params{{"q", "say \"hi\" \\ ok"}}}},
        {"a/b; q=\"\"", MediaType{"a", "b", Params{{"q", ""}}}},
        {"a/b;;; q=1;", MediaType{"a", "b", Params{{"q", "1"}}}},
        {"a/b; q=\"\xE4\xB8\xAD\"", MediaType{"a", "b", Params{{"q", "\xE4\xB8\xAD"}}}},
        {"", std::nullopt},
        {"text", std::nullopt},
        {"text/", std::nullopt},
        {"text /plain", std::nullopt},
        {"text/plain x", std::nullopt},
        {"a/b; q", std::nullopt},
        {"a/b; q =1", std::nullopt},
        {"a/b; q= 1", std::nullopt},
        {"a/b; q=\"open", std::nullopt},
        {"a/b; q=\"a\\", std::nullopt},
        {"a/b; q=\"a\x01\"", std::nullopt},
        {"a/b; q=\"x\"y", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = read_media_type(c.value);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value;
        // When both are empty there is nothing more to compare.
        if (!got) continue;
        EXPECT_EQ(got->type, c.expected->type) << c.value;
        EXPECT_EQ(got->subtype, c.expected->subtype) << c.value;
        EXPECT_EQ(got->parameters, c.expected->parameters) << c.value;
    }
}

TEST(PathParameters, DecodedAndChecked)
{
    TestRequest t("GET", "/x");
    // Each parameter exercises one decoding or number rule; 9223372036854775808 is one more than
    // the largest i64.
    t.request.params = {{"kb_id", "a%20b%2Fc"},
                        {"bad", "%FF%FE"},
                        {"user_id", "42"},
                        {"neg", "-7"},
                        {"plus", "+7"},
                        {"word", "abc"},
                        {"big", "9223372036854775808"},
                        {"plus_minus", "+-7"},
                        {"minus_plus", "-+5"},
                        {"two_plus", "++1"},
                        {"two_minus", "--1"},
                        {"sign_only", "-"},
                        {"kept", "100%"}};
    // Percent escapes decode, so %20 becomes a space and %2F a plain slash. An incomplete escape
    // such as the trailing % in "100%" is kept literally.
    EXPECT_EQ(*path_text(t.request, "kb_id"), "a b/c");
    EXPECT_EQ(*path_text(t.request, "kept"), "100%");
    const auto bad = path_text(t.request, "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400u);
    // Bytes that decode to invalid UTF-8 give a 400 that names the parameter, not its value.
    EXPECT_EQ(bad.error().body, "Invalid URL: Invalid UTF-8 in `bad`");
    EXPECT_EQ(*path_i64(t.request, "user_id"), 42);
    EXPECT_EQ(*path_i64(t.request, "neg"), -7);
    EXPECT_EQ(*path_i64(t.request, "plus"), 7);
    // At most one leading sign is allowed, and the rest must be digits that fit in 64 bits; the
    // error text quotes the raw value.
    for (const char* name : {"word", "big", "plus_minus", "minus_plus", "two_plus", "two_minus", "sign_only"}) {
        const auto r = path_i64(t.request, name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().status, 400u);
        EXPECT_EQ(r.error().body, "Invalid URL: Cannot parse `" + std::string(*t.request.param(name)) + "` to a `i64`");
    }
}

TEST(QueryRecord, DecodesDeclaredFieldsAndRejectsMisfits)
{
    // q must be present and page may be absent, as the cases below check.
    const QueryField fields[] = {{"q", QueryKind::text, true}, {"page", QueryKind::i32, false}};
    {
        // Undeclared keys such as other are ignored, '+' becomes a space and %21 is decoded before
        // the value is stored. Results come back in the order of fields.
        TestRequest t("GET", "/s?other=1&q=a+b%21&page=-3");
        const auto r = query_record(t.request, fields);
        ASSERT_TRUE(r) << r.error().body;
        EXPECT_EQ(std::get<std::string>((*r)[0]), "a b!");
        EXPECT_EQ(std::get<std::int32_t>((*r)[1]), -3);
    }
    {
        TestRequest t("GET", "/s?q=x");
        const auto r = query_record(t.request, fields);
        ASSERT_TRUE(r);
        // An absent optional field is left as std::monostate.
        EXPECT_TRUE(std::holds_alternative<std::monostate>((*r)[1]));
    }
    // Missing or repeated keys and bad integers are 400s. %2B decodes to '+' first, so "+-5" fails
    // like "--5", and 99999999999 is too large for 32 bits.
    const std::pair<const char*, const char*> bad[] = {
        {"/s", "Failed to deserialize query string: missing field `q`"},
        {"/s?page=1", "Failed to deserialize query string: missing field `q`"},
        {"/s?q=a&q=b", "Failed to deserialize query string: duplicate field `q`"},
        {"/s?q=a&page=x", "Failed to deserialize query string: invalid digit found in string"},
        {"/s?q=a&page=", "Failed to deserialize query string: cannot parse integer from empty string"},
        {"/s?q=a&page=99999999999", "Failed to deserialize query string: number too large to fit in target type"},
        {"/s?q=a&page=%2B-5", "Failed to deserialize query string: invalid digit found in string"},
        {"/s?q=a&page=--5", "Failed to deserialize query string: invalid digit found in string"},
    };
    for (const auto& [target, text] : bad) {
        TestRequest t("GET", target);
        const auto r = query_record(t.request, fields);
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error().status, 400u);
        EXPECT_EQ(r.error().body, text);
    }
}

} // namespace
} // namespace zelvo::http
