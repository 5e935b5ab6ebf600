// What one HTTP/2 stream's answer does: its handler runs as a coroutine of its own on a strand of
// its own, and reaches the connection only by hopping onto the connection's strand for each read
// of the request body, for the response head and for each streamed piece. So a handler that waits
// (for the database, password hashing or a model service) holds up none of the connection's other
// streams, and where the executor underneath runs several threads the handlers run beside the
// connection. The body is given back to the client's window as the handler reads it; a whole
// answer waits in the stream's record until the client's windows let nghttp2 take it, a streamed
// piece until nghttp2 has taken it, so a producer runs no further ahead of its client than the
// windows let it.
#include "http/h2_connection.hpp"

#include "log/log.hpp"
#include "utf8/utf8.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zelvo::http::h2 {

namespace {

// Fields that describe one HTTP/1.1 connection; an HTTP/2 message carrying them is malformed.
bool connection_specific(std::string_view lower_name)
{
    return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "transfer-encoding" || lower_name == "upgrade";
}

class StreamWriter final : public ResponseStream {
public:
    StreamWriter(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
        : connection_(std::move(connection)), stream_(std::move(stream))
    {
    }

    // Returns once nghttp2 has taken the piece for DATA frames.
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

asio::awaitable<void> run_stream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s)
{
    // However the coroutine ends (also by cancellation), the handler no longer counts as running.
    struct Running {
        std::shared_ptr<Connection> c;
        std::shared_ptr<Stream> s;
        ~Running()
        {
            s->handler_running = false;
            auto strand = c->strand;
            asio::post(strand, [c = std::move(c)] { --c->running_handlers; });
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

} // namespace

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
            c.refuse(s, NGHTTP2_ENHANCE_YOUR_CALM); // its handler ran: a retry is not invited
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

void start_handler(Connection& c, const std::shared_ptr<Stream>& s, void (*first_wait)(Connection&))
{
    ++c.running_handlers;
    ++c.starting;
    // Posted, not spawned here: the handler must not start inline on the connection's strand.
    auto strand = asio::make_strand(c.inner);
    s->handler_strand = strand;
    asio::post(strand, [strand, connection = c.shared_from_this(), s, first_wait]() mutable {
        auto& slot_owner = *s;
        slot_owner.handler_running = true;
        // co_spawn runs the coroutine here, on its own strand, until its first wait: on a model
        // service, a pool, a timer, or the connection's strand to hand in its answer. That hop was
        // posted to the connection's strand before this one, so what the handler made is counted
        // by the time first_wait runs.
        asio::co_spawn(strand, run_stream(connection, std::move(s)),
                       asio::bind_cancellation_slot(slot_owner.cancel.slot(), asio::detached));
        asio::post(connection->strand, [connection, first_wait] {
            --connection->starting;
            first_wait(*connection);
        });
    });
}

} // namespace zelvo::http::h2
