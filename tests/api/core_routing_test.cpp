// The route table, 405 lists, the page fallback and the CORS layer, through the real server.
#include "support/backend_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvo::test {
namespace {

class ApiRouting : public ::testing::Test {
protected:
    Backend backend_;
};

// This is the Vary value the CORS layer adds: the three request fields its answer depends on.
const char* const vary = "origin, access-control-request-method, access-control-request-headers";

// A path that matches a route but not the method gets 405 with that route's methods. GET routes
// also list HEAD. Paths served by the fallback ("/no-such-page", "/", "/alpine.js") allow
// GET,HEAD.
TEST_F(ApiRouting, UnregisteredMethodsGet405WithTheAllowList)
{
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"PUT", "/api/users/list", "GET,HEAD"},
        {"GET", "/api/users/create", "POST"},
        {"GET", "/api/users/5", "PUT,DELETE"},
        {"POST", "/api/users/5/password", "PUT"},
        {"DELETE", "/api/kb", "GET,HEAD,POST"},
        {"GET", "/api/kb/k", "DELETE"},
        {"PUT", "/api/kb/k/permissions", "GET,HEAD,POST"},
        {"GET", "/api/kb/k/permissions/p", "DELETE"},
        {"POST", "/api/kb/k/documents", "GET,HEAD"},
        {"GET", "/api/kb/k/documents/d", "DELETE"},
        {"POST", "/api/kb/k/search", "GET,HEAD"},
        {"GET", "/api/kb/k/upload", "POST"},
        {"GET", "/api/kb/k/batch-upload", "POST"},
        {"GET", "/api/kb/k/chat", "POST"},
        {"DELETE", "/api/kb/k/conversations", "GET,HEAD,POST"},
        {"POST", "/api/kb/k/conversations/c", "GET,HEAD,DELETE"},
        {"GET", "/api/login", "POST"},
        {"GET", "/api/logout", "POST"},
        {"POST", "/api/me", "GET,HEAD"},
        {"PUT", "/api/config", "GET,HEAD,POST"},
        {"POST", "/api/status", "GET,HEAD"},
        {"POST", "/api/audit/logs", "GET,HEAD"},
        {"POST", "/api/audit/stats", "GET,HEAD"},
        {"POST", "/api/embed/snippet", "GET,HEAD"},
        {"POST", "/health", "GET,HEAD"},
        {"POST", "/no-such-page", "GET,HEAD"},
        {"DELETE", "/alpine.js", "GET,HEAD"},
        {"POST", "/", "GET,HEAD"},
    };
    // All 28 requests share one connection, so the empty 405 answers must also keep keep-alive in
    // step.
    HttpConnection c;
    for (const auto& [method, path, allow] : cases) {
        const auto r = c.request(method, path);
        EXPECT_EQ(r.status, 405) << method << " " << path;
        EXPECT_EQ(r.header("allow"), allow) << method << " " << path;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("vary"), vary);
    }
}

