// Bad input never ends the server: truncated bodies, oversized or malformed heads, clients that
// vanish mid-request, unread bodies; keep-alive and pipelining keep requests in step.
#include "support/backend_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

namespace zelvo::test {
namespace {

class ApiRobustness : public ::testing::Test {
protected:
    // TearDown runs after every test body and before backend_ is destroyed, so each test is also a
    // check that the server survived its input.
    void TearDown() override
    {
        // Whatever the test did, the server still answers a fresh connection.
        EXPECT_EQ(http_request("GET", "/health").status, 200);
        EXPECT_TRUE(backend_.running());
    }
    Backend backend_;
};

// i % 2 picks GET for odd i and HEAD for even i, and i % 3 sends every third request to "/". For
// example, i = 0 is HEAD / and i = 3 is GET /, so both routes and both methods share one
// connection.
TEST_F(ApiRobustness, KeepAliveServesManyRequestsOnOneConnection)
{
    HttpConnection c;
    for (int i = 0; i < 20; ++i) {
        const auto r = c.request(i % 2 ? "GET" : "HEAD", i % 3 ? "/health" : "/");
        EXPECT_EQ(r.status, 200);
    }
    // Waiting 100 ms without seeing a close shows that the server keeps the connection open after
    // the twentieth answer.
    EXPECT_FALSE(c.peer_closed(std::chrono::milliseconds(100)));
}

// All three requests go out in one write. Their answers must come back in order, and the middle
// one's 405 must not throw the third out of step.
TEST_F(ApiRobustness, PipelinedRequestsAreAnsweredInOrder)
{
    HttpConnection c;
    c.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n\r\n"
               "PUT /api/users/list HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n\r\n"
               "GET /alpine.js HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_EQ(c.read_response().status, 405);
    EXPECT_EQ(c.read_response().body, "// alpine stand-in\n");
}

TEST_F(ApiRobustness, UnreadBodyDoesNotBreakTheConnection)
{
    // GET /health never reads a body; the next request on the connection must still parse.
    HttpConnection c;
    // The 100'000-byte body is never consumed by the handler, yet the server must skip it to find
    // the next request's head.
    const auto first = c.request("GET", "/health", {}, std::string(100'000, 'x'));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(c.request("GET", "/health").status, 200);
    // A 413 before the body was read: the rest is skipped and the connection reused.
    const auto big =
        c.request("POST", "/api/login", {{"Content-Type", "application/json"}}, std::string(2'500'000, ' '));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(c.request("GET", "/health").status, 200);
}

// The 415 is decided from the headers, so no 100 Continue is sent and the client never sends its
// 10 bytes. The server closes instead of waiting for a body that will not come.
TEST_F(ApiRobustness, ExpectContinueWithoutReadingClosesInsteadOfWaiting)
{
    HttpConnection c;
    c.send_raw("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nContent-Type: text/plain\r\n"
               "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 415);
    EXPECT_TRUE(c.peer_closed());
}

// Reading the JSON body is what triggers the interim 100. The 2 bytes "{}" match Content-Length 2
// and parse, but lack the login fields, hence 422.
TEST_F(ApiRobustness, ExpectContinueIsSentWhenTheBodyIsRead)
{
    HttpConnection c;
    c.send_raw("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nContent-Type: application/json\r\n"
               "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    const auto interim = c.read_response();
    EXPECT_EQ(interim.status, 100);
    c.send_raw("{}");
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 422) << r.body;
}

TEST_F(ApiRobustness, TruncatedBodyThenClose)
{
    {
        // `{"username":` is 12 bytes of the declared 1000, so the scope's end closes the
        // connection with 988 bytes missing.
        HttpConnection c;
        c.send_raw("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nContent-Type: application/json\r\n"
                   "Content-Length: 1000\r\n\r\n{\"username\":");
    } // closed with 988 bytes missing
    {
        HttpConnection c;
        // Here 6 of 1000 bytes are sent, and the connection ends through reset() instead of the
        // destructor.
        c.send_raw("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nContent-Type: application/json\r\n"
                   "Content-Length: 1000\r\n\r\n{\"user");
        c.reset();
    }
}

TEST_F(ApiRobustness, ClosedInTheMiddleOfTheHead)
{
    HttpConnection c;
    // The head is cut inside the Host value, before the blank line that would end it.
    c.send_raw("GET /health HTTP/1.1\r\nHost: 127.0");
    c.reset();
}

TEST_F(ApiRobustness, OversizedHeadIsRefusedAndClosed)
{
    HttpConnection c;
    // A single 200'000-byte header field makes the head too large, which gets 431 followed by a
    // close.
    c.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nX-Big: " + std::string(200'000, 'a') + "\r\n\r\n");
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.peer_closed());
}

TEST_F(ApiRobustness, MalformedRequestsGet400AndClose)
{
    // The cases are, in order: no request line, an unknown version, a field line without a colon,
    // a non-numeric Content-Length, and a chunk size "zz" that is not hexadecimal.
    for (const char* raw :
         {"GARBAGE\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
          "POST /api/login HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
          "POST /api/login HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
        // Each case uses a fresh connection, because the server closes after every one.
        HttpConnection c;
        c.send_raw(raw);
        const auto r = c.read_response();
        EXPECT_EQ(r.status, 400) << raw;
        EXPECT_TRUE(c.peer_closed()) << raw;
    }
}

TEST_F(ApiRobustness, ManyConnectionsAtOnce)
{
    // All 200 connections are opened before any request and stay in the vector until the test
    // ends, so the server must hold them all at once.
    std::vector<std::unique_ptr<HttpConnection>> open;
    for (int i = 0; i < 200; ++i)
        open.push_back(std::make_unique<HttpConnection>());
    for (auto& c : open)
        EXPECT_EQ(c->request("GET", "/health").status, 200);
}

} // namespace
} // namespace zelvo::test
