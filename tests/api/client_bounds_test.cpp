// The server's client bounds, with bounds short enough to watch: an in-process server on a free
// port with a small handler, driven by clients that stall at each step (the head, an idle
// kept-alive connection, a request body, an answer left unread, HTTP/2 windows never opened),
// and by clients that are slow but keep moving (a trickled upload, a slow event stream), which
// must not be cut.
#include "http/h2_session.hpp"
#include "http/server.hpp"

#include "backend/http/h2_client.hpp"
#include "backend/http/h2_raw.hpp"
#include "support/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {
namespace {

namespace asio = boost::asio;
namespace h2 = zelvo::test::h2;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

asio::awaitable<void> pause(milliseconds how_long)
{
    asio::steady_timer t(co_await asio::this_coro::executor, how_long);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

http::Response text(std::string body)
{
    http::Response r;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = std::move(body);
    return r;
}

constexpr milliseconds stream_gap{900}; // longer than every bound below
constexpr int stream_pieces = 3;

// What the handlers of /blob and /hello were asked to do: how often each ran, and how many /blob
// handlers were at work at the same time at most.
struct Seen {
    std::atomic<int> blobs{0}, hellos{0}, blobs_inside{0}, most_blobs_inside{0};
};
Seen seen;

asio::awaitable<http::Response> make_blob()
{
    ++seen.blobs;
    const int inside = ++seen.blobs_inside;
    int most = seen.most_blobs_inside;
    while (inside > most && !seen.most_blobs_inside.compare_exchange_weak(most, inside)) {
        // `most` now holds the figure another handler wrote: try again against it
    }
    co_await pause(milliseconds(20)); // long enough for two handlers to overlap if they may
    --seen.blobs_inside;
    co_return text(std::string(100 * 1024, 'x'));
}

http::Handler test_handler()
{
    return [](http::Request& request) -> asio::awaitable<http::Response> {
        const auto path = request.path();
        if (path == "/hello") {
            ++seen.hellos;
            co_return text("hello");
        }
        if (path == "/big") co_return text(std::string(64 * 1024 * 1024, 'b'));
        if (path == "/blob") co_return co_await make_blob();
        if (path == "/count") {
            std::vector<char> buffer(4096);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await request.body->read_some(buffer);
                if (!n) co_return http::Response{400, {}, "broken", {}};
                if (*n == 0) break;
                total += *n;
            }
            co_return text(std::to_string(total));
        }
        if (path == "/events") {
            http::Response r;
            r.headers = {{"Content-Type", "text/event-stream"}};
            r.stream = [](http::ResponseStream& out) -> asio::awaitable<void> {
                for (int i = 0; i < stream_pieces; ++i) {
                    co_await pause(stream_gap);
                    if (!co_await out.write("data: piece " + std::to_string(i) + "\n\n")) co_return;
                }
            };
            co_return r;
        }
        co_return http::Response{404, {}, {}, {}};
    };
}

class TestServer {
public:
    explicit TestServer(http::ClientBounds bounds)
    {
        auto bound = http::Server::bind(io_.get_executor(), {}, "127.0.0.1", 0, test_handler(), bounds);
        if (!bound) throw std::runtime_error("bind: " + bound.error().message());
        server_.emplace(std::move(*bound));
        port_ = server_->port();
        asio::co_spawn(io_, server_->serve(), asio::detached);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~TestServer()
    {
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_{2};
    std::optional<http::Server> server_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

http::ClientBounds short_bounds()
{
    http::ClientBounds b;
    b.head = milliseconds(600);
    b.idle = milliseconds(800);
    b.body = milliseconds(500);
    b.send = milliseconds(500);
    return b;
}

// How long until the server closes a connection it has given up on (nullopt: not within 5 s).
std::optional<milliseconds> time_until_closed(HttpConnection& c, Clock::time_point since)
{
    if (!c.peer_closed(std::chrono::seconds(5))) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since);
}

std::string head_of(const std::string& target, const std::string& fields = "")
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

class ClientBounds : public ::testing::Test {
protected:
    http::ClientBounds bounds = short_bounds();
    TestServer server{bounds};
};

TEST_F(ClientBounds, StalledClientsAreClosedAfterTheirBound)
{
    struct Case {
        const char* what;
        milliseconds bound;
        // Starts the stall; returns when the bound starts counting.
        std::function<Clock::time_point(HttpConnection&)> stall;
    } cases[] = {
        {"nothing sent after connecting", bounds.head, [](HttpConnection&) { return Clock::now(); }},
        {"a head trickled in a line every 100 ms", bounds.head,
         [](HttpConnection& c) {
             const auto start = Clock::now();
             c.send_raw("GET /hello HTTP/1.1\r\n");
             // Bytes keep coming, but the head never ends: the bound is on the whole head.
             for (int i = 0; i < 10 && !c.peer_closed(milliseconds(100)); ++i) {
                 try {
                     c.send_raw("X-Slow: " + std::to_string(i) + "\r\n");
                 } catch (const std::exception&) {
                     break;
                 }
             }
             return start;
         }},
        {"an idle kept-alive connection", bounds.idle,
         [](HttpConnection& c) {
             EXPECT_EQ(c.request("GET", "/hello").body, "hello");
             return Clock::now();
         }},
        {"a body that stops arriving", bounds.body,
         [](HttpConnection& c) {
             c.send_raw(head_of("/count", "Content-Length: 1000\r\n") + "only ten b");
             return Clock::now();
         }},
    };
    for (const auto& c : cases) {
        HttpConnection connection(server.port());
        const auto since = c.stall(connection);
        const auto closed_after = time_until_closed(connection, since);
        ASSERT_TRUE(closed_after) << c.what;
        EXPECT_GE(closed_after->count(), c.bound.count() * 9 / 10) << c.what;
        EXPECT_LE(closed_after->count(), c.bound.count() + 1500) << c.what;
        EXPECT_EQ(connection.unread(), "") << c.what; // given up on without an answer
    }
}

TEST_F(ClientBounds, AnAnswerTheClientDoesNotReadIsAbandoned)
{
    HttpConnection connection(server.port());
    connection.send_raw("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Far more than the socket buffers hold is waiting to be written; nothing is read for longer
    // than the send bound.
    std::this_thread::sleep_for(bounds.send * 3);
    ASSERT_TRUE(connection.peer_closed(std::chrono::seconds(5)));
    EXPECT_LT(connection.unread().size(), std::size_t{64 * 1024 * 1024});
}

TEST_F(ClientBounds, AnUploadThatKeepsArrivingIsNotCut)
{
    // 20 pieces 150 ms apart: three times every bound in all, never a bound without a byte.
    HttpConnection connection(server.port());
    constexpr int pieces = 20;
    connection.send_raw(head_of("/count", "Content-Length: " + std::to_string(pieces * 100) + "\r\n"));
    for (int i = 0; i < pieces; ++i) {
        std::this_thread::sleep_for(milliseconds(150));
        connection.send_raw(std::string(100, 'u'));
    }
    const auto r = connection.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(pieces * 100));
}

TEST_F(ClientBounds, AStreamedAnswerWithLongPausesIsNotCut)
{
    // Each pause between events is longer than every bound: waiting for the source is no stall.
    HttpConnection connection(server.port());
    const auto r = connection.request("GET", "/events");
    EXPECT_EQ(r.status, 200);
    std::string expected;
    for (int i = 0; i < stream_pieces; ++i)
        expected += "data: piece " + std::to_string(i) + "\n\n";
    EXPECT_EQ(r.body, expected);
    // The connection lives on for the next request.
    EXPECT_EQ(connection.request("GET", "/hello").body, "hello");
}

// HTTP/2 with prior knowledge, a client that sets every stream window to zero and never opens it.
std::string zero_window_request(std::uint32_t id)
{
    return h2::frame(h2::headers, h2::end_headers | h2::end_stream, id, h2::request_block("GET", "/blob"));
}

std::string zero_window_streams(int streams, std::uint32_t window = 0)
{
    std::string bytes = std::string(http::h2_client_preface) +
                        h2::frame(h2::settings, 0, 0, h2::settings_entry(0x4 /* INITIAL_WINDOW_SIZE */, window));
    for (int i = 0; i < streams; ++i)
        bytes += zero_window_request(2 * i + 1);
    return bytes;
}

// The frames that arrive within `how_long`, or until `enough` says so of the frames so far.
std::vector<h2::Frame> frames_within(h2::RawConnection& c, milliseconds how_long,
                                     const std::function<bool(const std::vector<h2::Frame>&)>& enough = {})
{
    std::string bytes;
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
        auto got = c.read_some(milliseconds(20));
        if (!got) break;
        bytes += *got;
        if (enough && enough(h2::parse(bytes))) break;
    }
    return h2::parse(bytes);
}

// What has arrived for each stream of a raw connection, read frame by frame as it comes (an answer
// of 64 MiB is not parsed again for each read).
struct StreamSeen {
    bool answered = false;            // its HEADERS
    std::size_t data = 0;             // DATA payload bytes
    bool ended = false;               // END_STREAM
    std::optional<std::uint32_t> rst; // RST_STREAM's error code
};

class FrameLog {
public:
    // Reads until `done` holds of what has arrived; false when `how_long` passed or the server
    // closed first.
    bool read_until(h2::RawConnection& c, milliseconds how_long,
                    const std::function<bool(std::map<std::uint32_t, StreamSeen>&)>& done)
    {
        const auto until = Clock::now() + how_long;
        while (!done(streams)) {
            if (Clock::now() >= until) return false;
            auto got = c.read_some(milliseconds(20));
            if (!got) return false;
            bytes_.append(*got);
            std::size_t used = 0;
            for (const auto& f : h2::parse(bytes_)) {
                used += 9 + f.payload.size();
                auto& s = streams[f.stream];
                if (f.type == h2::headers) s.answered = true;
                if (f.type == h2::data) s.data += f.payload.size();
                if ((f.type == h2::headers || f.type == h2::data) && (f.flags & h2::end_stream)) s.ended = true;
                if (f.type == h2::rst_stream) s.rst = h2::rst_error(f);
            }
            bytes_.erase(0, used);
        }
        return true;
    }

