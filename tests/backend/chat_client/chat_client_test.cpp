// The chat-completions client: the streamed-answer line decoder, the request bytes, and both
// answers against the fake service (every failure text, the one shared connection, and a
// dropped stream that leaves no request open).
#include "chat_client/chat_client.hpp"

#include "support/fake_openai.hpp"
#include "support/run_on.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using test::FakeOpenAi;
using test::run_on;

// Concatenates the pieces of every `feed` call, so a case can split a line anywhere between chunks
// and still be compared as one list.
std::vector<std::string> feed_all(const std::vector<std::string>& chunks)
{
    LlmStreamDecoder decoder;
    std::vector<std::string> pieces;
    for (const auto& c : chunks) {
        auto got = decoder.feed(c);
        pieces.insert(pieces.end(), got.begin(), got.end());
    }
    return pieces;
}

// The argument goes into the line as raw JSON, so callers pass a quoted string literal, or `null`
// or `7` to test content that is not a string.
std::string delta(std::string_view content_json)
{
    return "data: {\"choices\":[{\"delta\":{\"content\":" + std::string(content_json) + "}}]}\n";
}

struct DecoderCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
};

TEST(LlmStreamDecoder, TurnsServiceLinesIntoPieces)
{
    const std::string han = delta("\"你好\"");
    // The offset of the character's first byte plus one, so the first chunk ends inside that
    // multi-byte UTF-8 character and the decoder must hold the partial bytes back.
    const std::size_t cut = han.find("你") + 1; // inside the first Chinese character
    const std::vector<DecoderCase> cases = {
        {"two lines in one chunk", {delta("\"a\"") + delta("\"b\"")}, {"a", "b"}},
        {"boundary inside a character", {han.substr(0, cut), han.substr(cut)}, {"你好"}},
        {"one byte at a time",
         [] {
             std::vector<std::string> bytes;
             for (char c : delta("\"xyz\""))
                 bytes.emplace_back(1, c);
             return bytes;
         }(),
         {"xyz"}},
        {"CRLF line ends", {"data: {\"choices\":[{\"delta\":{\"content\":\"r\"}}]}\r\n"}, {"r"}},
        {"DONE ends and drops the rest", {delta("\"a\"") + "data: [DONE]\n" + delta("\"b\"")}, {"a"}},
        {"role-only delta yields nothing", {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"}, {}},
        {"empty content yields nothing", {delta("\"\"")}, {}},
        {"null content yields nothing", {delta("null")}, {}},
        {"number content yields nothing", {delta("7")}, {}},
        {"no blank after data:", {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, {}},
        {"other fields skipped", {"event: message\nid: 3\n: comment\n" + delta("\"k\"")}, {"k"}},
        {"not JSON skipped", {"data: {oops\n" + delta("\"ok\"")}, {"ok"}},
        {"empty choices skipped", {"data: {\"choices\":[]}\n"}, {}},
        {"invalid UTF-8 line skipped", {"data: \xff\xfe\n" + delta("\"v\"")}, {"v"}},
        {"last line without line feed dropped",
         {delta("\"a\"") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
         {"a"}},
        {"piece with a line feed stays one piece", {delta("\"l1\\nl2\"")}, {"l1\nl2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed_all(c.chunks), c.pieces) << c.name;
}

// Once `[DONE]` is seen, `done()` stays true and a later well-formed line still yields nothing.
TEST(LlmStreamDecoder, StopsFeedingAfterDone)
{
    LlmStreamDecoder decoder;
    EXPECT_TRUE(decoder.feed("data: [DONE]\n").empty());
    EXPECT_TRUE(decoder.done());
    EXPECT_TRUE(decoder.feed(delta("\"late\"")).empty());
}

TEST(ChatRequest, IsTheCompactBodyWithHeadersInOrder)
{
    // Building a request does no I/O, so an unreachable port is enough here.
    const ChatClient chat("http://127.0.0.1:9/v1/", "k", "m", nullptr);
    const auto whole = chat.request("p", false);
    // The base URL's trailing slash is kept as given, so joining it with "/chat/completions"
    // leaves a double slash.
    EXPECT_EQ(whole.url, "http://127.0.0.1:9/v1//chat/completions");
    ASSERT_EQ(whole.headers.size(), 2u);
    EXPECT_EQ(whole.headers[0].name, "Authorization");
    EXPECT_EQ(whole.headers[0].value, "Bearer k");
    EXPECT_EQ(whole.headers[1].name, "Content-Type");
    EXPECT_EQ(whole.headers[1].value, "application/json");
    // Keys come out in alphabetical order with no spaces; the streamed body differs only by
    // "stream":true.
    EXPECT_EQ(whole.body,
              R"({"max_tokens":2000,"messages":[{"content":"p","role":"user"}],"model":"m","temperature":0.7})");
    EXPECT_EQ(
        chat.request("p", true).body,
        R"({"max_tokens":2000,"messages":[{"content":"p","role":"user"}],"model":"m","stream":true,"temperature":0.7})");
}

// A streamed answer read to its end (or until `enough` pieces have come): the pieces, or the one
// error text shown in their place.
using StreamOutcome = boost::system::result<std::vector<std::string>, std::string>;

// Stops once at least `enough` pieces arrived; one `next_pieces` call may bring several, so the
// result can hold more than `enough`.
asio::awaitable<StreamOutcome> read_stream(std::shared_ptr<const ChatClient> chat, std::string prompt,
                                           std::size_t enough = SIZE_MAX)
{
    auto answer = co_await chat->stream(std::move(prompt));
    // A failure to start the stream becomes the outcome's error text; a falsy `next_pieces` later
    // just ends the loop with the pieces read so far.
    if (!answer) co_return StreamOutcome(boost::system::in_place_error, answer.error());
    std::vector<std::string> pieces;
    while (pieces.size() < enough) {
        auto more = co_await (*answer)->next_pieces();
        if (!more) break;
        pieces.insert(pieces.end(), more->begin(), more->end());
    }
    co_return StreamOutcome(boost::system::in_place_value, std::move(pieces));
}

class ChatClientTest : public ::testing::Test {
protected:
    // A failed `create` is recorded as a test failure with its error text, and the caller gets
    // nullptr.
    std::shared_ptr<const ChatClient> make(std::string url, std::string key = "key", std::string model = "m")
    {
        auto chat = ChatClient::create(io.get_executor(), std::move(url), std::move(key), std::move(model));
        EXPECT_TRUE(chat) << chat.error();
        return chat ? *chat : nullptr;
    }
    boost::system::result<std::string, std::string> complete(const ChatClient& chat, std::string prompt = "q")
    {
        return run_on(io, chat.complete(std::move(prompt)));
    }

    // Members are destroyed in reverse order, so `io` and anything still queued on it go before
    // `fake`.
    FakeOpenAi fake;
    asio::io_context io;
};

struct WholeCase {
    const char* name;
    FakeOpenAi::Fault fault;
    std::optional<FakeOpenAi::Reply> reply;
    bool answered;
    // With `exact` false the text is only a prefix, and the actual message must be longer than it.
    std::string text; // the answer, or the start of the error text
    bool exact;
};

TEST_F(ChatClientTest, WholeAnswerIsTheFirstChoicesContentOrANamedFailure)
{
    const std::vector<WholeCase> cases = {
        {"answer", FakeOpenAi::Fault::none, std::nullopt, true, "Hello world", true},
        {"empty answer", FakeOpenAi::Fault::none,
         FakeOpenAi::Reply{200, "application/json", R"({"choices":[{"message":{"content":""}}]})"}, true, "", true},
        {"401 with its body", FakeOpenAi::Fault::status_401, std::nullopt, false,
         R"(LLM API错误 401 Unauthorized: {"error":{"message":"Invalid API key"}})", true},
        {"500 with its body", FakeOpenAi::Fault::status_500, std::nullopt, false,
         "LLM API错误 500 Internal Server Error: internal error", true},
        {"unknown status", FakeOpenAi::Fault::none, FakeOpenAi::Reply{599, "text/plain", "x"}, false,
         "LLM API错误 599 <unknown status code>: x", true},
        {"no choices", FakeOpenAi::Fault::missing_field, std::nullopt, false, "LLM响应格式错误", true},
        {"empty choices", FakeOpenAi::Fault::none, FakeOpenAi::Reply{200, "application/json", R"({"choices":[]})"},
         false, "LLM响应格式错误", true},
        {"null content", FakeOpenAi::Fault::none,
         FakeOpenAi::Reply{200, "application/json", R"({"choices":[{"message":{"content":null}}]})"}, false,
         "LLM响应格式错误", true},
        {"not JSON", FakeOpenAi::Fault::not_json, std::nullopt, false, "解析LLM响应失败: ", false},
        {"connection closed", FakeOpenAi::Fault::close, std::nullopt, false, "LLM API请求失败: ", false},
    };
    // One client serves every case, so each case also shows that an earlier failure leaves the
    // client usable.
    auto chat = make(fake.base_url());
    for (const auto& c : cases) {
        // Clears the custom reply of the previous case, so a case without `reply` gets the fake's
        // default answer.
        fake.clear_overrides();
        fake.set_chat_fault(c.fault);
        if (c.reply) fake.set_chat_reply(*c.reply);
        auto answer = complete(*chat);
        // On a mismatch the message shows whichever of answer or error text came back.
        ASSERT_EQ(answer.has_value(), c.answered) << c.name << ": " << (answer ? *answer : answer.error());
        const std::string got = answer ? *answer : answer.error();
        if (c.exact)
            EXPECT_EQ(got, c.text) << c.name;
        else
            EXPECT_TRUE(got.starts_with(c.text) && got.size() > c.text.size()) << c.name << ": " << got;
    }
    // A URL that is not one fails before anything is sent.
    EXPECT_TRUE(complete(*make("not a url")).error().starts_with("LLM API请求失败: "));
}

TEST_F(ChatClientTest, OneClientForEveryRequestWithItsUserAgent)
{
    auto chat = make(fake.base_url(), "sk-1", "chat-model");
    // Two whole answers that both succeed, then one accepted connection proves the second request
    // reused the first's connection.
    ASSERT_TRUE(complete(*chat, "first"));
    ASSERT_TRUE(complete(*chat, "second"));
    EXPECT_EQ(fake.connections_accepted(), 1u);
    // A streamed answer that ends at "data: [DONE]" drops the rest of its body, and may take its
    // connection with it; so it comes last here.
    auto streamed = run_on(io, read_stream(chat, "third"));
    ASSERT_TRUE(streamed) << streamed.error();

    // All three requests, the streamed one included, must carry the same path and headers.
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/v1/chat/completions");
        EXPECT_EQ(r.header("User-Agent"), "tavrin-agent/1.0");
        EXPECT_EQ(r.header("Authorization"), "Bearer sk-1");
    }
}

struct StreamCase {
    const char* name;
    FakeOpenAi::Fault fault;
    std::vector<std::string> pieces;
    // nullopt means the stream must succeed with `pieces`; otherwise it must fail with this text.
    std::optional<std::string> error; // the start of the error text
};

TEST_F(ChatClientTest, StreamedAnswerYieldsThePiecesOrOneFailureText)
{
    // Set once for all cases; the second piece holds a line feed, which must come back inside one
    // piece.
    fake.set_chat_pieces({"第一", "段\n落"});
    const std::vector<StreamCase> cases = {
        {"pieces", FakeOpenAi::Fault::none, {"第一", "段\n落"}, std::nullopt},
        {"characters split between chunks", FakeOpenAi::Fault::split_utf8, {"第一", "段\n落"}, std::nullopt},
        {"no [DONE]", FakeOpenAi::Fault::no_done, {"第一", "段\n落"}, std::nullopt},
        {"nothing but roles", FakeOpenAi::Fault::role_only, {}, std::nullopt},
        {"500 without its body", FakeOpenAi::Fault::status_500, {}, "LLM API错误: 500 Internal Server Error"},
        {"401 without its body", FakeOpenAi::Fault::status_401, {}, "LLM API错误: 401 Unauthorized"},
        {"connection closed", FakeOpenAi::Fault::close, {}, "LLM API请求失败: "},
    };
    auto chat = make(fake.base_url());
    for (const auto& c : cases) {
        // Each case sets its own fault without clearing, replacing the previous case's.
        fake.set_chat_fault(c.fault);
        auto got = run_on(io, read_stream(chat, "q"));
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().starts_with(*c.error)) << c.name << ": " << got.error();
            // A prefix ending in ": " must be followed by some detail; any other expected text
            // must match exactly.
            if (c.error->ends_with(": "))
                EXPECT_GT(got.error().size(), c.error->size()) << c.name;
            else
                EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.pieces) << c.name;
        }
    }
}

TEST_F(ChatClientTest, DroppingAStreamEndsItsRequestAndTheClientGoesOn)
{
    auto chat = make(fake.base_url());
    // The fake sends a first piece and then keeps the stream open, so only dropping the stream on
    // the client side can end the request.
    fake.set_chat_fault(FakeOpenAi::Fault::stream_hang);
    // `enough` of 1 returns after "Hello", and the coroutine's stream is destroyed when `run_on`
    // completes.
    auto first = run_on(io, read_stream(chat, "q", 1));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->front(), "Hello");
    EXPECT_TRUE(fake.wait_for_open_connections(0)) << "the dropped stream kept its request open";

    // The same client must still answer normally after the abandoned stream.
    fake.set_chat_fault(FakeOpenAi::Fault::none);
    auto next = complete(*chat);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, "Hello world");
}

} // namespace
} // namespace zelvo
