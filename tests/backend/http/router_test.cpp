// Router matching: fixed before parameter, exact segments, parameters as sent, 405 allow lists,
// HEAD on GET routes and the GET/HEAD fallback.
#include "http/router.hpp"

#include "http/responses.hpp"
#include "support/requests.hpp"

#include <gtest/gtest.h>

namespace zelvo::http {
namespace {

using test::run;
using test::TestRequest;

// Each handler answers with its own name, and the parameters it saw.
Handler named(std::string name)
{
    return [name](Request& request) -> boost::asio::awaitable<Response> {
        std::string body = name;
        for (const auto& [k, v] : request.params)
            body += " " + k + "=" + v;
        co_return plain_text(200, body);
    };
}

Router sample_router()
{
    Router r;
    r.add("GET", "/health", named("health"));
    r.add("GET", "/api/users/list", named("list_users"));
    r.add("POST", "/api/users/create", named("create_user"));
    r.add("PUT", "/api/users/:user_id", named("update_user_role"));
    r.add("DELETE", "/api/users/:user_id", named("delete_user"));
    r.add("PUT", "/api/users/:user_id/password", named("change_password"));
    r.add("GET", "/api/kb", named("list_kb"));
    r.add("POST", "/api/kb", named("create_kb"));
    r.add("DELETE", "/api/kb/:kb_id/documents/:doc_id", named("delete_document"));
    r.add("GET", "/api/kb/:kb_id/conversations", named("list_conversations"));
    r.add("POST", "/api/kb/:kb_id/conversations", named("create_conversation"));
    r.fallback(named("page"));
    return r;
}

struct RouteCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;  // the handler that ran, with its parameters
    const char* allow; // for 405
};

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, PicksTheHandlerOrAnswers405)
{
    const auto& c = GetParam();
    const auto router = sample_router();
    TestRequest t(c.method, c.target);
    const auto r = run(router.handle(t.request));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    std::string allow;
    for (const auto& f : r.headers)
        if (f.name == "allow") allow = f.value;
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Matching, RouteTable,
    ::testing::Values(
        RouteCase{"GET", "/health", 200, "health", ""}, RouteCase{"GET", "/health?x=1", 200, "health", ""},
        RouteCase{"HEAD", "/health", 200, "health", ""},
        // Fixed segments win over the parameter.
        RouteCase{"GET", "/api/users/list", 200, "list_users", ""},
        RouteCase{"PUT", "/api/users/list", 405, "", "GET,HEAD"},
        RouteCase{"GET", "/api/users/create", 405, "", "POST"},
        RouteCase{"PUT", "/api/users/42", 200, "update_user_role user_id=42", ""},
        RouteCase{"GET", "/api/users/42", 405, "", "PUT,DELETE"},
        // Backtracking: "list" as a parameter value below a fixed sibling.
        RouteCase{"PUT", "/api/users/list/password", 200, "change_password user_id=list", ""},
        // Parameters arrive as sent; the extractors decode them.
        RouteCase{"PUT", "/api/users/a%20b", 200, "update_user_role user_id=a%20b", ""},
        RouteCase{"DELETE", "/api/kb/k1/documents/d1", 200, "delete_document kb_id=k1 doc_id=d1", ""},
        RouteCase{"GET", "/api/kb", 200, "list_kb", ""}, RouteCase{"DELETE", "/api/kb", 405, "", "GET,HEAD,POST"},
        RouteCase{"PATCH", "/api/kb/k/conversations", 405, "", "GET,HEAD,POST"},
        // Methods are case-sensitive.
        RouteCase{"get", "/api/kb", 405, "", "GET,HEAD,POST"},
        // Unmatched paths: GET and HEAD get the page, everything else 405 GET,HEAD.
        RouteCase{"GET", "/api/kb/", 200, "page", ""}, RouteCase{"GET", "/API/KB", 200, "page", ""},
        RouteCase{"GET", "/api/users//password", 200, "page", ""}, RouteCase{"HEAD", "/nothing", 200, "page", ""},
        RouteCase{"GET", "/", 200, "page", ""}, RouteCase{"POST", "/no-such-page", 405, "", "GET,HEAD"},
        RouteCase{"DELETE", "/alpine.js", 405, "", "GET,HEAD"},
        // A target in absolute form is routed by its path, "/" when it has none.
        RouteCase{"GET", "http://127.0.0.1:8145/health", 200, "health", ""},
        RouteCase{"POST", "HTTP://localhost:8145/api/users/create", 200, "create_user", ""},
        RouteCase{"PUT", "http://127.0.0.1:8145/api/users/42?x=/y", 200, "update_user_role user_id=42", ""},
        RouteCase{"PUT", "https://127.0.0.1:8145/api/users/list", 405, "", "GET,HEAD"},
        RouteCase{"GET", "http://127.0.0.1:8145", 200, "page", ""},
        RouteCase{"POST", "http://127.0.0.1:8145?to=/api/kb", 405, "", "GET,HEAD"}));

TEST(Router, PatternOfAMatch)
{
    const auto router = sample_router();
    EXPECT_EQ(router.matched_pattern("/api/users/7/password"), "/api/users/:user_id/password");
    EXPECT_EQ(router.matched_pattern("/api/users/list"), "/api/users/list");
    EXPECT_EQ(router.matched_pattern("/api/kb/x"), std::nullopt);
}

TEST(Router, RegisteringAMethodTwiceIsAProgrammingError)
{
    Router r;
    r.add("GET", "/a/:id", named("a"));
    EXPECT_THROW(r.add("GET", "/a/:id", named("b")), std::logic_error);
    EXPECT_THROW(r.add("GET", "/a/:other/x", named("c")), std::logic_error);
}

} // namespace
} // namespace zelvo::http
