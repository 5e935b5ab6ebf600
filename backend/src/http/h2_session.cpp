// The HTTP/2 framing over nghttp2's server session.
//
// One strand of the connection owns the nghttp2 session, the socket and every stream record: a
// reader coroutine feeds received bytes to nghttp2, a writer coroutine sends what nghttp2 has to
// send. Each stream's handler runs on a strand of its own (so a handler that blocks on the
// database or on password hashing does not hold up the connection's other streams) and reaches
// the session only by hopping onto the connection's strand for each read of its body, for its
// response head and for each streamed piece.
//
// Flow control: automatic WINDOW_UPDATEs are off, and the bytes of a request body are given back
// to the client's window only when the handler has read them, so nothing buffers more than a
// window per stream. Once a response has been submitted, whatever the client still sends on that
// stream is dropped and given back at once; past a few megabytes of that the stream is reset with
// NO_ERROR, as HTTP/2 allows. (Resetting at once would be allowed too, but curl then reports a
// framing error instead of the answer it has already received.)
//
// The other way, response bytes wait in their stream's record until the client's windows let
// nghttp2 take them; the connection counts them, with its streams' records and request fields,
// against its cap. A complete request waits in the connection's queue until pump() starts its
// handler, so that the answers being made, and not only the ones held, stay within the cap: the
// handlers of one read's hundred streams would otherwise build all their answers before the cap
// could look at any of them. A watch on the connection's
// strand looks at the connection every quarter of the shortest client bound and applies the
// bounds: idle, a socket that takes nothing, streams stalled on a window or on their body.
#include "http/h2_session.hpp"

#include "log/log.hpp"
#include "os/os.hpp"
#include "utf8/utf8.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace zelvo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* log_target = "zelvo_backend::http";

constexpr std::uint32_t max_concurrent_streams = 100;
// Handlers of streams the client has already reset may still be running: refuse new streams
// beyond this many running handlers, so opening and resetting streams cannot pile up work.
constexpr std::size_t max_running_handlers = 2 * max_concurrent_streams;
constexpr std::uint32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 4 * 1024 * 1024;
constexpr std::size_t header_list_limit = 64 * 1024; // as the HTTP/1.1 header limit
constexpr std::size_t write_batch = 64 * 1024;
constexpr std::size_t discard_limit = 4 * 1024 * 1024; // as the HTTP/1.1 drain limit
// Answers dropped unsent lie freed between live ones in the allocator's arenas, which keeps them
// from the system: a client that leaves with held answers has its pages handed back.
constexpr std::size_t release_after = 1024 * 1024;

// Fields that describe one HTTP/1.1 connection; an HTTP/2 message carrying them is malformed.
bool connection_specific(std::string_view lower_name)
{
    return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "transfer-encoding" || lower_name == "upgrade";
}

struct Connection;

class StreamBody final : public BodySource {
public:
    StreamBody(Connection& connection, struct Stream& stream) : connection_(connection), stream_(stream) {}
    asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> out) override;

private:
    Connection& connection_;
    Stream& stream_;
};

struct Stream {
    Stream(Connection& connection, std::int32_t stream_id, const asio::any_io_executor& strand)
        : id(stream_id), body_wake(strand), send_wake(strand), body_source(connection, *this)
    {
    }

    std::int32_t id;
    Request request;
    std::string authority;
    std::size_t header_bytes = 0;
    std::size_t head_held = 0; // this record and its stored fields, counted in the connection's heads
    bool headers_too_large = false;
    bool started = false; // the request head is complete; later header fields are trailers
    bool making = false;  // its handler runs and has not handed in its answer yet
    bool closed = false;  // nghttp2 closed the stream (done, or reset by either side)
    bool reset = false;   // we reset it; nghttp2 closes it once the frame is out

    // Request body: bytes received but not yet read by the handler.
    std::string body_in;
    std::size_t body_in_read = 0;
    bool body_ended = false;
    bool discard_body = false; // the response is out: the rest of the body goes unread
    std::size_t discarded = 0;
    asio::steady_timer body_wake;
    bool body_awaited = false; // the handler waits for more of the body since body_awaited_since
    Clock::time_point body_awaited_since;

