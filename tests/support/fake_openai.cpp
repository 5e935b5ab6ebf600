// The fake OpenAI-compatible service: a plain Asio HTTP/1.1 server on its own thread.
// See fake_openai.hpp for what it answers and the switches that change it.
#include "support/fake_openai.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zelvo::test {

namespace {

// ASCII case-insensitive comparison; the cast to unsigned char keeps tolower defined for bytes
// above 127.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Drops the query string and squeezes each run of slashes to one, so "/v1//embeddings?x=1"
// compares equal to "/v1/embeddings".
std::string collapse_slashes(std::string_view target)
{
    std::string path(target.substr(0, target.find('?')));
    // The predicate holds only for two adjacent slashes, so std::unique removes every slash that
    // follows another one; for example "a///b" becomes "a/b".
    path.erase(std::unique(path.begin(), path.end(), [](char a, char b) { return a == '/' && b == '/'; }), path.end());
    return path;
}

// Reason phrases for the statuses this server sends itself; any other status set through a Reply
// gets "Status".
const char* reason(unsigned status)
{
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Serialises a complete response with Content-Length, so the client knows where the body ends and
// the connection can carry further requests.
std::string whole_reply(const FakeOpenAi::Reply& reply)
{
    std::ostringstream out;
    out << "HTTP/1.1 " << reply.status << ' ' << reason(reply.status) << "\r\n"
        << "Content-Type: " << reply.content_type << "\r\n"
        << "Content-Length: " << reply.body.size() << "\r\n\r\n"
        << reply.body;
    return out.str();
}

// One chunk of chunked transfer coding: the size in hex, CRLF, the data, CRLF; for example 26
// bytes start with "1a\r\n".
std::string http_chunk(std::string_view data)
{
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
}

// One server-sent event of a streamed chat completion. The delta goes in choices[0].delta, and the
// blank line after the JSON ends the event.
std::string sse_event(const nlohmann::json& delta)
{
    nlohmann::json event = {{"choices", nlohmann::json::array({{{"delta", delta}, {"index", 0}}})},
                            {"id", "chatcmpl-fake"},
                            {"object", "chat.completion.chunk"}};
    return "data: " + event.dump() + "\n\n";
}

// Where to cut an event so that the cut falls inside a multi-byte UTF-8 character, if it has one.
std::size_t utf8_inner_cut(std::string_view event)
{
    // Returns the index just after the first byte of 0xC0 or above (a UTF-8 lead byte). The first
    // piece then ends inside a character, and the second piece starts with its continuation bytes;
    // for example "é" (C3 A9) is cut after C3. If the event has no such byte, it is cut in half.
    for (std::size_t i = 0; i < event.size(); ++i) {
        auto c = static_cast<unsigned char>(event[i]);
        if (c >= 0xC0) return i + 1;
    }
    return event.size() / 2;
}

} // namespace

// Case-insensitive lookup; when a name repeats, the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

// State shared by the test thread and the io thread, reached through FakeOpenAi::state_. The mutex
// guards the faults, hold, replies, recorded requests and connection counts. embeddings_work_ns is
// atomic and is read without the mutex. options and port are set before the io thread starts.
struct FakeOpenAi::State : std::enable_shared_from_this<FakeOpenAi::State> {
    explicit State(Options o) : options(std::move(o)), acceptor(io) {}

    Options options;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::uint16_t port = 0;

    // Mutable so that const query methods can lock it.
    mutable std::mutex mutex;
    // Notified whenever recorded or open changes; wait_for_requests and wait_for_open_connections
    // wait on it.
    mutable std::condition_variable changed;
    Fault embeddings_fault = Fault::none;
    bool embeddings_held = false;
    Fault chat_fault = Fault::none;
    std::atomic<std::int64_t> embeddings_work_ns{0};
    std::optional<Reply> embeddings_reply;
    std::optional<Reply> chat_reply;
    std::optional<std::vector<std::string>> chat_stream_chunks;
    // Streamed as one content delta each, or joined to "Hello world" for a reply that is not
    // streamed.
    std::vector<std::string> chat_pieces{"Hello", " world"};
    std::vector<RecordedRequest> recorded;
    // accepted counts every connection ever taken. open rises on accept and falls when serve
    // finishes.
    std::size_t accepted = 0;
    std::size_t open = 0;

