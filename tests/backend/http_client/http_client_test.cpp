// The curl-over-Asio client against the fake model service: whole and streamed answers, the
// exact request on the wire, failures before the head, pacing of a large stream, cancellation
// leaving nothing running, many requests at once on several threads, and the bounds: a service
// that stalls, a stream that keeps flowing or waits for its reader, a connection never made.
#include "http_client/client.hpp"

#include "support/fake_openai.hpp"
#include "support/run_on.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelvo::http_client::Client;
using zelvo::http_client::ClientOptions;
using zelvo::http_client::Request;
using zelvo::http_client::Response;
using zelvo::test::FakeOpenAi;

namespace {

std::shared_ptr<Client> make_client(asio::io_context& io, ClientOptions options = {})
{
    auto client = Client::create(io.get_executor(), std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
}

// Whole and streamed requests differ only in the JSON body's "stream" field; the URL and both
// headers are the same.
Request chat_request(const FakeOpenAi& fake, bool streamed)
{
    return Request{fake.base_url() + "/chat/completions",
                   {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                   streamed ? R"({"model":"m","stream":true})" : R"({"model":"m"})"};
}

// A port on which nothing listens.
unsigned short unused_port()
{
    asio::io_context io;
    // Port 0 lets the kernel pick a free port. The acceptor is closed when the function returns,
    // so nothing listens on the returned port.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Reads chunks until the end and returns their concatenation. With a nonzero pause it sleeps after
// each chunk, acting as a slow reader.
asio::awaitable<std::string> read_all(zelvo::http_client::Stream& stream, std::chrono::milliseconds pause = 0ms)
{
    std::string body;
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        // A failure is folded into the returned text as a trailing "<error:...>" marker rather
        // than thrown. Callers comparing bodies then see it in the mismatch, and call_error cuts
        // it back out.
        if (!chunk) co_return body + "<error:" + chunk.error() + ">";
        // An empty optional marks the end of the body; it is not an error.
        if (!*chunk) co_return body;
        body += **chunk;
        if (pause.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

} // namespace

TEST(ReasonPhrase, StandardPhrasesAndUnknownCodes)
{
    // Codes outside the table get the same placeholder, including 0, an unassigned 2xx, an
    // unassigned 5xx and a four-digit code. status_line joins the code and its phrase with one
    // space.
    const std::pair<unsigned, const char*> cases[] = {
        {200, "OK"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {0, "<unknown status code>"},
        {299, "<unknown status code>"},
        {599, "<unknown status code>"},
        {1000, "<unknown status code>"},
    };
    for (const auto& [status, phrase] : cases)
        EXPECT_EQ(zelvo::http_client::reason_phrase(status), phrase) << status;
    EXPECT_EQ(zelvo::http_client::status_line(429), "429 Too Many Requests");
    EXPECT_EQ(zelvo::http_client::status_line(299), "299 <unknown status code>");
}

TEST(HttpClient, PostSendsExactlyTheGivenRequestAndReadsTheWholeAnswer)
{
    FakeOpenAi fake;
    asio::io_context io;
    auto client = make_client(io);
    // "Bearer " and "X-Empty" carry values that are empty or end in a space. This checks that such
    // values reach the wire as given.
    Request request{fake.base_url() + "/embeddings",
                    {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}, {"X-Empty", ""}},
                    R"({"input":"a","model":"m"})"};
    auto response = zelvo::test::run_on(io, client->post(request));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200u);
    EXPECT_FALSE(response->body_error);
    EXPECT_NE(response->body.find("\"embedding\""), std::string::npos);

    auto recorded = fake.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    // base_url() carries the /v1 prefix, so the path on the wire is that prefix plus the suffix
    // given here.
    EXPECT_EQ(recorded[0].target, "/v1/embeddings");
    EXPECT_EQ(recorded[0].body, R"({"input":"a","model":"m"})");
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer ");
    EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
    // header() tells a header sent with an empty value, compared equal to "", apart from one never
    // sent, which tests false as with User-Agent below.
    EXPECT_EQ(recorded[0].header("X-Empty"), "");
    EXPECT_FALSE(recorded[0].header("User-Agent"));
    EXPECT_FALSE(recorded[0].header("Expect"));
    // Our headers go out in the order given.
    std::vector<std::string> ours;
    // Only our three names are picked out, because the wire also carries headers the client adds
    // itself, whose positions are not checked.
    for (const auto& [name, value] : recorded[0].headers) {
        if (name == "Authorization" || name == "Content-Type" || name == "X-Empty") ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Content-Type", "X-Empty"}));
}

TEST(HttpClient, UserAgentOnlyWhenConfigured)
{
    FakeOpenAi fake;
    asio::io_context io;
    // The option string is sent as User-Agent; the previous test shows no such header goes out
    // without it.
    auto client = make_client(io, ClientOptions{"tavrin-agent/1.0"});
    auto response = zelvo::test::run_on(io, client->post(chat_request(fake, false)));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(fake.requests().at(0).header("User-Agent"), "tavrin-agent/1.0");
}

TEST(HttpClient, ErrorStatusKeepsItsBody)
{
    FakeOpenAi fake;
    fake.set_chat_fault(FakeOpenAi::Fault::status_401);
    asio::io_context io;
    auto client = make_client(io);
    auto response = zelvo::test::run_on(io, client->post(chat_request(fake, false)));
    ASSERT_TRUE(response.has_value()) << response.error();
    // A non-2xx answer is still a value, not an error, and its body is kept verbatim for the
    // caller to report.
    EXPECT_EQ(response->status, 401u);
    EXPECT_FALSE(response->is_success());
    EXPECT_EQ(response->body, R"({"error":{"message":"Invalid API key"}})");
}

TEST(HttpClient, RequestsThatCannotBeBuiltOrSentAreErrors)
{
    FakeOpenAi fake;
    asio::io_context io;
    auto client = make_client(io);
    struct Case {
        const char* what;
        Request request;
    };
    // Every case fails before a request reaches the fake. The first has no listener; the others
    // are rejected as a bad URL, a non-web scheme, a header value carrying a CR LF pair, and an
    // empty header name.
    const Case cases[] = {
        {"nothing listens", {"http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/embeddings", {}, "{}"}},
        {"malformed URL", {"http://[::1/embeddings", {}, "{}"}},
        {"not a web scheme", {"file:///etc/passwd", {}, "{}"}},
        {"line break in a header value",
         {fake.base_url() + "/embeddings", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, "{}"}},
        {"empty header name", {fake.base_url() + "/embeddings", {{"", "x"}}, "{}"}},
    };
    for (const auto& c : cases) {
        auto response = zelvo::test::run_on(io, client->post(c.request));
        ASSERT_FALSE(response.has_value()) << c.what;
        EXPECT_FALSE(response.error().empty()) << c.what;
    }
    // The fake recorded nothing, so neither the CR LF value nor the empty name produced a request
    // on its side.
    EXPECT_TRUE(fake.requests().empty());
    // The client stays usable after failures.
    EXPECT_TRUE(zelvo::test::run_on(io, client->post(chat_request(fake, false))).has_value());
}

TEST(HttpClient, ConnectionsAreReusedAcrossRequests)
{
    FakeOpenAi fake;
    asio::io_context io;
    auto client = make_client(io);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(zelvo::test::run_on(io, client->post(chat_request(fake, false))).has_value());
    // Three requests in a row over a single accepted connection show the connection is kept and
    // reused.
    EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST(HttpClient, StreamDeliversTheBodyAsItArrives)
{
    FakeOpenAi fake;
    // The fake's default stream_gap spaces these out, which is why each one arrives as a separate
    // chunk.
    fake.set_chat_stream_chunks({"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"});
    asio::io_context io;
    auto client = make_client(io);
    auto outcome = zelvo::test::run_on(io, [&]() -> asio::awaitable<std::pair<unsigned, std::vector<std::string>>> {
        auto stream = co_await client->post_streamed(chat_request(fake, true));
        if (!stream) co_return std::pair{0u, std::vector<std::string>{stream.error()}};
        std::vector<std::string> chunks;
        // The loop ends silently on an error, when the result is false. It breaks on the end of
        // body, when the optional is empty.
        while (auto chunk = co_await (*stream)->next_chunk()) {
            if (!*chunk) break;
            chunks.push_back(**chunk);
        }
        co_return std::pair{(*stream)->status(), chunks};
    }());
    EXPECT_EQ(outcome.first, 200u);
    // Three events sent a little apart arrive as three pieces.
    EXPECT_EQ(outcome.second, (std::vector<std::string>{"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}));
}

TEST(HttpClient, StreamStatusIsKnownBeforeTheBodyIsRead)
{
    FakeOpenAi fake;
    fake.set_chat_fault(FakeOpenAi::Fault::status_500);
    asio::io_context io;
    auto client = make_client(io);
    auto status = zelvo::test::run_on(io, [&]() -> asio::awaitable<unsigned> {
        auto stream = co_await client->post_streamed(chat_request(fake, true));
        // The stream is never read, so the 500 must come from the head alone, known once
        // post_streamed completes.
        co_return stream ? (*stream)->status() : 0u;
    }());
    EXPECT_EQ(status, 500u);
}

TEST(HttpClient, StreamToNowhereIsAnError)
{
    asio::io_context io;
    auto client = make_client(io);
    auto error = zelvo::test::run_on(io, [&]() -> asio::awaitable<std::string> {
        // A named request: g++ 12 destroys a braced temporary inside co_await twice.
        Request request{"http://127.0.0.1:" + std::to_string(unused_port()) + "/chat/completions", {}, "{}"};
        auto stream = co_await client->post_streamed(std::move(request));
        co_return stream ? std::string() : stream.error();
    }());
    EXPECT_FALSE(error.empty());
}

TEST(HttpClient, SlowReaderGetsALargeStreamWholeAndInOrder)
{
    // Far more than the client buffers (1 MiB), read slowly: curl must pause and resume without
    // loss.
    std::vector<std::string> chunks;
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        // Each chunk is 16 KiB of one letter, cycling a to z, followed by its index and a newline.
        // A lost, repeated or reordered chunk therefore changes the text. 256 of them come to
        // 4,195,218 bytes, about four times the buffer.
        std::string chunk(16 * 1024, static_cast<char>('a' + i % 26));
        chunk += std::to_string(i) + "\n";
        expected += chunk;
        chunks.push_back(std::move(chunk));
    }
    // A zero gap makes the fake write as fast as it can, so the client's buffer fills and curl has
    // to pause.
    FakeOpenAi fake(FakeOpenAi::Options{.stream_gap = 0ms});
    fake.set_chat_stream_chunks(chunks);
    asio::io_context io;
    auto client = make_client(io);
    auto body = zelvo::test::run_on(io, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await client->post_streamed(chat_request(fake, true));
        if (!stream) co_return stream.error();
        co_return co_await read_all(**stream, 1ms);
    }());
    // Sizes are compared first and the bodies with == inside EXPECT_TRUE, so a failure does not
    // print megabytes of text.
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
}

TEST(HttpClient, DroppingAStreamEndsItsTransfer)
{
    FakeOpenAi fake;
    // stream_hang sends the first events and then holds the answer open without ending it.
    fake.set_chat_fault(FakeOpenAi::Fault::stream_hang);
    asio::io_context io;
    auto client = make_client(io);
    auto first = zelvo::test::run_on(io, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await client->post_streamed(chat_request(fake, true));
        if (!stream) co_return stream.error();
        auto chunk = co_await (*stream)->next_chunk();
        // Only the first chunk is returned; leaving the coroutine destroys the stream while the
        // service is still silent.
        co_return chunk&&* chunk ? **chunk : std::string("<none>");
        // The stream is dropped here while the service still holds the answer open.
    }());
    EXPECT_NE(first.find("role"), std::string::npos);
    // run() returned: nothing of the transfer is left waiting. The connection is closed too.
    EXPECT_TRUE(fake.wait_for_open_connections(0));
}

TEST(HttpClient, CancelledPostLeavesNothingRunning)
{
    FakeOpenAi fake;
    fake.set_chat_fault(FakeOpenAi::Fault::hang);
    asio::io_context io;
    auto client = make_client(io);
    asio::cancellation_signal cancel;
    // Filled only by the completion handler, so staying empty would mean the cancelled post never
    // completed.
    std::optional<boost::system::result<Response, std::string>> outcome;
    asio::co_spawn(io, client->post(chat_request(fake, false)),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr, auto result) { outcome.emplace(std::move(result)); }));
    // Cancel once the service holds the request (checked without blocking the io_context).
    asio::steady_timer timer(io);
    // Polls every 10 ms on a timer rather than sleeping, because a blocking wait would stop io
    // from running the client that has to send the request.
    std::function<void()> cancel_when_sent = [&] {
        timer.expires_after(10ms);
        timer.async_wait([&](boost::system::error_code) {
            // Not sent yet: re-arm the timer and check again on the next tick.
            if (fake.requests().empty()) return cancel_when_sent();
            // Terminal cancellation is emitted into the slot bound to the spawned post, so it
            // reaches the transfer inside the client.
            cancel.emit(asio::cancellation_type::terminal);
        });
    };
    cancel_when_sent();
    io.run(); // returns only once nothing of the cancelled transfer is left
    // run() returned because io ran out of work. Asio needs restart() before io can run again for
    // the next run_on.
    io.restart();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), "request cancelled");
    EXPECT_TRUE(fake.wait_for_open_connections(0));
    // The client goes on serving after a cancelled request.
    fake.clear_overrides();
    EXPECT_TRUE(zelvo::test::run_on(io, client->post(chat_request(fake, false))).has_value());
}

TEST(HttpClient, ManyRequestsAtOnceOnSeveralThreads)
{
    FakeOpenAi fake(FakeOpenAi::Options{.stream_gap = 0ms});
    asio::io_context io;
    auto client = make_client(io);
    // Atomic because the increments come from coroutines running on any of the four threads.
    std::atomic<int> ok{0};
    std::atomic<int> streamed_ok{0};
    constexpr int requests = 40;
    for (int i = 0; i < requests; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                // Even indices send whole requests and odd ones streamed requests, 20 of each.
                // Whole and streamed transfers therefore share the client concurrently.
                if (i % 2 == 0) {
                    auto response = co_await client->post(chat_request(fake, false));
                    if (response && response->status == 200) ++ok;
                } else {
                    auto stream = co_await client->post_streamed(chat_request(fake, true));
                    if (!stream) co_return;
                    auto body = co_await read_all(**stream);
                    if (body.find("[DONE]") != std::string::npos) ++streamed_ok;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    // Four threads run the same io_context, so the client's handlers can run in parallel. Each
    // run() returns once all 40 coroutines have finished.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { io.run(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, requests / 2);
    EXPECT_EQ(streamed_ok, requests / 2);
    // The fake saw exactly 40 requests, so no request was lost or sent twice.
    EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(requests));
}

TEST(HttpClient, ClientDroppedWhileStreamIsReadKeepsTheStreamWorking)
{
    FakeOpenAi fake;
    asio::io_context io;
    auto body = zelvo::test::run_on(io, [&]() -> asio::awaitable<std::string> {
        std::unique_ptr<zelvo::http_client::Stream> stream;
        {
            auto client = make_client(io);
            auto made = co_await client->post_streamed(chat_request(fake, true));
            if (!made) co_return made.error();
            // The stream is moved out and the client's shared_ptr dies at the closing brace,
            // before any chunk is read.
            stream = std::move(*made);
        }
        co_return co_await read_all(*stream);
    }());
    EXPECT_NE(body.find("[DONE]"), std::string::npos) << body;
}

namespace {

// A listener whose accept queue is full: the kernel drops every further SYN, so a connection to
// it is never made (and never refused either).
class FullListener {
public:
    FullListener()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, so sin_port is 0 and bind lets the kernel choose the port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // getsockname reuses the same address and length to read back the port the kernel chose.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        // Backlog 0 still queues one connection; two fillers leave no room whatever the kernel's
        // rounding.
        for (int& filler : fillers_) {
            // Non-blocking, so connect returns at once; its result is ignored because a filler may
            // itself be one of the connections left unfinished.
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
        }
        // Gives the kernel time to complete the fillers' handshakes, so the queue is full before
        // the client tries to connect.
        std::this_thread::sleep_for(100ms);
    }
    ~FullListener()
    {
        for (int filler : fillers_)
            ::close(filler);
        ::close(listener_);
    }
    unsigned short port() const { return port_; }

private:
    int listener_ = -1;
    int fillers_[2] = {-1, -1};
    unsigned short port_ = 0;
};

// Builds options with only the two bounds changed; every other option keeps its default.
ClientOptions short_bounds(std::chrono::milliseconds connect, std::chrono::milliseconds stall)
{
    ClientOptions options;
    options.connect_timeout = connect;
    options.stall_timeout = stall;
    return options;
}

// The error of a whole or streamed call, "" when it succeeded; a stream is read to its end.
asio::awaitable<std::string> call_error(Client& client, Request request, bool streamed)
{
    if (!streamed) {
        auto response = co_await client.post(std::move(request));
        if (!response) co_return response.error();
        // A whole answer can arrive with its head but fail while the body is read; that failure is
        // reported in body_error, not as an error result.
        co_return response->body_error.value_or("");
    }
    auto stream = co_await client.post_streamed(std::move(request));
    if (!stream) co_return stream.error();
    const std::string body = co_await read_all(**stream);
    const auto error = body.find("<error:");
    // Cuts the error text out of read_all's marker. For a body "ab<error:X>" of size 11, error is
    // 2, so substr(9, 11 - 2 - 8 = 1) returns "X".
    co_return error == std::string::npos ? std::string() : body.substr(error + 7, body.size() - error - 8);
}

} // namespace

TEST(HttpClient, ServiceThatStallsEndsTheCallAfterTheStallBound)
{
    struct Case {
        const char* what;
        FakeOpenAi::Fault fault;
        bool streamed;
    };
    // The third case differs from the second in that bytes do arrive before the silence, so the
    // bound must count from the last byte, not from the start.
    const Case cases[] = {
        {"whole answer, nothing after the request", FakeOpenAi::Fault::hang, false},
        {"stream, nothing after the request", FakeOpenAi::Fault::hang, true},
        {"stream, silent after its first events", FakeOpenAi::Fault::stream_hang, true},
    };
    constexpr auto bound = 300ms;
    for (const auto& c : cases) {
        FakeOpenAi fake;
        fake.set_chat_fault(c.fault);
        asio::io_context io;
        // The connect bound of 5 s is far above the stall bound, so only the stall bound can end
        // these calls, and the 5 s upper check tells them apart.
        auto client = make_client(io, short_bounds(5s, bound));
        const auto started = std::chrono::steady_clock::now();
        // run() returning at all shows that nothing of the ended transfer is left waiting.
        const std::string error =
            zelvo::test::run_on(io, call_error(*client, chat_request(fake, c.streamed), c.streamed));
        const auto took = std::chrono::steady_clock::now() - started;
        // The text after curl's "Timeout was reached" names the configured stall bound in
        // milliseconds, here 300.
        EXPECT_EQ(error, "Timeout was reached: Nothing received for 300 milliseconds") << c.what;
        EXPECT_GE(took, bound) << c.what;
        EXPECT_LT(took, 5s) << c.what;
        // The service sees the connection closed: no socket is kept for a call that ended.
        EXPECT_TRUE(fake.wait_for_open_connections(0)) << c.what;
    }
}

TEST(HttpClient, StreamThatKeepsFlowingOutlivesTheStallBound)
{
    // Eight events 120 ms apart take about a second, more than three bounds: each byte moves the
    // clock, so the stream is read whole.
    FakeOpenAi fake(FakeOpenAi::Options{.stream_gap = 120ms});
    std::vector<std::string> chunks;
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        chunks.push_back("data: " + std::to_string(i) + "\n\n");
        expected += chunks.back();
    }
    fake.set_chat_stream_chunks(chunks);
    asio::io_context io;
    auto client = make_client(io, short_bounds(5s, 300ms));
    auto body = zelvo::test::run_on(io, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await client->post_streamed(chat_request(fake, true));
        if (!stream) co_return stream.error();
        co_return co_await read_all(**stream);
    }());
    EXPECT_EQ(body, expected);
}