    // Response body: the whole body, or the pieces of a streamed one not yet taken by nghttp2.
    std::string out;
    std::size_t out_sent = 0;
    bool streamed = false;
    bool stream_done = false;
    asio::steady_timer send_wake;
    Clock::time_point sent_progress; // when nghttp2 last took bytes of `out`, or they were queued

    StreamBody body_source;

    // The handler's strand and a signal that cancels its coroutine (emitted on that strand) when
    // the client resets the stream or the connection ends while the handler still runs: an
    // abandoned streamed chat then drops its request to the model service at once.
    asio::any_io_executor handler_strand;
    asio::cancellation_signal cancel;
    bool handler_running = false; // on the handler's strand; a finished coroutine's slot is stale
    std::atomic<bool> abandoned{false};
};

void abandon(const std::shared_ptr<Stream>& s)
{
    if (!s->handler_strand || s->abandoned.exchange(true)) return;
    asio::post(s->handler_strand, [s] {
        if (s->handler_running) s->cancel.emit(asio::cancellation_type::terminal);
    });
}

void wake(asio::steady_timer& timer)
{
    timer.cancel();
}

asio::awaitable<void> sleep_until_woken(asio::steady_timer& timer)
{
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, asio::any_io_executor inner_executor, asio::any_io_executor connection_strand,
               std::shared_ptr<const Handler> h, const ClientBounds& client_bounds)
        : socket(std::move(s)), inner(std::move(inner_executor)), strand(std::move(connection_strand)),
          handler(std::move(h)), writer_wake(strand), bounds(client_bounds), watch_timer(strand)
    {
    }
    ~Connection()
    {
        if (session) nghttp2_session_del(session);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket socket;
    asio::any_io_executor inner;  // the runtime's executor, for the handlers' strands
    asio::any_io_executor strand; // owns everything below
    std::shared_ptr<const Handler> handler;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    std::deque<std::shared_ptr<Stream>> waiting; // complete requests whose handlers have not started
    std::size_t running_handlers = 0;
    std::size_t making = 0;         // handlers whose answers are not handed in yet
    std::size_t largest_answer = 0; // the largest whole answer this connection has made
    bool dead = false;              // the socket is gone: nothing more is read or written
    asio::steady_timer writer_wake;

    ClientBounds bounds;
    std::size_t buffered = 0;                       // response bytes in the streams' records, not yet taken by nghttp2
    std::size_t heads = 0;                          // the open streams' records and request fields
    std::size_t dropped = 0;                        // answer bytes freed unsent since heap pages were last handed back
    Clock::time_point last_activity = Clock::now(); // a read, or a stream's end
    bool writing = false;                           // a write to the socket is pending since last_written
    Clock::time_point last_written;
    bool going_away = false; // GOAWAY for an idle connection is queued
    asio::steady_timer watch_timer;

    // Whether `more` response bytes may be held; the first stream's answer always may, whatever
    // its size, so no answer is refused for its size alone.
    bool may_hold(std::size_t more) const { return buffered == 0 || buffered + heads + more <= bounds.h2_buffered; }

    // How many answer bytes of `count` new streams the client's windows let out at once: each
    // new stream's window, all of them within the connection's.
    std::size_t credit(std::size_t count) const
    {
        const std::int32_t connection = nghttp2_session_get_remote_window_size(session);
        const std::uint32_t each = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
        if (connection <= 0) return 0;
        return std::min(static_cast<std::size_t>(connection), count * each);
    }

    // Whether bytes queued on this stream leave at once.
    bool can_send(const Stream& s) const
    {
        return nghttp2_session_get_remote_window_size(session) > 0 &&
               nghttp2_session_get_stream_remote_window_size(session, s.id) > 0;
    }

    // The stream's handler has handed in its answer (or ended without one).
    void made(Stream& s)
    {
        if (!s.making) return;
        s.making = false;
        --making;
    }

    // `unsent` answer bytes were freed without being sent.
    void dropped_unsent(std::size_t unsent)
    {
        dropped += unsent;
        if (dropped < release_after) return;
        dropped = 0;
        os::release_free_memory();
    }

    std::shared_ptr<Stream> find(std::int32_t id)
    {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    // Something may have been queued for sending.
    void kick() { wake(writer_wake); }

    // Bytes of a request body that will never be read go back into the client's window.
    void give_back(Stream& s)
    {
        const std::size_t unread = s.body_in.size() - s.body_in_read;
        if (unread > 0) nghttp2_session_consume(session, s.id, unread);
        s.body_in.clear();
        s.body_in_read = 0;
        kick();
    }

    void reset_stream(Stream& s, std::uint32_t code)
    {
        if (s.closed || s.reset) return;
        s.reset = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, code);
        kick();
    }

    void end()
    {
        if (dead) return;
        dead = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        watch_timer.cancel();
        for (auto& [id, s] : streams) {
            s->closed = true;
            abandon(s);
            wake(s->body_wake);
            wake(s->send_wake);
        }
        streams.clear();
        waiting.clear();
        dropped_unsent(std::exchange(buffered, 0));
        kick();
    }
};