    void start()
    {
        // Port 0 lets the kernel choose a free port, which is read back after bind, so each fake
        // gets its own port.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(1024);
        port = acceptor.local_endpoint().port();
        // Queued before the thread starts, because io_context::run returns at once when it has no
        // work.
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    void stop()
    {
        // io.stop makes run return with coroutines still pending. The join ensures the thread is
        // finished before State's members are destroyed.
        io.stop();
        if (thread.joinable()) thread.join();
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            // Each accepted socket gets its own coroutine, so several connections are served at
            // once on the single io thread.
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            {
                std::lock_guard lock(mutex);
                ++accepted;
                ++open;
            }
            changed.notify_all();
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    // Answers requests on one connection one after another until answer returns false, the client
    // sent "Connection: close", or a read or write throws.
    asio::awaitable<void> serve(tcp::socket socket)
    {
        try {
            std::string buffer;
            for (;;) {
                // The returned size ends just past "\r\n\r\n"; the buffer may already hold body
                // bytes or the next request beyond it, and they are kept for the steps below.
                std::size_t head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                       asio::use_awaitable);
                RecordedRequest request;
                std::size_t content_length = 0;
                bool close_after = false;
                // head_end - 4 leaves out the blank line that ends the head.
                parse_head(std::string_view(buffer).substr(0, head_end - 4), request, content_length, close_after);
                buffer.erase(0, head_end);
                // Reads only what is missing, since part of the body may have come with the head;
                // for example Content-Length 100 with 30 bytes buffered reads exactly 70.
                if (buffer.size() < content_length) {
                    co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                              asio::transfer_exactly(content_length - buffer.size()),
                                              asio::use_awaitable);
                }
                request.body = buffer.substr(0, content_length);
                // Bytes after the body belong to the next request and are parsed on the next pass
                // of the loop.
                buffer.erase(0, content_length);
                bool keep_open = co_await answer(socket, record(request));
                if (!keep_open || close_after) break;
            }
        } catch (const std::exception&) {
            // The client closed the connection or the server is stopping.
        }
        // Error-code overloads, so cleanup on a socket the peer already closed does not throw.
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        {
            std::lock_guard lock(mutex);
            // Placed after the try block, so open is decremented on every way out, exceptions
            // included.
            --open;
        }
        changed.notify_all();
    }

    static void parse_head(std::string_view head, RecordedRequest& request, std::size_t& content_length,
                           bool& close_after)
    {
        // The request line is "METHOD target version": the method runs up to the first space, and
        // the target lies between the first and second spaces.
        std::size_t line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        std::size_t first_space = request_line.find(' ');
        std::size_t second_space = request_line.find(' ', first_space + 1);
        request.method = std::string(request_line.substr(0, first_space));
        request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
        // Each further CRLF-separated line is a header. Lines without a colon are skipped, and
        // leading spaces and tabs are trimmed from the value.
        while (line_end != std::string_view::npos) {
            std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            std::string_view line =
                head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            std::string name(line.substr(0, colon));
            // A Content-Length that is not a number makes stoull throw; serve catches it and
            // closes the connection.
            if (iequals(name, "content-length")) content_length = std::stoull(std::string(value));
            if (iequals(name, "connection") && iequals(value, "close")) close_after = true;
            request.headers.emplace_back(std::move(name), std::string(value));
        }
    }

    // Keeps a copy for requests() and wait_for_requests; with zero_latency nothing is recorded, so
    // both see no requests.
    const RecordedRequest& record(RecordedRequest& request)
    {
        if (!options.zero_latency) {
            {
                std::lock_guard lock(mutex);
                recorded.push_back(request);
            }
            changed.notify_all();
        }
        return request;
    }

    // Takes its bytes by value and callers pass named values: g++ 12 mishandles temporaries
    // that live across a co_await.
    asio::awaitable<void> send(tcp::socket& socket, std::string bytes)
    {
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    }

