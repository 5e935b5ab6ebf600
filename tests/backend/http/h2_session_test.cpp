// The HTTP/2 framing on its own: an in-process listener that hands every connection to the
// HTTP/2 session with a test handler, driven by Debian's curl (prior knowledge) for what real
// clients do and by raw frames for what hostile ones do.
#include "http/h2_session.hpp"

#include "backend/http/h2_client.hpp"
#include "backend/http/h2_raw.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace h2 = zelvo::test::h2;
using tcp = asio::ip::tcp;
using namespace zelvo::http;
// as_tuple hands each operation's error back as the first tuple element instead of throwing, so
// accept, read and timer waits below check `ec` themselves.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Meets when `needed` requests are inside the handler at the same time; each waits (blocking its
// thread, as a database step would) at most ten seconds.
class Barrier {
public:
    // needed is how many callers must be inside at once before any is let go; TestState asks for
    // four.
    explicit Barrier(int needed) : needed_(needed) {}
    // Returns true once the count was met within ten seconds and false on a timeout; the test
    // handler turns false into a 504.
    bool arrive_and_wait()
    {
        std::unique_lock lock(mutex_);
        // The caller that completes the count wakes the others; it then passes the predicate at
        // once itself. The count is never reset, so a later caller also returns true straight
        // away.
        if (++arrived_ >= needed_) cv_.notify_all();
        // With a predicate, wait_for ignores spurious wakeups and returns the predicate's last
        // value, so a timeout with too few arrivals gives false.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= needed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int needed_;
    int arrived_ = 0;
};

// Sets a Connection field and a mixed-case name on purpose:
// AnswersWithLowerCaseNamesAndWithoutConnectionFields expects the HTTP/2 answer to lower-case the
// names and drop Connection.
Response text(unsigned status, std::string body)
{
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}, {"Connection", "keep-alive"}, {"X-Mixed-Case", "kept"}};
    r.body = std::move(body);
    return r;
}

// Counts the body in 8 KiB reads. A failed read (an empty result) and a zero count both end the
// loop, so a failure also yields the bytes counted so far.
asio::awaitable<std::size_t> read_all(Request& request)
{
    std::vector<char> buffer(8192);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await request.body->read_some(buffer);
        if (!n || *n == 0) co_return total;
        total += *n;
    }
}

// Shared by the fixture and the handler through a shared_ptr, so coroutines on listener threads
// and the test body reach the same barrier and promise.
struct TestState {
    Barrier barrier{4};
    // Set by StreamedPiecesLeaveAsTheyAreWritten once it has read the first streamed line; the
    // producer polls the shared future.
    std::promise<void> release_stream;
    std::shared_future<void> stream_released = release_stream.get_future().share();
};

// One route per behaviour under test, chosen by path alone; any other path gets 404.
Handler test_handler(std::shared_ptr<TestState> state)
{
    return [state](Request& request) -> asio::awaitable<Response> {
        const auto path = request.path();
        if (path == "/hello") co_return text(200, "hello");
        if (path == "/echo") {
            std::string seen = request.method + " " + request.target +
                               " host=" + std::string(request.headers.first("host").value_or("-")) +
                               " x-test=" + std::string(request.headers.first("X-Test").value_or("-"));
            co_return text(200, seen);
        }
        // Sends back the number of body bytes read, so the large-body test can tell nothing was
        // lost to flow control.
        if (path == "/count") co_return text(200, std::to_string(co_await read_all(request)));
        // Answers without touching the body; its unread bytes are what
        // UnreadBodiesGoBackToTheConnectionWindow counts on.
        if (path == "/ignore") co_return text(200, "ignored");
        // Blocks a listener thread inside the handler, as a database step would, until four
        // requests have arrived or ten seconds pass.
        if (path == "/barrier") co_return text(state->barrier.arrive_and_wait() ? 200 : 504, "met");
        // An exception leaving the handler; HandlerFailuresAndEmptyStatuses expects the stream to
        // be answered with 500.
        if (path == "/throw") throw std::runtime_error("handler fault");
        // A 204 with nothing else set; the test expects no content-length field in the answer.
        if (path == "/empty") co_return Response{204, {}, {}, {}};
        if (path == "/slow") {
            // Three seconds keep the stream open: long enough for the flood test's bystander to
            // span all three floods, and longer than the two-second read in the stream limit test.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(3));
            co_await t.async_wait(use_tuple);
            co_return text(200, "late");
        }
        // No status is set here; the tests check only the streamed body.
        if (path == "/stream") {
            Response r;
            r.headers = {{"Content-Type", "text/event-stream"}};
            r.stream = [state](ResponseStream& out) -> asio::awaitable<void> {
                // A false write ends the producer without writing the rest.
                if (!co_await out.write("first\n")) co_return;
                // The rest waits until the test has seen the first piece arrive on its own.
                while (state->stream_released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
                    co_await t.async_wait(use_tuple);
                }
                co_await out.write("second\n");
                // A large last piece after two small ones; the test expects all of it, byte for
                // byte.
                co_await out.write(std::string(100000, 'x') + "\n");
            };
            co_return r;
        }
        if (path == "/stream-fails") {
            Response r;
            // Writes one piece and then throws; StreamCutShortByItsProducerIsReset expects curl to
            // fail on the stream instead of seeing a complete body.
            r.stream = [](ResponseStream& out) -> asio::awaitable<void> {
                co_await out.write("partial\n");
                throw std::runtime_error("producer fault");
            };
            co_return r;
        }
        co_return text(404, "none");
    };
}