// Runs f (a coroutine) on the connection's strand and returns its result to the caller's own.
// Strands may run a dispatched handler inline; the post makes the caller resume only after the
// connection's strand has been left, so a handler that blocks next never holds the connection.
template <typename F>
auto on_connection(Connection& c, F f) -> asio::awaitable<typename std::invoke_result_t<F>::value_type>
{
    // No cancellation slot reaches the hop: Asio would forward a cancellation to the hop's own
    // state after that may have finished. A hop never waits on anything but the connection, and
    // the connection wakes it when the stream or the connection ends.
    auto result = co_await asio::co_spawn(c.strand, std::move(f),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return result;
}

asio::awaitable<boost::system::result<std::size_t>> StreamBody::read_some(std::span<char> out)
{
    co_return co_await on_connection(connection_, [&]() -> asio::awaitable<boost::system::result<std::size_t>> {
        Connection& c = connection_;
        Stream& s = stream_;
        for (;;) {
            if (s.body_in_read < s.body_in.size()) {
                const std::size_t n = std::min(out.size(), s.body_in.size() - s.body_in_read);
                std::memcpy(out.data(), s.body_in.data() + s.body_in_read, n);
                s.body_in_read += n;
                if (s.body_in_read == s.body_in.size()) {
                    s.body_in.clear();
                    s.body_in_read = 0;
                }
                if (!c.dead) {
                    nghttp2_session_consume(c.session, s.id, n);
                    c.kick();
                }
                co_return n;
            }
            if (s.body_ended || out.empty()) co_return std::size_t{0};
            if (s.closed || s.reset || c.dead) co_return boost::system::error_code(asio::error::connection_reset);
            s.body_awaited = true;
            s.body_awaited_since = Clock::now();
            co_await sleep_until_woken(s.body_wake);
            s.body_awaited = false;
        }
    });
}

class StreamWriter final : public ResponseStream {
public:
    StreamWriter(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
        : connection_(std::move(connection)), stream_(std::move(stream))
    {
    }

    // Returns once nghttp2 has taken the piece for DATA frames, so a producer runs no further
    // ahead of the client than the flow-control window lets it.
    asio::awaitable<bool> write(std::string_view chunk) override
    {
        co_return co_await on_connection(*connection_, [&]() -> asio::awaitable<bool> {
            Connection& c = *connection_;
            Stream& s = *stream_;
            if (s.closed || s.reset || c.dead) co_return false;
            if (chunk.empty()) co_return true;
            // A piece that leaves at once is never refused: a stream holds one piece at a time,
            // and a flowing answer must not be cut for what other streams hold.
            if (!c.may_hold(chunk.size()) && !c.can_send(s)) {
                c.reset_stream(s, NGHTTP2_ENHANCE_YOUR_CALM);
                co_return false;
            }
            s.out.append(chunk);
            c.buffered += chunk.size();
            s.sent_progress = Clock::now();
            nghttp2_session_resume_data(c.session, s.id);
            c.kick();
            while (s.out_sent < s.out.size() && !s.closed && !c.dead)
                co_await sleep_until_woken(s.send_wake);
            co_return !s.closed && !s.reset && !c.dead;
        });
    }

private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Stream> stream_;
};

ssize_t read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data)
{
    auto& s = *static_cast<Stream*>(source->ptr);
    if (s.out_sent < s.out.size()) {
        const std::size_t n = std::min(length, s.out.size() - s.out_sent);
        std::memcpy(buf, s.out.data() + s.out_sent, n);
        s.out_sent += n;
        static_cast<Connection*>(user_data)->buffered -= n;
        s.sent_progress = Clock::now();
        if (s.streamed && s.out_sent == s.out.size()) {
            s.out.clear();
            s.out_sent = 0;
            wake(s.send_wake);
        }
        if (!s.streamed && s.out_sent == s.out.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (!s.streamed || s.stream_done) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value)
{
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// Submits the response head (and the body's data source); runs on the connection's strand.
void submit_response(Connection& c, Stream& s, Response& response, bool streamed, bool head)
{
    if (c.dead || s.closed) return;
    const bool no_body = no_body_status(response.status);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(response.headers.size() + 2);
    fields.emplace_back(":status", std::to_string(response.status));
    for (const auto& f : response.headers) {
        auto name = utf8::ascii_lower(f.name);
        if (connection_specific(name)) continue;
        fields.emplace_back(std::move(name), f.value);
    }
    // As over HTTP/1.1: a HEAD answer tells the length of the body it leaves out.
    if (!streamed && !no_body) fields.emplace_back("content-length", std::to_string(response.body.size()));
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& [name, value] : fields)
        nv.push_back(make_nv(name, value));

    s.streamed = streamed;
    const bool has_body = streamed || (!head && !no_body && !response.body.empty());
    if (!streamed && has_body) {
        c.largest_answer = std::max(c.largest_answer, response.body.size());
        if (!c.may_hold(response.body.size())) {
            c.reset_stream(s, NGHTTP2_ENHANCE_YOUR_CALM);
            s.discard_body = true;
            c.give_back(s);
            return;
        }
        s.out = std::move(response.body);
        c.buffered += s.out.size();
        s.sent_progress = Clock::now();
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_response_body;
    int rv = nghttp2_submit_response(c.session, s.id, nv.data(), nv.size(), has_body ? &provider : nullptr);
    if (rv != 0) nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    s.discard_body = true;
    c.give_back(s);
}

void pump(Connection& c);

asio::awaitable<void> run_stream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s)
{
    // However the coroutine ends (also by cancellation), the handler no longer counts as running,
    // nor as making an answer, and a waiting stream may take its place.
    struct Running {
        std::shared_ptr<Connection> c;
        std::shared_ptr<Stream> s;
        ~Running()
        {
            s->handler_running = false;
            auto strand = c->strand;
            asio::post(strand, [c = std::move(c), s = std::move(s)] {
                --c->running_handlers;
                c->made(*s);
                pump(*c);
            });
        }
    } running{c, s};

    // A reset stream or a closed connection cancels the operation the handler waits on and
    // nothing else, as over HTTP/1.1: the handler goes on to its end, so a deletion or an upload
    // is never stopped between its steps; it skips what only the client waited for.
    co_await asio::this_coro::throw_if_cancelled(false);
    Response response;
    try {
        response = co_await (*c->handler)(s->request);
    } catch (const std::exception& e) {
        if (s->abandoned) co_return;
        log::error(log_target, std::string("handler failed: ") + e.what());
        response = Response{};
        response.status = 500;
    }
    auto produce = std::move(response.stream);
    response.stream = nullptr;
    const bool head = s->request.method == "HEAD";
    const bool streamed = static_cast<bool>(produce) && !head && !no_body_status(response.status);

    co_await on_connection(*c, [&]() -> asio::awaitable<bool> {
        submit_response(*c, *s, response, streamed, head);
        c->made(*s);
        pump(*c);
        co_return true;
    });
    if (!streamed) co_return;

    StreamWriter writer(c, s);
    bool failed = false;
    try {
        co_await produce(writer);
    } catch (const std::exception& e) {
        if (s->abandoned) co_return;
        log::error(log_target, std::string("streamed response failed: ") + e.what());
        failed = true;
    }
    co_await on_connection(*c, [&]() -> asio::awaitable<bool> {
        if (c->dead || s->closed || s->reset) co_return false;
        // A body cut short must not look complete to the client: reset instead of ending it.
        if (failed) {
            nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        } else {
            s->stream_done = true;
            nghttp2_session_resume_data(c->session, s->id);
        }
        c->kick();
        co_return true;
    });
}

void start_handler(Connection& c, const std::shared_ptr<Stream>& s)
{
    ++c.running_handlers;
    ++c.making;
    s->making = true;
    // Posted, not spawned here: the handler must not start inline on the connection's strand.
    auto strand = asio::make_strand(c.inner);
    s->handler_strand = strand;
    asio::post(strand, [strand, connection = c.shared_from_this(), s]() mutable {
        auto& slot_owner = *s;
        slot_owner.handler_running = true;
        asio::co_spawn(strand, run_stream(std::move(connection), std::move(s)),
                       asio::bind_cancellation_slot(slot_owner.cancel.slot(), asio::detached));
    });
}

// Starts the handlers of waiting streams as far as the connection has room for their answers.
// Each answer still to be made counts as the largest this connection has made, at least a
// sixteenth of the cap (so a connection whose windows are shut starts no more than sixteen
// handlers before it knows what they make) and at most the cap (so one large answer does not
// leave a client with wide windows one handler at a time). Handlers run side by side while the
// held answers and those being made fit within the cap plus what the client's windows let out
// at once. A stream for which the held answers alone leave no room is refused with
// REFUSED_STREAM before its handler runs (nothing was done: the client may retry), unless the
// client's windows would let such an answer out at once: then the held bytes wait on the socket,
// not on the windows, and the stream waits for them to leave (or for the send bound).
void pump(Connection& c)
{
    if (c.dead) return;
    const std::size_t cap = c.bounds.h2_buffered;
    const std::size_t each = std::clamp(c.largest_answer, cap / 16, cap);
    while (!c.waiting.empty()) {
        const auto s = c.waiting.front();
        if (s->closed || s->reset) {
            c.waiting.pop_front();
            continue;
        }
        const bool room_for_one = c.may_hold(each);
        if (!room_for_one && c.credit(1) >= each) return;
        const std::size_t count = c.making + 1;
        if (room_for_one && c.making > 0 && c.buffered + c.heads + count * each > cap + c.credit(count)) return;
        c.waiting.pop_front();
        if (!room_for_one || c.running_handlers >= max_running_handlers) {
            c.reset_stream(*s, NGHTTP2_REFUSED_STREAM);
            s->discard_body = true;
            c.give_back(*s);
            continue;
        }
        start_handler(c, s);
    }
}

// The request head is complete: the stream waits for its handler to be started by pump().
void start_stream(Connection& c, const std::shared_ptr<Stream>& s)
{
    s->started = true;
    Request& request = s->request;
    if (request.target.empty()) request.target = s->authority; // CONNECT names only the authority
    if (s->headers_too_large) {
        Response response;
        response.status = 431;
        submit_response(c, *s, response, false, false);
        return;
    }
    if (!s->authority.empty() && !request.headers.first("host")) {
        // Handlers read the host from the Host field, as HTTP/1.1 clients send it.
        Headers with_host;
        with_host.add("host", s->authority);
        for (const auto& f : request.headers.fields())
            with_host.add(f.name, f.value);
        request.headers = std::move(with_host);
    }
    request.body = &s->body_source;
    c.waiting.push_back(s);
}

// --- nghttp2 callbacks (all run on the connection's strand, inside mem_recv / mem_send) ---

Connection& connection_of(void* user_data)
{
    return *static_cast<Connection*>(user_data);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
{
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = connection_of(user_data);
    auto s = std::make_shared<Stream>(c, frame->hd.stream_id, c.strand);
    s->head_held = sizeof(Stream);
    c.heads += s->head_held;
    c.streams[frame->hd.stream_id] = std::move(s);
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data)
{
    auto& c = connection_of(user_data);
    auto s = c.find(frame->hd.stream_id);
    if (!s || s->started) return 0; // trailers carry nothing a handler reads
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > header_list_limit) s->headers_too_large = true;
    if (s->headers_too_large) return 0;
    s->head_held += namelen + valuelen + 32;
    c.heads += namelen + valuelen + 32;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
        s->request.method = std::move(v);
    } else if (n == ":path") {
        s->request.target = std::move(v);
    } else if (n == ":authority") {
        s->authority = std::move(v);
    } else if (!n.empty() && n.front() != ':') {
        s->request.headers.add(std::string(n), std::move(v));
    }
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
{
    auto& c = connection_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->body_ended = true;
        wake(s->body_wake);
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) start_stream(c, s);
    return 0;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* user_data)
{
    auto& c = connection_of(user_data);
    auto s = c.find(stream_id);
    if (!s || s->discard_body) {
        nghttp2_session_consume(session, stream_id, len);
        // As over HTTP/1.1, some unread body is skipped so the client sees its answer; a client
        // that keeps sending far beyond it is asked to stop.
        const bool answered = s && s->out_sent == s->out.size() && (!s->streamed || s->stream_done);
        if (s && !s->body_ended && (s->discarded += len) > discard_limit && answered)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }
    s->body_in.append(reinterpret_cast<const char*>(data), len);
    wake(s->body_wake);
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data)
{
    auto& c = connection_of(user_data);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    auto s = it->second;
    c.streams.erase(it);
    c.last_activity = Clock::now();
    const std::size_t unsent = s->out.size() - s->out_sent;
    c.buffered -= unsent;
    c.heads -= s->head_held;
    s->head_held = 0;
    std::string().swap(s->out); // freed now, not with the record
    s->out_sent = 0;
    c.dropped_unsent(unsent);
    s->closed = true;
    s->discard_body = true;
    if (error_code != NGHTTP2_NO_ERROR) abandon(s);
    c.give_back(*s);
    wake(s->body_wake);
    wake(s->send_wake);
    return 0;
}

bool open_session(Connection& c)
{
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);

    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_option_set_max_settings(options, 32);      // entries in one SETTINGS frame
    nghttp2_option_set_max_outbound_ack(options, 100); // unanswered SETTINGS/PING acks queued
    nghttp2_option_set_stream_reset_rate_limit(options, 200, 50);
    nghttp2_option_set_max_continuations(options, 16);

    const int rv = nghttp2_session_server_new2(&c.session, callbacks, &c, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        c.session = nullptr;
        return false;
    }
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(header_list_limit)},
    }};
    if (nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, connection_window);
    return true;
}