    // Does nothing with zero_latency or a zero gap.
    asio::awaitable<void> pause(std::chrono::milliseconds gap)
    {
        if (options.zero_latency || gap.count() == 0) co_return;
        asio::steady_timer timer(io, gap);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // Answers nothing more, but notices (through the failing read) when the client hangs up.
    asio::awaitable<void> hang(tcp::socket& socket)
    {
        // The read fails once the client closes or the io context stops; the exception ends serve
        // for this connection.
        char sink[512];
        for (;;)
            co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
    }

    // Answers one request; false when the connection must be closed afterwards.
    asio::awaitable<bool> answer(tcp::socket& socket, const RecordedRequest& request)
    {
        // Both sides are normalised, so doubled slashes in the target or inside the prefix do not
        // prevent a match.
        std::string path = collapse_slashes(request.target);
        std::string prefix = collapse_slashes(options.prefix);
        if (request.method == "POST" && path == prefix + "/embeddings")
            co_return co_await answer_embeddings(socket, request);
        if (request.method == "POST" && path == prefix + "/chat/completions")
            co_return co_await answer_chat(socket, request);
        {
            // Any other method or path gets a JSON 404 and the connection stays open.
            std::string out = whole_reply({404, "application/json", R"({"error":"not found"})"});
            co_await send(socket, std::move(out));
        }
        co_return true;
    }

    // The answers that several faults share; nullopt when the fault leaves the answer to the caller.
    asio::awaitable<std::optional<bool>> answer_fault(tcp::socket& socket, Fault fault)
    {
        // status_401, status_500 and not_json send a complete reply and keep the connection. hang
        // never replies and close sends nothing; both return false, so serve closes the socket.
        switch (fault) {
        case Fault::status_401: {
            std::string out = whole_reply({401, "application/json", R"({"error":{"message":"Invalid API key"}})"});
            co_await send(socket, std::move(out));
        }
            co_return true;
        case Fault::status_500: {
            std::string out = whole_reply({500, "text/plain", "internal error"});
            co_await send(socket, std::move(out));
        }
            co_return true;
        case Fault::not_json: {
            std::string out = whole_reply({200, "application/json", "this is not json"});
            co_await send(socket, std::move(out));
        }
            co_return true;
        case Fault::hang:
            co_await hang(socket);
            co_return false;
        case Fault::close:
            co_return false;
        default:
            co_return std::nullopt;
        }
    }

    // A held request waits (recorded already) until the hold is lifted, then is answered as usual.
    asio::awaitable<void> wait_while_held()
    {
        // Polls with a timer instead of waiting on the condition variable, because blocking the
        // single io thread would stall every other connection.
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (!embeddings_held) co_return;
            }
            asio::steady_timer timer(io, std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    asio::awaitable<bool> answer_embeddings(tcp::socket& socket, const RecordedRequest& request)
    {
        // The hold is awaited before the fault and reply are read, so settings changed during the
        // hold apply once it is lifted.
        co_await wait_while_held();
        Fault fault;
        std::optional<Reply> reply;
        {
            std::lock_guard lock(mutex);
            fault = embeddings_fault;
            reply = embeddings_reply;
        }
        // A set reply takes precedence over any fault.
        if (reply) {
            {
                std::string out = whole_reply(*reply);
                co_await send(socket, std::move(out));
            }
            co_return true;
        }
        // Faults that answer_fault does not handle fall through to the checks below.
        if (auto done = co_await answer_fault(socket, fault)) co_return *done;
        if (fault == Fault::missing_field) {
            {
                std::string out = whole_reply({200, "application/json", R"({"model":"fake","object":"list"})"});
                co_await send(socket, std::move(out));
            }
            co_return true;
        }
        // Times parsing, vector generation and serialisation, but neither the hold nor the socket
        // write, and adds the time to a total over all requests.
        const auto work_start = std::chrono::steady_clock::now();
        // Parsing without exceptions: invalid JSON becomes a discarded value that is not an
        // object, so there are no texts and data is an empty array.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        std::vector<std::string> texts;
        if (body.is_object() && body.contains("input")) {
            const auto& input = body["input"];
            if (input.is_string()) texts.push_back(input.get<std::string>());
            if (input.is_array()) {
                for (const auto& item : input)
                    texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
            }
        }
        nlohmann::json data = nlohmann::json::array();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            nlohmann::json values = nlohmann::json::array();
            for (float v : embedding_for(texts[i], options.dimensions))
                values.push_back(static_cast<double>(v));
            data.push_back({{"embedding", std::move(values)}, {"index", i}, {"object", "embedding"}});
        }
        nlohmann::json answer = {
            {"data", std::move(data)},
            {"model", body.is_object() && body.contains("model") ? body["model"] : nlohmann::json("fake")},
            {"object", "list"}};
        {
            std::string out = whole_reply({200, "application/json", answer.dump()});
            embeddings_work_ns +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - work_start)
                    .count();
            co_await send(socket, std::move(out));
        }
        co_return true;
    }

