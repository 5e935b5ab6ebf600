// FakeOpenAi: a small in-process OpenAI-compatible service for tests and benchmarks.
//
// It listens on 127.0.0.1 at a free port chosen by the system and serves on its own thread,
// HTTP/1.1 with keep-alive, until it is destroyed. Point a client at base_url() (which ends in
// the prefix, "/v1" unless Options say otherwise):
//
//   POST {prefix}/embeddings        "input" a string or an array of strings; answers
//                                   {"data":[{"embedding":[...],"index":i,"object":"embedding"},...],
//                                    "model":...,"object":"list"}, one item per text, in order.
//                                   Each vector is embedding_for(text, dimensions): deterministic,
//                                   so a test can compute what it expects.
//   POST {prefix}/chat/completions  without "stream": true, {"choices":[{"index":0,"message":
//                                   {"content":ANSWER,"role":"assistant"},...}],...} with ANSWER the
//                                   chat pieces joined; with "stream": true, an event stream
//                                   ("text/event-stream", chunked): a role-only delta, one
//                                   "data: {...delta.content...}" event per piece, "data: [DONE]".
//   anything else                   404.
//   (Repeated slashes in the path are treated as one, so "/v1//embeddings" is served too; the
//   recorded target keeps them.)
//
// Switches (each applies to every later request until changed; thread-safe):
//   set_embeddings_fault / set_chat_fault (Fault):
//     status_401      401 with {"error":{"message":"Invalid API key"}}
//     status_500      500 with "internal error"
//     not_json        200 with a body that is not JSON
//     missing_field   200 JSON without "data" (embeddings) or without "choices" (chat)
//     split_utf8      stream: every event goes out in two chunks cut inside a multi-byte character
//                     (the chat pieces should then hold one, e.g. Chinese text)
//     no_done         stream: the events without the final "data: [DONE]"
//     role_only       stream: only deltas holding a role or an empty content, then [DONE]
//     hang            read the request, then answer nothing until the server is destroyed
//     stream_hang     stream: the head and the content events, then nothing more (no end)
//     close           read the request, then close the connection without an answer
//   hold_embeddings(true): each embeddings request is read and recorded, then waits for
//     hold_embeddings(false) before its answer (a slow service that a test lets go of).
//   set_embeddings_reply / set_chat_reply (Reply): answer exactly this (status, content type,
//     body) instead; set_chat_stream_chunks(raw chunks): the streamed answer's body is exactly
//     these byte strings, each sent as its own HTTP chunk (for CRLF lines, "event:" lines, ...).
//   clear_overrides(): back to the normal answers.
//   set_chat_pieces(pieces): the answer's pieces (default {"Hello", " world"}).
//
// Recording: requests() returns every request so far (method, target, headers in order with the
// value as sent after the colon's leading blanks, body); wait_for_requests(n) waits until n have
// arrived. connections_accepted() and open_connections() tell connection reuse and whether a
// client closed its connection (a cancelled stream).
//
// Options::zero_latency: no pause between streamed events and no recording, for benchmarks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

class FakeOpenAi {
public:
    enum class Fault {
        none,
        status_401,
        status_500,
        not_json,
        missing_field,
        split_utf8,
        no_done,
        role_only,
        hang,
        stream_hang,
        close
    };

    struct Reply {
        unsigned status = 200;
        std::string content_type = "application/json";
        std::string body;
    };

    struct Options {
        std::string prefix = "/v1";
        std::size_t dimensions = 8;
        std::chrono::milliseconds stream_gap{2}; // pause between streamed events
        bool zero_latency = false;
    };

    FakeOpenAi();
    explicit FakeOpenAi(Options options);
    ~FakeOpenAi();
    FakeOpenAi(const FakeOpenAi&) = delete;
    FakeOpenAi& operator=(const FakeOpenAi&) = delete;

    std::uint16_t port() const;
    std::string base_url() const; // "http://127.0.0.1:PORT" followed by the prefix

    void set_embeddings_fault(Fault fault);
    void hold_embeddings(bool held);
    void set_chat_fault(Fault fault);
    void set_embeddings_reply(Reply reply);
    void set_chat_reply(Reply reply);
    void set_chat_stream_chunks(std::vector<std::string> chunks);
    void set_chat_pieces(std::vector<std::string> pieces);
    void clear_overrides();

    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The time spent making embeddings answers (reading the request, computing the vectors,
    // writing the answer's bytes), summed over every request; the sending is not in it.
    std::chrono::nanoseconds embeddings_work() const;
    std::size_t connections_accepted() const;
    std::size_t open_connections() const;
    // Waits until at most `count` connections are open.
    bool wait_for_open_connections(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The vector the fake answers for a text: values in [-1, 1] from a hash of the text.
    static std::vector<float> embedding_for(std::string_view text, std::size_t dimensions);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace zelvo::test