// Feeds received bytes to nghttp2. A fatal error (bad preface, flood) ends the session with
// GOAWAY and the matching error code; protocol errors nghttp2 answers itself.
void receive(Connection& c, const char* data, std::size_t size)
{
    if (c.dead || size == 0) return;
    const auto rv = nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv < 0) {
        const auto code = rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
        nghttp2_session_terminate_session(c.session, code);
    }
    pump(c); // new streams, opened windows, streams the client closed
    c.kick();
}

bool finished(Connection& c)
{
    return !nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session);
}

asio::awaitable<void> read_loop(std::shared_ptr<Connection> c)
{
    std::array<char, 16 * 1024> buffer;
    while (!c->dead) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;
        c->last_activity = Clock::now();
        // After GOAWAY the client's bytes are read and dropped until it closes, so that it sees
        // our last frames instead of a reset connection.
        if (nghttp2_session_want_read(c->session)) receive(*c, buffer.data(), n);
    }
    c->end();
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> c)
{
    std::string batch;
    while (!c->dead) {
        pump(*c); // what the last batch took out of the streams' records may make room
        batch.clear();
        while (batch.size() < write_batch) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(c->session, &data);
            if (n < 0) {
                log::error(log_target, std::string("HTTP/2 session failed: ") + nghttp2_strerror(static_cast<int>(n)));
                c->end();
                co_return;
            }
            if (n == 0) break;
            batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!batch.empty()) {
            // Piece by piece, so that the watch sees whether the client takes any of it.
            c->writing = true;
            c->last_written = Clock::now();
            for (std::string_view rest = batch; !rest.empty();) {
                auto [ec, written] = co_await c->socket.async_write_some(asio::buffer(rest), use_tuple);
                if (ec) {
                    c->end();
                    co_return;
                }
                c->last_written = Clock::now();
                rest.remove_prefix(written);
            }
            c->writing = false;
            continue;
        }
        if (finished(*c)) {
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_send, ignored);
            // Give the client a moment to read the last frames and close its end.
            c->writer_wake.expires_after(std::chrono::seconds(1));
            co_await c->writer_wake.async_wait(use_tuple);
            c->end();
            co_return;
        }
        co_await sleep_until_woken(c->writer_wake);
    }
}