// The listener as the server has it: a strand per connection, the preface check, then HTTP/2.
class H2Listener {
public:
    // The handler is held as a shared_ptr to const, so every connection gets the same instance
    // without copying it.
    explicit H2Listener(Handler handler) : handler_(std::make_shared<const Handler>(std::move(handler)))
    {
        acceptor_.open(tcp::v4());
        // Port 0 lets the system choose a free port, read back just below for url() and the raw
        // clients.
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The accept loop is spawned before any thread runs io_, so it starts as soon as the first
        // thread does.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        // Six threads match the concurrency hint on io_; the barrier handlers each block one, so
        // the four of StreamsOfOneConnectionRunConcurrently still leave threads for other work.
        for (int i = 0; i < 6; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~H2Listener()
    {
        // stop() makes run() return on every thread; the threads are joined before io_ and the
        // acceptor are destroyed.
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    // Each accepted socket gets a strand of its own; an accept error ends the loop.
    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(
                asio::make_strand(asio::any_io_executor(io_.get_executor())), use_tuple);
            if (ec) co_return;
            // The socket's executor is its strand, so serve and everything it spawns for this
            // connection run serialised on it.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    // Reads in 64-byte steps until match_h2_preface decides. HTTP/1 connections are simply
    // dropped; for HTTP/2 the bytes already read go on as `first`, so none of the client's frames
    // are lost.
    asio::awaitable<void> serve(tcp::socket socket)
    {
        std::string first;
        for (;;) {
            // Checked again over the whole prefix after every read; need_more falls through to
            // read further.
            const auto match = match_h2_preface(first);
            if (match == PrefaceMatch::http1) co_return;
            if (match == PrefaceMatch::http2)
                co_return co_await serve_h2_connection(std::move(socket), first, handler_);
            char buffer[64];
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
            if (ec) co_return;
            first.append(buffer, n);
        }
    }

    asio::io_context io_{6};
    tcp::acceptor acceptor_{io_};
    // Handed to each connection; shared, so it lives as long as any connection that still uses it.
    std::shared_ptr<const Handler> handler_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// status stays -1 when popen fails; otherwise it holds pclose's wait status, which is 0 only for a
// clean exit.
struct Curl {
    int status = -1;
    std::string out;
};

// Runs the command through the shell with stderr discarded and collects all of its stdout.
Curl run(const std::string& command)
{
    Curl result;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    result.status = ::pclose(pipe);
    return result;
}

// One request per run: curl 7.88.1 cannot reuse a prior-knowledge connection (see h2_client.hpp).
const std::string curl_h2 = "curl -s --http2-prior-knowledge --max-time 20 ";

// An empty SETTINGS frame on stream 0: the first frame a client owes after the preface and,
// repeated, the flood of SETTINGS the server must acknowledge.
std::string settings_frame()
{
    return h2::frame(h2::settings, 0, 0, "");
}

// state is declared before listener, so it exists when listener's handler captures it, and it is
// destroyed after the listener has joined its threads.
class H2Session : public ::testing::Test {
protected:
    std::shared_ptr<TestState> state = std::make_shared<TestState>();
    H2Listener listener{test_handler(state)};
};

TEST(H2Preface, DecidesFromTheFirstBytes)
{
    struct Case {
        std::string_view bytes;
        PrefaceMatch expected;
    } cases[] = {
        {"", PrefaceMatch::need_more},
        {"PRI * HTTP/2", PrefaceMatch::need_more},
        {h2_client_preface, PrefaceMatch::http2},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00", PrefaceMatch::http2},
        {"GET / HTTP/1.1\r\n", PrefaceMatch::http1},
        {"P", PrefaceMatch::need_more},
        {"POST /api/login HTTP/1.1\r\n", PrefaceMatch::http1},
        {"PRX", PrefaceMatch::http1},
        {"PRI * HTTP/1.1\r\n", PrefaceMatch::http2}, // a broken HTTP/2 preface, refused as such
    };
    // On a failure the offending bytes are printed with the case.
    for (const auto& c : cases)
        EXPECT_EQ(match_h2_preface(c.bytes), c.expected) << c.bytes;
}

TEST_F(H2Session, AnswersWithLowerCaseNamesAndWithoutConnectionFields)
{
    auto r = run(curl_h2 + "-i " + listener.url("/hello"));
    // HTTP/2 has no reason phrase, so curl's status line ends right after "200 ".
    EXPECT_EQ(r.out.substr(0, 12), "HTTP/2 200 \r");
    EXPECT_NE(r.out.find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\nx-mixed-case: kept\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\ncontent-length: 5\r\n"), std::string::npos) << r.out;
    // Names arrive lower-cased, so one lower-case search catches the Connection field that text()
    // set.
    EXPECT_EQ(r.out.find("connection"), std::string::npos) << r.out;
    // The last 9 bytes are the blank line ending the headers (4) followed by the 5-byte body.
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "\r\n\r\nhello");
}

TEST_F(H2Session, RequestCarriesMethodTargetHostAndFields)
{
    // The URL is quoted for the shell because of `&`; the target must reach the handler with its
    // query and percent-escapes unchanged.
    auto r = run(curl_h2 + "-X PUT -H 'X-Test: yes' '" + listener.url("/echo?a=1&b=%20") + "'");
    EXPECT_EQ(r.out, "PUT /echo?a=1&b=%20 host=127.0.0.1:" + std::to_string(listener.port()) + " x-test=yes");
}

TEST_F(H2Session, HeadTellsTheLengthWithoutTheBody)
{
    // -I sends HEAD: the length of the GET body is reported while the body itself is left out.
    auto r = run(curl_h2 + "-I " + listener.url("/hello"));
    EXPECT_NE(r.out.find("content-length: 5\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hello"), std::string::npos) << r.out;
}

TEST_F(H2Session, HandlerFailuresAndEmptyStatuses)
{
    // -w prints only the status code, with the body sent to /dev/null.
    EXPECT_EQ(run(curl_h2 + "-o /dev/null -w '%{http_code}' " + listener.url("/throw")).out, "500");
    auto r = run(curl_h2 + "-i " + listener.url("/empty"));
    EXPECT_EQ(r.out.substr(0, 11), "HTTP/2 204 ");
    EXPECT_EQ(r.out.find("content-length"), std::string::npos) << r.out;
}

TEST_F(H2Session, StreamsOfOneConnectionRunConcurrently)
{
    // Four handlers that each block their thread until all four are inside: they can only all
    // answer 200 when the four streams of the one connection run at the same time. A fifth
    // stream is answered while they wait.
    zelvo::test::H2Client client(listener.port());
    std::vector<std::int32_t> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(client.submit("GET", "/barrier"));
    // Submitted while three barrier handlers are blocked, and waited for before the fourth is
    // sent, so it can only be answered while they wait.
    const auto quick = client.submit("GET", "/hello");
    ASSERT_TRUE(client.run_until([&] { return client.result(quick).closed; }));
    EXPECT_EQ(client.result(quick).body, "hello");
    waiting.push_back(client.submit("GET", "/barrier"));
    ASSERT_TRUE(client.run_until_done());
    for (auto id : waiting)
        EXPECT_EQ(client.result(id).status, 200);
}

TEST_F(H2Session, LargeBodiesPassThroughFlowControl)
{
    // Larger than the connection's and the stream's windows together.
    zelvo::test::H2Client client(listener.port());
    // 9 MiB and 7 bytes; the odd 7 leave a short last piece whatever size the frames and reads
    // use.
    const auto big = client.submit("POST", "/count", {}, std::string(9 * 1024 * 1024 + 7, 'b'));
    ASSERT_TRUE(client.run_until_done());
    EXPECT_EQ(client.result(big).body, std::to_string(9 * 1024 * 1024 + 7));
}

TEST_F(H2Session, UnreadBodiesGoBackToTheConnectionWindow)
{
    // Each handler answers without reading its 3 MiB body; together they are more than the
    // connection's window, so a request after them is only answered when the unread bytes were
    // given back. They are not reset: curl would report an error for the answer it got.
    zelvo::test::H2Client client(listener.port());
    std::vector<std::int32_t> ignored;
    // Each ignored request is finished before the next is sent: 3 × 3 MiB go through the
    // connection in turn, never at once.
    for (int i = 0; i < 3; ++i) {
        ignored.push_back(client.submit("POST", "/ignore", {}, std::string(3 * 1024 * 1024, 'i')));
        ASSERT_TRUE(client.run_until_done());
    }
    const auto after = client.submit("POST", "/count", {}, std::string(100000, 'c'));
    ASSERT_TRUE(client.run_until_done());
    for (auto id : ignored) {
        EXPECT_EQ(client.result(id).body, "ignored");
        // 0 means the stream was answered without being reset.
        EXPECT_EQ(client.result(id).reset_code, 0u);
    }
    EXPECT_EQ(client.result(after).body, "100000");
}

TEST_F(H2Session, StreamedPiecesLeaveAsTheyAreWritten)
{
    // -N turns off curl's output buffering, so the first line reaches fgets as soon as its frame
    // arrives.
    FILE* pipe = ::popen((curl_h2 + "-N " + listener.url("/stream") + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    // The producer holds the rest back until this line has arrived.
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_STREQ(line, "first\n");
    // Released only after the line was read, which shows the first piece left before the rest was
    // written.
    state->release_stream.set_value();
    std::string rest;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        rest.append(buffer, n);
    // 0 from pclose means curl saw the whole stream end without error.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(rest, "second\n" + std::string(100000, 'x') + "\n");
}

TEST_F(H2Session, StreamCutShortByItsProducerIsReset)
{
    auto r = run(curl_h2 + listener.url("/stream-fails"));
    EXPECT_NE(r.status, 0); // curl reports the reset stream instead of a complete body
    // A new connection afterwards is still answered.
    EXPECT_EQ(run(curl_h2 + listener.url("/hello")).out, "hello");
}

TEST_F(H2Session, BadPrefaceGetsProtocolError)
{
    // The preface with other bytes where the valid one has "SM", followed by a proper SETTINGS
    // frame.
    auto got = h2::exchange(listener.port(), "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + settings_frame());
    EXPECT_TRUE(got.closed);
    const auto* goaway = h2::find(got.frames, h2::goaway);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(h2::goaway_error(*goaway), 1u); // PROTOCOL_ERROR
}

TEST_F(H2Session, MalformedConnectionsAreClosedWithTheProtocolsError)
{
    // A valid preface and SETTINGS, to which each case adds one bad frame.
    const std::string open = std::string(h2_client_preface) + settings_frame();
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t error;
    } cases[] = {
        {"no SETTINGS after the preface", std::string(h2_client_preface) + h2::frame(h2::ping, 0, 0, "12345678"), 1},
        {"DATA on stream 0", open + h2::frame(h2::data, 0, 0, "x"), 1},
        {"even stream id from a client",
         open + h2::frame(h2::headers, h2::end_headers | h2::end_stream, 2, h2::request_block("GET", "/hello")), 1},
        {"PING of the wrong size", open + h2::frame(h2::ping, 0, 0, "123"), 6}, // FRAME_SIZE_ERROR
        {"window overflow", open + h2::frame(h2::window_update, 0, 0, std::string("\x7f\xff\xff\xff", 4)), 3},
        {"undecodable header block", open + h2::frame(h2::headers, h2::end_headers, 1, "\xff\xff\xff\xff"), 9},
    };
    // Each case runs on its own connection. The codes are PROTOCOL_ERROR (1), FLOW_CONTROL_ERROR
    // (3), FRAME_SIZE_ERROR (6) and COMPRESSION_ERROR (9); in the window case 65535 + 2^31 − 1
    // passes the window's maximum of 2^31 − 1.
    for (const auto& c : cases) {
        auto got = h2::exchange(listener.port(), c.bytes);
        EXPECT_TRUE(got.closed) << c.what;
        const auto* goaway = h2::find(got.frames, h2::goaway);
        // An ASSERT inside the loop ends the whole test at the first case without a GOAWAY.
        ASSERT_NE(goaway, nullptr) << c.what;
        EXPECT_EQ(h2::goaway_error(*goaway), c.error) << c.what;
    }
}

TEST_F(H2Session, FloodsEndTheirConnectionOnly)
{
    // One SETTINGS frame with 40 entries of id 0x4 (SETTINGS_INITIAL_WINDOW_SIZE), each of which
    // the server must apply.
    std::string settings_flood = std::string(h2_client_preface) + settings_frame();
    std::string many_entries;
    for (int i = 0; i < 40; ++i)
        many_entries += h2::settings_entry(0x4, 65535);
    settings_flood += h2::frame(h2::settings, 0, 0, many_entries);

    std::string ping_flood = std::string(h2_client_preface) + settings_frame();
    for (int i = 0; i < 2000; ++i)
        ping_flood += h2::frame(h2::ping, 0, 0, "12345678");

    // 2000 SETTINGS frames without the ack flag, each demanding an acknowledgement from the
    // server.
    std::string settings_ack_flood = std::string(h2_client_preface) + settings_frame();
    for (int i = 0; i < 2000; ++i)
        settings_ack_flood += settings_frame();

    // A slow request holds a stream on another connection all along; it must not be disturbed.
    FILE* bystander =
        ::popen((curl_h2 + "-o /dev/null -w '%{http_code}' " + listener.url("/slow") + " 2>/dev/null").c_str(), "r");
    // Each flood runs on its own connection, which must end with GOAWAY code 11.
    for (const auto* bytes : {&settings_flood, &ping_flood, &settings_ack_flood}) {
        auto got = h2::exchange(listener.port(), *bytes);
        EXPECT_TRUE(got.closed);
        const auto* goaway = h2::find(got.frames, h2::goaway);
        ASSERT_NE(goaway, nullptr);
        EXPECT_EQ(h2::goaway_error(*goaway), 11u); // ENHANCE_YOUR_CALM
    }
    // A fresh connection is still served after the floods.
    EXPECT_EQ(run(curl_h2 + listener.url("/hello")).out, "hello");
    std::string code(3, '\0');
    // Blocks until curl prints the bystander's code, about three seconds after it started.
    EXPECT_EQ(std::fread(code.data(), 1, 3, bystander), 3u);
    ::pclose(bystander);
    EXPECT_EQ(code, "200");
}

TEST_F(H2Session, StreamsBeyondTheLimitAreRefused)
{
    // 150 requests sent at once, before the client has seen the server's SETTINGS: the ones
    // past the advertised 100 concurrent streams are refused, the connection goes on.
    std::string bytes = std::string(h2_client_preface) + settings_frame();
    // Odd ids 1 to 299 give 150 client streams; with 100 allowed at once, 50 must be refused.
    for (std::uint32_t id = 1; id <= 299; id += 2)
        bytes += h2::frame(h2::headers, h2::end_headers | h2::end_stream, id, h2::request_block("GET", "/slow"));
    // The client's own GOAWAY after its requests; the server must not answer it with one of its
    // own within the read below.
    bytes += h2::frame(h2::goaway, 0, 0, std::string(8, '\0'));
    h2::RawConnection c(listener.port());
    c.send(bytes);
    // Two seconds end the read before any /slow answer is due, so only the refusals arrive in it.
    auto got = c.read_until_closed(std::chrono::seconds(2));
    int refused = 0;
    for (const auto& f : got.frames)
        refused += f.type == h2::rst_stream && h2::rst_error(f) == 7; // REFUSED_STREAM
    EXPECT_EQ(refused, 50);
    EXPECT_EQ(h2::find(got.frames, h2::goaway), nullptr);
}

// Names "x-big-0" to "x-big-399" take 10×7 + 90×8 + 300×9 = 3490 bytes and values 400×130 = 52000,
// so 55490 in all; adding 32 per field gives 68290, past 65536.
TEST_F(H2Session, OversizedHeaderBlockGets431)
{
    std::string command = curl_h2 + "-o /dev/null -w '%{http_code}'";
    // Under curl's own 64 KiB limit for a header block, over ours once each field's overhead counts.
    for (int i = 0; i < 400; ++i)
        command += " -H 'x-big-" + std::to_string(i) + ": " + std::string(130, 'v') + "'";
    EXPECT_EQ(run(command + " " + listener.url("/hello")).out, "431");
}

} // namespace