TEST(HttpClient, StreamPausedForItsReaderIsNotTakenForAStall)
{
    // Four megabytes sent at once fill what the client buffers, so curl is paused while the
    // reader waits three bounds before it reads on; the waiting is the reader's, not the service's.
    std::vector<std::string> chunks;
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        // Exactly 256 × 16 KiB = 4 MiB with no index suffix, so the reader's 900 ms wait starts
        // while curl is paused on a full buffer.
        chunks.push_back(std::string(16 * 1024, static_cast<char>('a' + i % 26)));
        expected += chunks.back();
    }
    FakeOpenAi fake(FakeOpenAi::Options{.stream_gap = 0ms});
    fake.set_chat_stream_chunks(chunks);
    asio::io_context io;
    auto client = make_client(io, short_bounds(5s, 300ms));
    auto body = zelvo::test::run_on(io, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await client->post_streamed(chat_request(fake, true));
        if (!stream) co_return stream.error();
        auto first = co_await (*stream)->next_chunk();
        if (!first || !*first) co_return std::string("<no first chunk>");
        // 900 ms is three stall bounds of 300 ms, long enough that counting reader time as a stall
        // would end the transfer.
        asio::steady_timer timer(co_await asio::this_coro::executor, 900ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return **first + co_await read_all(**stream);
    }());
    EXPECT_EQ(body.size(), expected.size());
    // On failure only the last 200 bytes are printed; for a full 4,194,304-byte body that starts
    // at offset 4,194,104.
    EXPECT_TRUE(body == expected) << body.substr(body.size() > 200 ? body.size() - 200 : 0);
}