// Matching is exact. Paths under /api/, or that differ from a route by case ("/Alpine.js"), by a
// prefix ("/dist/alpine.js") or by a trailing slash ("/health/", "/api/kb/"), all fall through to
// the HTML page.
TEST_F(ApiRouting, UnmatchedGetPathsServeThePage)
{
    for (const char* path :
         {"/", "/login", "/api/no-such-route", "/api/kb/", "/Alpine.js", "/dist/alpine.js", "/health/"}) {
        const auto r = http_request("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
        EXPECT_NE(r.body.find("test page"), std::string::npos) << path;
    }
}

// OPTIONS appears in no Allow list, yet every path answers it with 200, including paths with no
// route. The CORS layer therefore answers preflights before routing.
TEST_F(ApiRouting, OptionsOnAnyPathIsTheCorsAnswer)
{
    for (const char* path : {"/api/login", "/api/kb/x/chat", "/nothing/here", "/"}) {
        const auto r = http_request("OPTIONS", path, {{"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("access-control-allow-methods"), "*");
        EXPECT_EQ(r.header("access-control-allow-headers"), "*");
        EXPECT_EQ(r.header("vary"), vary);
    }
}

// An Origin for the server's own host passes. A foreign Origin, the literal "null" origin or a
// foreign Host field is refused with an empty 403, whichever method is used.
TEST_F(ApiRouting, OurOwnPagePassesForeignPagesAreRefused)
{
    const auto own = http_request("GET", "/health", {{"Host", "localhost:8145"}, {"Origin", "http://localhost:8145"}});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.header("access-control-allow-origin"), "*");

    const HeaderList refused[] = {
        {{"Origin", "http://evil.example"}},
        {{"Origin", "null"}},
        {{"Host", "attacker.example:8145"}},
    };
    for (const auto& headers : refused) {
        for (const char* method : {"GET", "POST", "OPTIONS"}) {
            HeaderList h = headers;
            // POST gets a JSON type and a login body so that the origin or host is the only thing
            // wrong; without them the answer could be 415 instead.
            if (method == std::string("POST")) h.emplace_back("Content-Type", "application/json");
            const auto r = http_request(method, "/api/login", h,
                                        method == std::string("POST") ? R"({"username":"admin","password":"x"})" : "");
            // headers[0].second is the value of the single field in each refused list, and it
            // labels the failure.
            EXPECT_EQ(r.status, 403) << method << " " << headers[0].second;
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(ApiRouting, AbsoluteFormTargetsRouteByTheirPathAndQuery)
{
    const auto login =
        json_request("POST", "http://127.0.0.1:8145/api/login", R"({"username":"admin","password":"lorvex58"})");
    ASSERT_EQ(login.status, 200) << login.body;
    // The sign-in answer carries the token at data.token, and the cases below that need a
    // signed-in user reuse it.
    const std::string token = nlohmann::json::parse(login.body).at("data").at("token");
    const HeaderList signed_in{{"Authorization", "Bearer " + token}};

    struct Case {
        const char* method;
        const char* target;
        HeaderList headers;
        int status;
        const char* body_part; // a piece of the answer's body
    };
    // "+-7" in the path and "%2B-5" in the query (decoded "+-5") both fail integer parsing,
    // through the path-parameter and query-string rejections respectively. The last two cases show
    // that only the target's authority is checked against the server's host. A foreign Host field
    // beside it is ignored, giving 401 for lack of a token, while a foreign authority gets 403.
    const Case cases[] = {
        {"GET", "http://127.0.0.1:8145/api/health", {}, 200, "\"ok\""},
        {"HEAD", "HTTP://LOCALHOST:8145/health", {}, 200, ""},
        {"GET", "http://127.0.0.1:8145/api/me", signed_in, 200, "\"admin\""},
        {"GET", "http://localhost:8145/alpine.js?v=2", {}, 200, "alpine"},
        {"GET", "http://127.0.0.1:8145", {}, 200, "test page"},
        {"GET", "http://127.0.0.1:8145/api/audit/logs?limit=%2B-5", signed_in, 400,
         "Failed to deserialize query string: invalid digit found in string"},
        {"DELETE", "http://127.0.0.1:8145/api/users/+-7", signed_in, 400, "Invalid URL: Cannot parse `+-7` to a `i64`"},
        // The authority is the host that counts; a Host field beside it is ignored.
        {"GET", "http://127.0.0.1:8145/api/me", {{"Host", "attacker.example:8145"}}, 401, ""},
        {"GET", "http://attacker.example:8145/api/health", {}, 403, ""},
    };
    HttpConnection c;
    for (const auto& k : cases) {
        const auto r = c.request(k.method, k.target, k.headers);
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << ": " << r.body;
        // An empty body_part is always found, so the HEAD case checks its status alone.
        EXPECT_NE(r.body.find(k.body_part), std::string::npos) << k.method << " " << k.target << ": " << r.body;
    }
}

TEST_F(ApiRouting, RoutesAnswerOnEveryRegisteredMethod)
{
    // Whatever each handler answers, it is never the router's 405 or the page.
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/me"},
        {"GET", "/api/users/list"},
        {"GET", "/api/kb"},
        {"GET", "/api/kb/k/documents"},
        {"GET", "/api/kb/k/conversations"},
        {"GET", "/api/status"},
        {"GET", "/api/embed/snippet"},
    };
    // No Authorization header is sent. Any status the handler chooses is accepted, as long as it
    // is not the router's 405 or the HTML fallback and still carries the CORS header.
    for (const auto& [method, path] : routes) {
        const auto r = http_request(method, path);
        EXPECT_NE(r.status, 405) << path;
        EXPECT_NE(r.header("content-type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << path;
    }
}

} // namespace
} // namespace zelvo::test