    std::map<std::uint32_t, StreamSeen> streams;

private:
    std::string bytes_;
};

// How many streams have been answered or reset.
int settled(const std::map<std::uint32_t, StreamSeen>& streams)
{
    int n = 0;
    for (const auto& [id, s] : streams)
        n += id != 0 && (s.answered || s.rst);
    return n;
}

std::string be32(std::uint32_t value)
{
    return h2::settings_entry(0, value).substr(2);
}

constexpr std::uint32_t refused_stream = 0x7;

TEST(ClientBoundsH2, StreamsPastTheConnectionsCapAreRefusedBeforeTheirHandlersRun)
{
    http::ClientBounds b;
    b.h2_buffered = 250 * 1024;
    TestServer server(b);
    h2::RawConnection c(server.port());
    // The first answer always goes, and this one alone holds far more than the cap: the windows
    // are shut, so it stays held. Nine more streams then find the connection full.
    ASSERT_TRUE(c.send(std::string(http::h2_client_preface) +
                       h2::frame(h2::settings, 0, 0, h2::settings_entry(0x4 /* INITIAL_WINDOW_SIZE */, 0)) +
                       h2::frame(h2::headers, h2::end_headers | h2::end_stream, 1, h2::request_block("GET", "/big"))));
    FrameLog log;
    ASSERT_TRUE(log.read_until(c, milliseconds(10000), [](auto& streams) { return streams[1].answered; }));
    seen.blobs = 0;
    std::string more;
    for (std::uint32_t id = 3; id <= 19; id += 2)
        more += zero_window_request(id);
    ASSERT_TRUE(c.send(more));
    ASSERT_TRUE(log.read_until(c, milliseconds(3000), [](auto& streams) { return settled(streams) == 10; }));
    for (const auto& [id, s] : log.streams) {
        if (id == 0 || id == 1) continue;
        EXPECT_FALSE(s.answered) << id;
        EXPECT_EQ(s.rst, refused_stream) << id; // nothing done: the client may retry
    }
    EXPECT_EQ(log.streams[1].data, 0u);
    EXPECT_EQ(seen.blobs, 0); // no answer was made only to be dropped
}

TEST(ClientBoundsH2, AnswersThatWouldPassTheCapAreResetWhenTheyAreHandedIn)
{
    // While the connection holds less than the cap, every stream's handler starts at once (one
    // that waits holds nothing); an answer that then finds no room is reset, and the connection
    // holds what fits: two answers of /blob, whether the windows are shut or let one byte out.
    http::ClientBounds b;
    b.h2_buffered = 250 * 1024;
    TestServer server(b);
    for (const std::uint32_t window : {0u, 1u}) {
        seen.blobs = 0;
        seen.most_blobs_inside = 0;
        h2::RawConnection c(server.port());
        ASSERT_TRUE(c.send(zero_window_streams(40, window)));
        FrameLog log;
        ASSERT_TRUE(log.read_until(c, milliseconds(3000), [](auto& streams) { return settled(streams) == 40; }))
            << window;
        int answered = 0, calmed = 0;
        for (const auto& [id, s] : log.streams) {
            if (id == 0) continue;
            answered += s.answered;
            calmed += s.rst == 0xbu; // ENHANCE_YOUR_CALM: the handler ran, so no retry is invited
        }
        EXPECT_EQ(answered, 2) << window;
        EXPECT_EQ(calmed, 38) << window;
        EXPECT_EQ(seen.blobs, 40) << window;
        EXPECT_GT(seen.most_blobs_inside, 1) << window; // side by side, none held back for the others
    }
}

TEST(ClientBoundsH2, AClientThatOpensItsWindowsLateGetsEveryAnswerItWasPromised)
{
    http::ClientBounds b;
    b.h2_buffered = 250 * 1024;
    TestServer server(b);
    h2::RawConnection c(server.port());
    ASSERT_TRUE(c.send(zero_window_streams(10)));
    FrameLog log;
    ASSERT_TRUE(log.read_until(c, milliseconds(3000), [](auto& streams) { return settled(streams) == 10; }));
    std::vector<std::uint32_t> promised;
    for (const auto& [id, s] : log.streams)
        if (s.answered) promised.push_back(id);
    ASSERT_EQ(promised.size(), 2u);

    // Windows of 1 MiB for every stream and for the connection, and one more request.
    ASSERT_TRUE(
        c.send(h2::frame(h2::settings, 0, 0, h2::settings_entry(0x4, 1 << 20)) +
               h2::frame(h2::window_update, 0, 0, be32(1 << 20)) +
               h2::frame(h2::headers, h2::end_headers | h2::end_stream, 21, h2::request_block("GET", "/hello"))));
    ASSERT_TRUE(log.read_until(c, milliseconds(5000), [&](auto& streams) {
        for (auto id : promised)
            if (!streams[id].ended) return false;
        return streams[21].ended;
    }));
    for (auto id : promised) {
        EXPECT_EQ(log.streams[id].data, 100u * 1024) << id;
        EXPECT_FALSE(log.streams[id].rst) << id;
    }
    EXPECT_EQ(log.streams[21].data, 5u);
    EXPECT_FALSE(log.streams[21].rst);
}

TEST(ClientBoundsH2, ANewStreamWaitsWhileAnAnswerBeingReadFillsTheCap)
{
    // The client's windows are wide open but it reads late: most of /big waits in the session,
    // far past the cap, and the next stream waits for room instead of being refused.
    http::ClientBounds b;
    b.h2_buffered = 250 * 1024;
    TestServer server(b);
    seen.hellos = 0;
    h2::RawConnection c(server.port());
    constexpr std::uint32_t wide = 1u << 30;
    ASSERT_TRUE(c.send(std::string(http::h2_client_preface) +
                       h2::frame(h2::settings, 0, 0, h2::settings_entry(0x4, wide)) +
                       h2::frame(h2::window_update, 0, 0, be32(wide)) +
                       h2::frame(h2::headers, h2::end_headers | h2::end_stream, 1, h2::request_block("GET", "/big"))));
    // Its head comes once the whole answer is made (under a sanitizer that may take longer than
    // any fixed pause); while an answer is still being made, a new stream may start beside it.
    FrameLog log;
    ASSERT_TRUE(log.read_until(c, milliseconds(10000), [](auto& streams) { return streams[1].answered; }));
    ASSERT_TRUE(
        c.send(h2::frame(h2::headers, h2::end_headers | h2::end_stream, 3, h2::request_block("GET", "/hello"))));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(seen.hellos, 0);
    ASSERT_TRUE(
        log.read_until(c, milliseconds(10000), [](auto& streams) { return streams[1].ended && streams[3].ended; }));
    EXPECT_EQ(log.streams[1].data, 64u * 1024 * 1024);
    EXPECT_EQ(log.streams[3].data, 5u);
    EXPECT_FALSE(log.streams[1].rst);
    EXPECT_FALSE(log.streams[3].rst);
    EXPECT_EQ(seen.hellos, 1);
}

TEST(ClientBoundsH2, AFlowingEventStreamIsNotCutForWhatOtherStreamsHold)
{
    // Every stream starts with a shut window; the event stream's alone is opened. While its pieces
    // flow, another stream holds all of /big for its shut window, far past the cap.
    http::ClientBounds b;
    b.h2_buffered = 250 * 1024;
    TestServer server(b);
    h2::RawConnection c(server.port());
    ASSERT_TRUE(
        c.send(std::string(http::h2_client_preface) + h2::frame(h2::settings, 0, 0, h2::settings_entry(0x4, 0)) +
               h2::frame(h2::window_update, 0, 0, be32(1 << 30)) +
               h2::frame(h2::headers, h2::end_headers | h2::end_stream, 1, h2::request_block("GET", "/events")) +
               h2::frame(h2::window_update, 0, 1, be32(1 << 20))));
    FrameLog log;
    ASSERT_TRUE(log.read_until(c, milliseconds(3000), [](auto& streams) { return streams[1].answered; }));
    ASSERT_TRUE(c.send(h2::frame(h2::headers, h2::end_headers | h2::end_stream, 3, h2::request_block("GET", "/big"))));
    ASSERT_TRUE(
        log.read_until(c, milliseconds(10000), [](auto& streams) { return streams[1].ended || streams[1].rst; }));
    std::size_t expected = 0;
    for (int i = 0; i < stream_pieces; ++i)
        expected += ("data: piece " + std::to_string(i) + "\n\n").size();
    EXPECT_EQ(log.streams[1].data, expected);
    EXPECT_FALSE(log.streams[1].rst);
    EXPECT_TRUE(log.streams[3].answered);
    EXPECT_EQ(log.streams[3].data, 0u);
}

TEST(ClientBoundsH2, AnAnswerHeldByAClosedWindowIsResetAfterTheSendBound)
{
    http::ClientBounds b = short_bounds();
    TestServer server(b);
    h2::RawConnection c(server.port());
    ASSERT_TRUE(c.send(zero_window_streams(1)));
    const auto start = Clock::now();
    const auto frames = frames_within(c, b.send * 6, [](const auto& got) { return h2::find(got, h2::rst_stream); });
    const auto took = Clock::now() - start;
    const auto* reset = h2::find(frames, h2::rst_stream);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->stream, 1u);
    EXPECT_EQ(h2::rst_error(*reset), 0x8u); // CANCEL
    EXPECT_GE(took, b.send);
    EXPECT_NE(h2::find(frames, h2::headers), nullptr); // the answer was under way
}

TEST(ClientBoundsH2, SlowButMovingStreamsAreNotCut)
{
    TestServer server(short_bounds());
    H2Client client(server.port());
    // An event stream that pauses longer than every bound, and a body larger than a stream window
    // that the client can only send as the handler reads it.
    const auto events = client.submit("GET", "/events");
    const auto upload = client.submit("POST", "/count", {}, std::string(1024 * 1024, 'u'));
    ASSERT_TRUE(client.run_until_done());
    std::string expected;
    for (int i = 0; i < stream_pieces; ++i)
        expected += "data: piece " + std::to_string(i) + "\n\n";
    EXPECT_EQ(client.result(events).status, 200);
    EXPECT_EQ(client.result(events).reset_code, 0u);
    EXPECT_EQ(client.result(events).body, expected);
    EXPECT_EQ(client.result(upload).body, std::to_string(1024 * 1024));
}

TEST(ClientBoundsH2, AnIdleConnectionGetsGoawayAfterTheIdleBound)
{
    http::ClientBounds b = short_bounds();
    TestServer server(b);
    h2::RawConnection c(server.port());
    const auto start = Clock::now();
    ASSERT_TRUE(c.send(std::string(http::h2_client_preface) + h2::frame(h2::settings, 0, 0, "")));
    const auto got = c.read_until_closed(std::chrono::seconds(5));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(got.closed);
    const auto* goaway = h2::find(got.frames, h2::goaway);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(h2::goaway_error(*goaway), 0u);
    EXPECT_GE(took, b.idle);
    EXPECT_LE(took, b.idle + std::chrono::seconds(3));
}

} // namespace
} // namespace zelvo::test
