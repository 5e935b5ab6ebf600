// The HTTP layer's own rejections through the real server, before any handler step (so before
// the sign-in check).
#include "support/backend_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

namespace zelvo::test {
namespace {

class ApiRejections : public ::testing::Test {
protected:
    Backend backend_;
};

// The cases show the order of the body checks: content type, then body length, then JSON syntax,
// then field deserialization. Each check's rejection is reached only when every earlier check
// passes. For example, the 2'097'153-byte text/plain body gets 415 and not 413, so the content
// type is judged before the body is buffered.
TEST_F(ApiRejections, LoginBodyChecksInOrder)
{
    // A well-formed login body with a wrong password passes every body check, so in the first two
    // cases only the headers decide the rejection.
    const std::string ok = R"({"username":"admin","password":"wrong"})";
    // text_start is matched as a prefix, because parse errors carry parser detail after the colon
    // that the cases do not pin down.
    struct Case {
        HeaderList headers;
        std::string body;
        int status;
        std::string text_start;
    };
    // The 413 case is valid JSON of 12 + 2'097'140 + 4 = 2'097'156 bytes, just over the
    // 2'097'152-byte limit, so only the length can fail it. The second case sends no Content-Type
    // at all and still gets 415.
    const Case cases[] = {
        {{{"Content-Type", "text/plain"}}, ok, 415, "Expected request with `Content-Type: application/json`"},
        {{}, ok, 415, "Expected request with `Content-Type: application/json`"},
        {{{"Content-Type", "application/json"}},
         "{\"username\":" + std::string(2'097'140, ' ') + "\"a\"}",
         413,
         "Failed to buffer the request body: length limit exceeded"},
        {{{"Content-Type", "text/plain"}}, std::string(2'097'153, ' '), 415, "Expected request"},
        {{{"Content-Type", "application/json"}}, "", 400, "Failed to parse the request body as JSON: "},
        {{{"Content-Type", "application/json"}},
         "{\"username\": \"admin\"",
         400,
         "Failed to parse the request body as JSON: "},
        {{{"Content-Type", "application/json"}},
         std::string(128, '[') + std::string(128, ']'),
         400,
         "Failed to parse the request body as JSON: recursion limit exceeded"},
        {{{"Content-Type", "application/json"}},
         R"({"username":"admin"})",
         422,
         "Failed to deserialize the JSON body into the target type: missing field `password`"},
        {{{"Content-Type", "application/json"}},
         R"({"username":"a","password":"b","password":"c"})",
         422,
         "Failed to deserialize the JSON body into the target type: duplicate field `password`"},
    };
    for (const auto& c : cases) {
        const auto r = http_request("POST", "/api/login", c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(r.body.starts_with(c.text_start)) << r.body;
        // Rejections carry the plain-text type and the wildcard CORS header too, so the CORS layer
        // wraps these answers as well as handler answers.
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
}

// 2'097'153 bytes is one over 2'097'152 (2 MiB). The all-space body would also fail JSON parsing,
// but buffering comes first, so 413 wins. The body is the message alone, with no cause appended.
TEST_F(ApiRejections, ExactlyTwoMebibytes2097153BytesIs413)
{
    const auto r = json_request("POST", "/api/login", std::string(2'097'153, ' '));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

// No Authorization header is sent, yet the answers are 400 and not a sign-in failure, so path
// parameters are parsed before the sign-in check.
TEST_F(ApiRejections, PathParametersComeBeforeSignIn)
{
    const auto word = json_request("PUT", "/api/users/abc", R"({"role":"admin"})");
    EXPECT_EQ(word.status, 400);
    EXPECT_EQ(word.body, "Invalid URL: Cannot parse `abc` to a `i64`");
    // %FF decodes to a byte that is not valid UTF-8, and the message names the route's parameter
    // for that segment.
    const auto utf8 = http_request("DELETE", "/api/kb/%FF/documents/d");
    EXPECT_EQ(utf8.status, 400);
    EXPECT_EQ(utf8.body, "Invalid URL: Invalid UTF-8 in `kb_id`");
}

// The chunks are 5 and 3 bytes, `{"use` and `rna`, which join to `{"userna`. That truncated JSON
// gives the same parse error as an unchunked body would.
TEST_F(ApiRejections, ChunkedBodiesAreReadLikeOthers)
{
    HttpConnection c;
    c.send_raw("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"use\r\n3\r\nrna\r\n0\r\n\r\n");
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;
    // The connection is still in step for the next request.
    EXPECT_EQ(c.request("GET", "/health").status, 200);
}

} // namespace
} // namespace zelvo::test