// Applies the client bounds (see the header) until the connection ends.
asio::awaitable<void> watch_loop(std::shared_ptr<Connection> c)
{
    const ClientBounds& b = c->bounds;
    const auto period = std::max<Clock::duration>(std::min({b.idle, b.body, b.send}) / 4, std::chrono::milliseconds(1));
    while (!c->dead) {
        c->watch_timer.expires_after(period);
        co_await c->watch_timer.async_wait(use_tuple);
        if (c->dead) co_return;
        const auto now = Clock::now();
        if (c->writing && now - c->last_written > b.send) {
            c->end();
            co_return;
        }
        if (c->streams.empty() && !c->going_away && now - c->last_activity > b.idle) {
            c->going_away = true;
            nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
            c->kick();
        }
        for (auto& [id, s] : c->streams) {
            const bool stalled_answer = s->out_sent < s->out.size() && now - s->sent_progress > b.send;
            const bool stalled_body = s->body_awaited && now - s->body_awaited_since > b.body;
            if (stalled_answer || stalled_body) c->reset_stream(*s, NGHTTP2_CANCEL);
        }
    }
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> c, std::string received)
{
    if (!open_session(*c)) {
        log::error(log_target, "HTTP/2 session could not be created");
        c->end();
        co_return;
    }
    receive(*c, received.data(), received.size());
    asio::co_spawn(c->strand, read_loop(c), asio::detached);
    asio::co_spawn(c->strand, watch_loop(c), asio::detached);
    co_await write_loop(c);
}

} // namespace