TEST(HttpClient, ConnectionThatIsNeverMadeEndsAfterTheConnectBound)
{
    for (bool streamed : {false, true}) {
        // A fresh listener and io_context for each mode, so the first run's fillers and timers
        // cannot affect the second.
        FullListener listener;
        asio::io_context io;
        // The connect bound is 300 ms against a 10 s stall bound, so only the connect bound can
        // end the call within the 5 s checked below.
        auto client = make_client(io, short_bounds(300ms, 10s));
        const auto started = std::chrono::steady_clock::now();
        // The path is spelled out with /v1 because there is no fake here whose base_url could
        // supply it.
        Request request{"http://127.0.0.1:" + std::to_string(listener.port()) + "/v1/chat/completions", {}, "{}"};
        const std::string error = zelvo::test::run_on(io, call_error(*client, std::move(request), streamed));
        const auto took = std::chrono::steady_clock::now() - started;
        // curl's own text, as the routes then show it; which of its two connect-timeout details
        // comes depends on whether the bound ends the attempt or the wait for the next one.
        EXPECT_TRUE(error.starts_with("Timeout was reached: ")) << error;
        EXPECT_TRUE(error.find("Failed to connect to 127.0.0.1 port ") != std::string::npos ||
                    error.find("Connection timeout after ") != std::string::npos)
            << error;
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 5s);
    }
}
