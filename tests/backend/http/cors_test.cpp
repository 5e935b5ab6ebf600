// The CORS layer: OPTIONS answered by the layer, headers on every answer, and the refusal of
// foreign origins and hosts.
#include "http/cors.hpp"

#include "http/responses.hpp"
#include "support/requests.hpp"

#include <gtest/gtest.h>

namespace zelvo::http {
namespace {

using test::run;
using test::TestRequest;

// Two origins and two hosts count as the layer's own, and the tests below treat other values in
// Origin or Host as foreign.
const OwnAddresses own{{"http://127.0.0.1:8145", "http://localhost:8145"}, {"127.0.0.1:8145", "localhost:8145"}};

// Counts its calls and answers 401, a status the layer's own answers here never use, so a 401
// shows the request reached the inner handler.
struct Inner {
    int calls = 0;
    Handler handler()
    {
        return [this](Request&) -> boost::asio::awaitable<Response> {
            ++calls;
            co_return status_only(401);
        };
    }
};

// Returns a copy of the headers, so later checks work on their own vector.
std::vector<Field> headers_of(const Response& r)
{
    return r.headers;
}

// A preflight gets 200 with an empty body and exactly these four headers in this order, without
// calling the inner handler.
TEST(Cors, OptionsIsAnsweredByTheLayer)
{
    Inner inner;
    auto layer = with_cors(inner.handler(), own);
    TestRequest t("OPTIONS", "/anything/at/all", {{"Origin", "http://localhost:8145"}});
    const auto r = run(layer(t.request));
    EXPECT_EQ(inner.calls, 0);
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.empty());
    const std::vector<std::pair<std::string, std::string>> expected{
        {"access-control-allow-origin", "*"},
        {"access-control-allow-methods", "*"},
        {"access-control-allow-headers", "*"},
        {"vary", "origin, access-control-request-method, access-control-request-headers"}};
    // ASSERT stops the test before indexing if the counts differ.
    ASSERT_EQ(r.headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.headers[i].name, expected[i].first);
        EXPECT_EQ(r.headers[i].value, expected[i].second);
    }
}

TEST(Cors, EveryOtherAnswerGetsOriginAndVary)
{
    Inner inner;
    auto layer = with_cors(inner.handler(), own);
    // An upper-case Host still passes, and the inner 401 comes back with two headers added.
    TestRequest t("GET", "/api/me", {{"Host", "LOCALHOST:8145"}, {"Origin", "http://127.0.0.1:8145"}});
    const auto r = run(layer(t.request));
    EXPECT_EQ(inner.calls, 1);
    EXPECT_EQ(r.status, 401u);
    const auto h = headers_of(r);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].name, "access-control-allow-origin");
    EXPECT_EQ(h[1].name, "vary");
}

TEST(Cors, ForeignOriginsAndHostsAreRefusedBeforeRouting)
{
    // Each set is refused for GET, OPTIONS and POST alike, so the origin and host check runs
    // before the preflight answer. Duplicate Origin or Host fields are refused even when one of
    // them is own, and a host without the port fails.
    const std::vector<std::vector<std::pair<std::string, std::string>>> refused{
        {{"Origin", "http://evil.example"}},
        {{"Origin", "null"}},
        {{"Origin", "http://127.0.0.1:8146"}},
        {{"Origin", "https://127.0.0.1:8145"}},
        {{"Origin", "http://127.0.0.1:8145"}, {"Origin", "http://evil.example"}},
        {{"Host", "evil.example:8145"}},
        {{"Host", "127.0.0.1"}},
        {{"Host", "127.0.0.1:8145"}, {"Host", "rebind.example"}},
    };
    for (const auto& headers : refused) {
        for (const char* method : {"GET", "OPTIONS", "POST"}) {
            Inner inner;
            auto layer = with_cors(inner.handler(), own);
            TestRequest t(method, "/api/login", headers);
            const auto r = run(layer(t.request));
            // Only the first header's value labels a failure, which is enough to tell the sets
            // apart.
            EXPECT_EQ(r.status, 403u) << method << " " << headers[0].second;
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(inner.calls, 0);
        }
    }
}

TEST(Cors, AnAbsoluteFormAuthorityStandsInForTheHost)
{
    struct Case {
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        bool refused;
    };
    // Scheme and host in the target are matched without regard to case, and a missing path or a
    // query is fine. User information before the host is refused.
    const Case cases[] = {
        {"http://127.0.0.1:8145/api/login", {}, false},
        {"HTTP://LOCALHOST:8145?x=1", {}, false},
        // The Host field is the authority's to replace, whatever it says.
        {"http://127.0.0.1:8145/api/login", {{"Host", "rebind.example"}}, false},
        {"http://rebind.example:8145/api/login", {{"Host", "127.0.0.1:8145"}}, true},
        {"http://127.0.0.1:8146/api/login", {}, true},
        {"http://127.0.0.1/api/login", {}, true},
        {"http://admin@127.0.0.1:8145/api/login", {}, true},
        {"http://127.0.0.1:8145/api/login", {{"Origin", "http://evil.example"}}, true},
    };
    for (const auto& c : cases) {
        Inner inner;
        auto layer = with_cors(inner.handler(), own);
        TestRequest t("GET", c.target, c.headers);
        const auto r = run(layer(t.request));
        EXPECT_EQ(r.status, c.refused ? 403u : 401u) << c.target;
        EXPECT_EQ(inner.calls, c.refused ? 0 : 1) << c.target;
    }
}

// With neither Origin nor Host there is nothing to check, so the request reaches the inner
// handler.
TEST(Cors, RequestsWithoutOriginOrHostPass)
{
    Inner inner;
    auto layer = with_cors(inner.handler(), own);
    TestRequest t("GET", "/health");
    EXPECT_EQ(run(layer(t.request)).status, 401u);
    EXPECT_EQ(inner.calls, 1);
}

} // namespace
} // namespace zelvo::http