    asio::awaitable<bool> answer_chat(tcp::socket& socket, const RecordedRequest& request)
    {
        // The settings are copied under the lock once, so a change from the test thread cannot
        // alter a reply halfway through.
        Fault fault;
        std::optional<Reply> reply;
        std::optional<std::vector<std::string>> raw_chunks;
        std::vector<std::string> pieces;
        {
            std::lock_guard lock(mutex);
            fault = chat_fault;
            reply = chat_reply;
            raw_chunks = chat_stream_chunks;
            pieces = chat_pieces;
        }
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        // Streams only when "stream" is exactly true; a missing or other value gets one complete
        // JSON reply.
        bool streamed = body.is_object() && body.contains("stream") && body["stream"] == true;
        if (reply) {
            {
                std::string out = whole_reply(*reply);
                co_await send(socket, std::move(out));
            }
            co_return true;
        }
        if (auto done = co_await answer_fault(socket, fault)) co_return *done;
        // Without streaming, the stream-only faults (role_only, no_done, split_utf8, stream_hang)
        // have no effect and the normal reply is sent.
        if (!streamed) {
            if (fault == Fault::missing_field) {
                {
                    std::string out =
                        whole_reply({200, "application/json", R"({"id":"chatcmpl-fake","object":"chat.completion"})"});
                    co_await send(socket, std::move(out));
                }
                co_return true;
            }
            std::string text;
            for (const auto& piece : pieces)
                text += piece;
            nlohmann::json answer = {
                {"choices", nlohmann::json::array({{{"finish_reason", "stop"},
                                                    {"index", 0},
                                                    {"message", {{"content", text}, {"role", "assistant"}}}}})},
                {"id", "chatcmpl-fake"},
                {"object", "chat.completion"}};
            {
                std::string out = whole_reply({200, "application/json", answer.dump()});
                co_await send(socket, std::move(out));
            }
            co_return true;
        }
        {
            // Chunked coding lets the events go out one by one without a total length known in
            // advance.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n";
            co_await send(socket, std::move(head));
        }
        std::vector<std::string> chunks;
        // Raw chunks replace both the generated events and the [DONE] line and are sent as given;
        // split_utf8 and stream_hang still shape how they are sent.
        if (raw_chunks) {
            chunks = *raw_chunks;
        } else {
            // role_only sends a role, an empty content and a null content, so no text ever
            // arrives.
            if (fault == Fault::role_only) {
                chunks.push_back(sse_event({{"role", "assistant"}}));
                chunks.push_back(sse_event({{"content", ""}}));
                chunks.push_back(sse_event({{"content", nullptr}}));
            } else {
                chunks.push_back(sse_event({{"role", "assistant"}}));
                for (const auto& piece : pieces)
                    chunks.push_back(sse_event({{"content", piece}}));
            }
            // no_done and stream_hang leave out the final [DONE] line.
            if (fault != Fault::no_done && fault != Fault::stream_hang) chunks.push_back("data: [DONE]\n\n");
        }
        for (const auto& chunk : chunks) {
            // split_utf8 sends each event as two HTTP chunks with a pause between them, cut inside
            // the first multi-byte character.
            if (fault == Fault::split_utf8) {
                std::size_t cut = utf8_inner_cut(chunk);
                {
                    std::string out = http_chunk(std::string_view(chunk).substr(0, cut));
                    co_await send(socket, std::move(out));
                }
                co_await pause(options.stream_gap);
                if (cut < chunk.size()) {
                    std::string out = http_chunk(std::string_view(chunk).substr(cut));
                    co_await send(socket, std::move(out));
                }
            } else {
                {
                    std::string out = http_chunk(chunk);
                    co_await send(socket, std::move(out));
                }
            }
            co_await pause(options.stream_gap);
        }
        // stream_hang never sends the final zero-size chunk and keeps the connection open until
        // the client leaves.
        if (fault == Fault::stream_hang) {
            co_await hang(socket);
            co_return false;
        }
        {
            // The zero-size chunk ends the chunked body; the connection then stays open for the
            // next request.
            std::string out = "0\r\n\r\n";
            co_await send(socket, std::move(out));
        }
        co_return true;
    }
};

FakeOpenAi::FakeOpenAi() : FakeOpenAi(Options{}) {}

// The server is listening with its thread running once the constructor returns, so port() and
// base_url() are valid at once.
FakeOpenAi::FakeOpenAi(Options options) : state_(std::make_shared<State>(std::move(options)))
{
    state_->start();
}

FakeOpenAi::~FakeOpenAi()
{
    state_->stop();
}

std::uint16_t FakeOpenAi::port() const
{
    return state_->port;
}

std::string FakeOpenAi::base_url() const
{
    // The prefix is appended exactly as given in the options.
    return "http://127.0.0.1:" + std::to_string(state_->port) + state_->options.prefix;
}

void FakeOpenAi::set_embeddings_fault(Fault fault)
{
    std::lock_guard lock(state_->mutex);
    state_->embeddings_fault = fault;
}

// Affects only embeddings requests. Requests already waiting proceed at the next 10 ms poll after
// the hold is lifted.
void FakeOpenAi::hold_embeddings(bool held)
{
    std::lock_guard lock(state_->mutex);
    state_->embeddings_held = held;
}

void FakeOpenAi::set_chat_fault(Fault fault)
{
    std::lock_guard lock(state_->mutex);
    state_->chat_fault = fault;
}

void FakeOpenAi::set_embeddings_reply(Reply reply)
{
    std::lock_guard lock(state_->mutex);
    state_->embeddings_reply = std::move(reply);
}

void FakeOpenAi::set_chat_reply(Reply reply)
{
    std::lock_guard lock(state_->mutex);
    state_->chat_reply = std::move(reply);
}

void FakeOpenAi::set_chat_stream_chunks(std::vector<std::string> chunks)
{
    std::lock_guard lock(state_->mutex);
    state_->chat_stream_chunks = std::move(chunks);
}

void FakeOpenAi::set_chat_pieces(std::vector<std::string> pieces)
{
    std::lock_guard lock(state_->mutex);
    state_->chat_pieces = std::move(pieces);
}

// Resets faults, replies and raw chunks, but leaves chat_pieces, the hold and the recorded
// requests as they are.
void FakeOpenAi::clear_overrides()
{
    std::lock_guard lock(state_->mutex);
    state_->embeddings_fault = Fault::none;
    state_->chat_fault = Fault::none;
    state_->embeddings_reply.reset();
    state_->chat_reply.reset();
    state_->chat_stream_chunks.reset();
}

std::vector<RecordedRequest> FakeOpenAi::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

void FakeOpenAi::clear_requests()
{
    std::lock_guard lock(state_->mutex);
    state_->recorded.clear();
}

bool FakeOpenAi::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    // Counts requests recorded since the last clear_requests. With zero_latency nothing is
    // recorded, so this only succeeds for a count of 0.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

std::chrono::nanoseconds FakeOpenAi::embeddings_work() const
{
    return std::chrono::nanoseconds(state_->embeddings_work_ns.load());
}

std::size_t FakeOpenAi::connections_accepted() const
{
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t FakeOpenAi::open_connections() const
{
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

bool FakeOpenAi::wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    // Waits until at most count connections are open; a count of 0 waits for every connection to
    // close.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->open <= count; });
}

// Deterministic: the same text and dimensions always give the same vector. The text's hash seeds a
// xorshift generator that yields one component per step, and a dimensions of 0 gives an empty
// vector.
std::vector<float> FakeOpenAi::embedding_for(std::string_view text, std::size_t dimensions)
{
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    std::vector<float> values(dimensions);
    for (auto& v : values) {
        h ^= h << 13; // xorshift64
        h ^= h >> 7;
        h ^= h << 17;
        // The top 53 bits divided by 2^53 lie in [0, 1); times 2 minus 1 gives [-1, 1).
        v = static_cast<float>(static_cast<double>(h >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0);
    }
    return values;
}

} // namespace zelvo::test