PrefaceMatch match_h2_preface(std::string_view first_bytes)
{
    const std::size_t n = std::min(first_bytes.size(), h2_client_preface.size());
    const auto mismatch = std::mismatch(first_bytes.begin(), first_bytes.begin() + n, h2_client_preface.begin());
    const auto agreed = static_cast<std::size_t>(mismatch.first - first_bytes.begin());
    if (agreed == h2_client_preface.size()) return PrefaceMatch::http2;
    if (agreed == n) return PrefaceMatch::need_more;
    return agreed >= 4 ? PrefaceMatch::http2 : PrefaceMatch::http1;
}

asio::awaitable<void> serve_h2_connection(tcp::socket socket, std::string received,
                                          std::shared_ptr<const Handler> handler, ClientBounds bounds)
{
    asio::any_io_executor inner = socket.get_executor();
    // The listener gives each connection a strand; the handlers get strands of the executor
    // underneath it, so that they are not serialised behind the connection.
    if (auto* strand = inner.target<asio::strand<asio::any_io_executor>>()) {
        inner = strand->get_inner_executor();
    } else if (auto* plain = inner.target<asio::strand<asio::io_context::executor_type>>()) {
        inner = plain->get_inner_executor();
    }
    asio::any_io_executor strand = asio::make_strand(inner);
    auto c = std::make_shared<Connection>(std::move(socket), inner, strand, std::move(handler), bounds);
    co_await asio::co_spawn(strand, run_connection(c, std::move(received)), asio::use_awaitable);
}

} // namespace zelvo::http
