// The session of one HTTP/2 connection over nghttp2: the callbacks that turn frames into stream
// records, the reader and writer coroutines on the connection's strand, admission against the
// connection's cap, and the watch that applies the client bounds (see h2_session.hpp).
//
// Flow control: automatic WINDOW_UPDATEs are off; a request body's bytes go back into the
// client's window only as its handler reads them (h2_stream.cpp), and once a stream has its
// answer the rest of its body is dropped and given back at once; past a few megabytes of that the
// stream is reset with NO_ERROR, as HTTP/2 allows (resetting at once would be allowed too, but
// curl then reports a framing error instead of the answer it has already received).
#include "http/h2_session.hpp"

#include "http/h2_connection.hpp"
#include "log/log.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace zelvo::http {

using namespace h2;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t max_concurrent_streams = 100;
// Handlers of streams the client has already reset may still be running: refuse new streams
// beyond this many running handlers, so opening and resetting streams cannot pile up work.
constexpr std::size_t max_running_handlers = 2 * max_concurrent_streams;
constexpr std::uint32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 4 * 1024 * 1024;
constexpr std::size_t header_list_limit = 64 * 1024; // as the HTTP/1.1 header limit
constexpr std::size_t write_batch = 64 * 1024;
constexpr std::size_t discard_limit = 4 * 1024 * 1024; // as the HTTP/1.1 drain limit

// Whether the client's windows would let a new stream's answer of `bytes` out at once: then what
// the connection holds waits for the socket, not for the client, and is on its way out.
bool windows_let_out(Connection& c, std::size_t bytes)
{
    const std::int32_t connection = nghttp2_session_get_remote_window_size(c.session);
    const std::uint32_t stream = nghttp2_session_get_remote_settings(c.session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
    return connection > 0 && std::min<std::size_t>(static_cast<std::size_t>(connection), stream) >= bytes;
}

constexpr std::size_t max_starting = 16;

// Admission. A complete request's handler starts at once while the connection has room: what it
// holds (answers not yet let out, with its open streams' records) stays under its cap by the
// largest answer it has made, for the new stream and for each handler still before its first
// wait. A handler that waits, on a model service say, holds nothing from then on, so it keeps no
// other stream waiting; only the first steps, where a page file or a small query builds its whole
// answer, run a few (max_starting) at a time, so that a read that opens a hundred streams cannot
// have them all build answers before the connection has counted any.
// A stream for which the held answers alone leave no room is refused with REFUSED_STREAM before
// its handler runs (nothing was done: the client may retry), unless the client's windows would
// let such an answer out at once: then the held bytes are on their way out, and the stream waits
// for them to leave (or for the send bound to end them). Streams are admitted in arrival order.
void admit(Connection& c)
{
    if (c.dead) return;
    while (!c.waiting.empty()) {
        const auto s = c.waiting.front();
        if (!s->closed && !s->reset) {
            const bool room = c.has_room();
            if (!room && windows_let_out(c, c.largest_answer)) return;
            if (room && (c.starting >= max_starting || !c.may_hold((c.starting + 1) * c.largest_answer))) return;
        }
        c.waiting.pop_front();
        if (s->closed || s->reset) continue;
        if (!c.has_room() || c.running_handlers >= max_running_handlers) {
            c.refuse(*s, NGHTTP2_REFUSED_STREAM);
            continue;
        }
        start_handler(c, s, admit);
    }
}

// The request head is complete: the stream goes to admission.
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
    admit(c); // opened windows, streams the client closed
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
        admit(*c); // what the last batch took out of the streams' records may make room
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
    // Without workers the listener gives each connection a strand; the handlers get strands of
    // the executor underneath it, so that they are not serialised behind the connection.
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
