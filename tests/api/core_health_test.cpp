// The health probe through the real server: the desktop program's raw request, both paths, HEAD,
// and the timestamp form.
#include "support/backend_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

namespace zelvo::test {
namespace {

const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");

TEST(ApiHealth, DesktopProbeGetsOkAndTheConnectionCloses)
{
    Backend backend;
    HttpConnection c;
    c.send_raw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nConnection: close\r\n\r\n");
    const auto r = c.read_response();
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find("\"ok\""), std::string::npos) << r.body;
    EXPECT_TRUE(c.peer_closed());
}

TEST(ApiHealth, BothPathsAnswerTheSameFormWithChangingTimestamps)
{
    Backend backend;
    std::vector<std::string> stamps;
    for (const char* path : {"/health", "/api/health"}) {
        const auto r = http_request("GET", path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("content-type"), "application/json");
        ASSERT_TRUE(r.body.starts_with("{\"status\":\"ok\",\"timestamp\":\"")) << r.body;
        const auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body.size(), 2u);
        const auto stamp = body["timestamp"].get<std::string>();
        EXPECT_TRUE(std::regex_match(stamp, local_time)) << stamp;
        stamps.push_back(stamp);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(stamps[0], stamps[1]);
}

TEST(ApiHealth, HeadHasTheHeadersWithoutABody)
{
    Backend backend;
    HttpConnection c;
    const auto head = c.request("HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.header("access-control-allow-origin"), "*");
    // The connection stays usable: no body bytes were sent after the head.
    const auto get = c.request("GET", "/health");
    EXPECT_EQ(get.status, 200);
    // The two answers carry their own times, whose fractions of a second take 0, 3, 6 or 9
    // digits (and the point): the lengths agree once the fractions are set aside.
    auto without_fraction = [](const std::string& body) {
        const auto point = body.find('.', body.find('T'));
        if (point == std::string::npos) return body.size();
        const auto end = body.find_first_not_of("0123456789", point + 1);
        return body.size() - (end - point);
    };
    const std::size_t base = without_fraction(get.body);
    const std::string length = head.header("content-length").value_or("");
    EXPECT_TRUE(length == std::to_string(base) || length == std::to_string(base + 4) ||
                length == std::to_string(base + 7) || length == std::to_string(base + 10))
        << length << " for a GET body of " << get.body;
}

TEST(ApiHealth, OnlyTheSpecifiedHeadersAreSent)
{
    Backend backend;
    const auto r = http_request("GET", "/health");
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers)
        names.push_back(n);
    EXPECT_EQ(names,
              (std::vector<std::string>{"content-type", "access-control-allow-origin", "vary", "content-length"}));
}

} // namespace
} // namespace zelvo::test
