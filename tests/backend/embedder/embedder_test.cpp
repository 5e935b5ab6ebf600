// The embeddings client against the fake service: the exact request, every failure text, and the
// reading of "data" (first item for one text; sorted, filtered items for a batch).
#include "embedder/embedder.hpp"

#include "support/fake_openai.hpp"
#include "support/run_on.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <regex>
#include <thread>

namespace asio = boost::asio;
using zelvo::Embedder;
using zelvo::Embedding;
using zelvo::test::FakeOpenAi;
using zelvo::test::run_on;

namespace {

// The vector length the fake returns, and the length asked of embedding_for, so expected vectors
// match the fake's.
constexpr std::size_t dims = 4;

class EmbedderTest : public ::testing::Test {
protected:
    // A failed create records a test failure with its error text and returns a null pointer.
    std::shared_ptr<Embedder> make(std::string url, std::string key = "key", std::string model = "m")
    {
        auto embedder = Embedder::create(io.get_executor(), std::move(url), std::move(key), std::move(model));
        EXPECT_TRUE(embedder) << embedder.error();
        return embedder ? *embedder : nullptr;
    }
    boost::system::result<Embedding, std::string> embed(Embedder& embedder, std::string text)
    {
        return run_on(io, embedder.embed(std::move(text)));
    }
    boost::system::result<std::vector<Embedding>, std::string> embed_batch(Embedder& embedder,
                                                                           std::vector<std::string> texts)
    {
        // embed_batch takes views; texts is a parameter that outlives the whole run_on call, so
        // the views stay valid until the result is back.
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        return run_on(io, embedder.embed_batch(views));
    }
    // The embed and batch answers for a scripted 200 body.
    void reply_with(std::string body) { fake.set_embeddings_reply({200, "application/json", std::move(body)}); }

    FakeOpenAi fake{FakeOpenAi::Options{.dimensions = dims}};
    asio::io_context io;
};

} // namespace

TEST_F(EmbedderTest, EmbedSendsTheExactRequestAndReturnsTheVector)
{
    // The expected body shows the quote escaped, the UTF-8 letter passed through unescaped, and
    // input written before model; the request carries no User-Agent header.
    auto embedder = make(fake.base_url(), "sk-123", "text-embedding-3-small");
    auto vector = embed(*embedder, "héllo \"world\"");
    ASSERT_TRUE(vector.has_value()) << vector.error();
    EXPECT_EQ(*vector, FakeOpenAi::embedding_for("héllo \"world\"", dims));

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/embeddings");
    EXPECT_EQ(requests[0].body, R"({"input":"héllo \"world\"","model":"text-embedding-3-small"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-123");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("User-Agent"));
}

TEST_F(EmbedderTest, UrlIsPlainConcatenationAndAnEmptyKeyStillSendsBearer)
{
    // A trailing slash on the base URL is not trimmed, so the target gets a double slash; an empty
    // key still sends 'Bearer ' with its space.
    auto embedder = make(fake.base_url() + "/", "");
    ASSERT_TRUE(embed(*embedder, "x").has_value());
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1//embeddings");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer ");
}

TEST_F(EmbedderTest, BatchSendsOneRequestWithAllTextsInOrder)
{
    auto embedder = make(fake.base_url());
    auto vectors = embed_batch(*embedder, {"one", "two", "three"});
    ASSERT_TRUE(vectors.has_value()) << vectors.error();
    ASSERT_EQ(vectors->size(), 3u);
    EXPECT_EQ((*vectors)[0], FakeOpenAi::embedding_for("one", dims));
    EXPECT_EQ((*vectors)[2], FakeOpenAi::embedding_for("three", dims));
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    // One request carries all three texts as a JSON array in input order, and the results come
    // back in that order.
    EXPECT_EQ(requests[0].body, R"({"input":["one","two","three"],"model":"m"})");
}

// A document's answer comes in many pieces off the wire; each vector is read whole and in place.
TEST_F(EmbedderTest, ALargeBatchAnswerIsReadAsItArrives)
{
    // 6000 texts make an answer large enough to arrive over many reads; each vector is checked by
    // position against its own text.
    auto embedder = make(fake.base_url());
    std::vector<std::string> texts;
    for (int i = 0; i < 6000; ++i)
        texts.push_back("text number " + std::to_string(i));
    auto vectors = embed_batch(*embedder, texts);
    ASSERT_TRUE(vectors.has_value()) << vectors.error();
    ASSERT_EQ(vectors->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ((*vectors)[i], FakeOpenAi::embedding_for(texts[i], dims)) << i;
}

namespace {

// A service on a port of its own for one request: it reads the request whole, stays silent for
// `delay`, then writes `answer` (the raw HTTP bytes) and closes the connection.
class OneAnswerServer {
public:
    OneAnswerServer(std::string answer, std::chrono::milliseconds delay = {})
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this, answer = std::move(answer), delay] { serve(answer, delay); })
    {
    }
    ~OneAnswerServer()
    {
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    // A raw 200 response with the body's exact Content-Length and Connection: close, so the client
    // reads one whole body on a connection that then ends.
    static std::string json_answer(std::string_view body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }

private:
    // Accepts a single connection and answers it once; any socket error ends the thread without an
    // answer.
    void serve(const std::string& answer, std::chrono::milliseconds delay)
    {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::string request;
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        char buffer[4096];
        // Reads until the head's blank line is in and then Content-Length more bytes: with the
        // head ending at offset 100 and Content-Length 50, reading stops once 100 + 4 + 50 = 154
        // bytes are in, the 4 being the CRLFCRLF.
        while (head_end == std::string::npos || request.size() < head_end + 4 + length) {
            const std::size_t got = socket.read_some(asio::buffer(buffer), ec);
            if (ec) return;
            request.append(buffer, got);
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                const auto at = request.find("Content-Length: ");
                // 16 is the length of 'Content-Length: '; the header counts only inside the head,
                // stoul stops at the CR, and a request without it is taken to have no body.
                if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
            }
        }
        // The silence the client sees comes after the whole request was read, before any byte of
        // the answer.
        std::this_thread::sleep_for(delay);
        asio::write(socket, asio::buffer(answer), ec);
        // Shutting down the send side ends the stream, so an answer shorter than its
        // Content-Length reaches the client as a transfer that breaks off.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

} // namespace

// A 200 answer whose body breaks off part way: the broken transfer is reported, not the JSON
// that it cut short.
TEST_F(EmbedderTest, ABatchAnswerThatBreaksOffReportsTheTransfer)
{
    // Content-Length promises 100000 bytes but the body stops inside the second vector; the error
    // must carry the parse prefix with some text after it, and not be a JSON parse error.
    OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                           R"({"data":[{"embedding":[1,2,3,4],"index":0},{"embedding":[1,)");
    auto embedder = make(server.url());
    auto vectors = embed_batch(*embedder, {"a", "b"});
    ASSERT_FALSE(vectors.has_value());
    const std::string prefix = "Failed to parse embedding response: ";
    EXPECT_EQ(vectors.error().rfind(prefix, 0), 0u) << vectors.error();
    EXPECT_EQ(vectors.error().find("parse error"), std::string::npos) << vectors.error();
    EXPECT_GT(vectors.error().size(), prefix.size());
}

// A service embeds a document's whole batch before it sends a byte: the batch's call waits for
// as long as its inputs need, beyond the silence that ends a question's call, and no longer.
TEST_F(EmbedderTest, ADocumentsBatchMayStaySilentForWhatItsInputsNeed)
{
    // question_silence bounds a single embed call; batch_floor plus batch_per_input for each input
    // bounds a batch.
    const zelvo::EmbedderBounds bounds{.question_silence = std::chrono::milliseconds(200),
                                       .batch_floor = std::chrono::milliseconds(200),
                                       .batch_per_input = std::chrono::milliseconds(400)};
    // 700 ms lies between the one-input allowance (600 ms) and the three-input one (1400 ms), and
    // above the question's 200 ms.
    const auto delay = std::chrono::milliseconds(700);
    const std::string answer = OneAnswerServer::json_answer(
        R"({"data":[{"embedding":[1],"index":0},{"embedding":[2],"index":1},{"embedding":[3],"index":2}]})");
    // Each block starts its own server, since a OneAnswerServer answers one connection only; its
    // destructor joins the server thread at the block's end.
    auto make_bounded = [&](const OneAnswerServer& server) {
        auto embedder = Embedder::create(io.get_executor(), server.url(), "key", "m", bounds);
        EXPECT_TRUE(embedder) << embedder.error();
        return *embedder;
    };
    // The timeout text ends with the bound in milliseconds, which is how the blocks below tell
    // which bound applied.
    const std::string timed_out = "Embedding API request failed: Timeout was reached: Nothing received for ";
    {
        // Three inputs: 200 ms + 3 x 400 ms of silence allowed.
        OneAnswerServer server(answer, delay);
        auto vectors = embed_batch(*make_bounded(server), {"a", "b", "c"});
        ASSERT_TRUE(vectors.has_value()) << vectors.error();
        EXPECT_EQ(*vectors, (std::vector<Embedding>{{1}, {2}, {3}}));
    }
    {
        // One input: 600 ms, less than the service takes.
        OneAnswerServer server(answer, delay);
        auto vectors = embed_batch(*make_bounded(server), {"a"});
        ASSERT_FALSE(vectors.has_value());
        EXPECT_EQ(vectors.error(), timed_out + "600 milliseconds");
    }
    {
        // A question keeps the silence bound of the model calls.
        OneAnswerServer server(answer, delay);
        auto vector = embed(*make_bounded(server), "a");
        ASSERT_FALSE(vector.has_value());
        EXPECT_EQ(vector.error(), timed_out + "200 milliseconds");
    }
}

TEST_F(EmbedderTest, EmptyBatchSendsNothing)
{
    // An empty list gives an empty result, and the fake records no request at all.
    auto embedder = make(fake.base_url());
    auto vectors = embed_batch(*embedder, {});
    ASSERT_TRUE(vectors.has_value());
    EXPECT_TRUE(vectors->empty());
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EmbedderTest, SharedClientReusesItsConnection)
{
    auto embedder = make(fake.base_url());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(embed(*embedder, "q" + std::to_string(i)).has_value());
    // Three calls on one client share one accepted connection.
    EXPECT_EQ(fake.connections_accepted(), 1u);
}

// One client per worker thread: a call runs its transfer on the worker it was made on (each
// worker's loop is run alone here, so a transfer handed to another worker would never finish),
// each worker keeps its own connection, and a call from any other thread uses the first client.
TEST_F(EmbedderTest, EachWorkerThreadUsesAClientOfItsOwn)
{
    // Each context is run on this thread alone and one at a time, so a call completes only if its
    // transfer runs on the context it was spawned on.
    asio::io_context first, second, outside;
    const std::vector<asio::any_io_executor> workers{first.get_executor(), second.get_executor()};
    auto built = Embedder::create(workers, fake.base_url(), "key", "m");
    ASSERT_TRUE(built) << built.error();
    auto embedder = *built;
    // Spawns embed on context, runs it for at most 10 seconds and restarts it for the next use;
    // out stays empty if the call did not complete in that time.
    auto embed_alone_on = [&](asio::io_context& context, std::string text) {
        std::optional<boost::system::result<Embedding, std::string>> out;
        asio::co_spawn(context, embedder->embed(text), [&](std::exception_ptr, auto value) { out.emplace(value); });
        context.run_for(std::chrono::seconds(10));
        context.restart();
        return out;
    };
    // Alternating first, second, first, second: each worker opens one connection and reuses it, so
    // two connections in total.
    for (auto* context : {&first, &second, &first, &second}) {
        auto vector = embed_alone_on(*context, "on a worker");
        ASSERT_TRUE(vector.has_value()) << "the transfer did not run on the caller's worker";
        ASSERT_TRUE(vector->has_value()) << vector->error();
        EXPECT_EQ(**vector, FakeOpenAi::embedding_for("on a worker", dims));
    }
    EXPECT_EQ(fake.connections_accepted(), 2u);

    // A call from outside runs its transfer on the first client, so first needs a thread of its
    // own; the work guard keeps first.run from returning while it has nothing to do yet.
    auto keep_first = asio::make_work_guard(first);
    std::thread first_thread([&] { first.run(); });
    auto vector = embed_alone_on(outside, "from outside");
    // Releasing the guard lets first.run return once its work is done, so the join ends.
    keep_first.reset();
    first_thread.join();
    ASSERT_TRUE(vector.has_value() && vector->has_value());
    EXPECT_EQ(**vector, FakeOpenAi::embedding_for("from outside", dims));
    EXPECT_EQ(fake.connections_accepted(), 2u); // the first worker's connection, reused
}

TEST_F(EmbedderTest, UnreachableServiceIsARequestFailure)
{
    // The acceptor binds a free port and releases it when probe's scope ends, leaving a port with
    // no listener in this test.
    unsigned short port;
    {
        asio::io_context probe;
        asio::ip::tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
    }
    auto embedder = make("http://127.0.0.1:" + std::to_string(port) + "/v1");
    for (bool batch : {false, true}) {
        // Both the single and the batch path report the 'Embedding API request failed: ' prefix
        // with some detail after it.
        std::string error = batch ? embed_batch(*embedder, {"a"}).error() : embed(*embedder, "a").error();
        EXPECT_EQ(error.rfind("Embedding API request failed: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("Embedding API request failed: ").size());
    }
    // A malformed URL and a key that is no valid header value fail the same way.
    EXPECT_EQ(embed(*make("not a url"), "a").error().rfind("Embedding API request failed: ", 0), 0u);
    EXPECT_EQ(embed(*make(fake.base_url(), "bad\nkey"), "a").error().rfind("Embedding API request failed: ", 0), 0u);
    // None of these failures reached the fake: the first calls went to another port, and the
    // malformed URL and the bad key fail before anything is sent.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EmbedderTest, ErrorStatusesCarryStatusLineAndBody)
{
    auto embedder = make(fake.base_url());
    // The text is 'Embedding API error', the status code, the reason phrase and the body as sent;
    // 599 has no phrase, shown as <unknown status code>, and an empty body leaves the text ending
    // in ': '.
    fake.set_embeddings_fault(FakeOpenAi::Fault::status_401);
    EXPECT_EQ(embed(*embedder, "a").error(),
              R"(Embedding API error 401 Unauthorized: {"error":{"message":"Invalid API key"}})");
    EXPECT_EQ(embed_batch(*embedder, {"a"}).error(),
              R"(Embedding API error 401 Unauthorized: {"error":{"message":"Invalid API key"}})");
    fake.set_embeddings_fault(FakeOpenAi::Fault::status_500);
    EXPECT_EQ(embed(*embedder, "a").error(), "Embedding API error 500 Internal Server Error: internal error");
    fake.set_embeddings_reply({429, "text/plain", "slow down"});
    EXPECT_EQ(embed(*embedder, "a").error(), "Embedding API error 429 Too Many Requests: slow down");
    fake.set_embeddings_reply({599, "text/plain", ""});
    EXPECT_EQ(embed(*embedder, "a").error(), "Embedding API error 599 <unknown status code>: ");
}

TEST_F(EmbedderTest, NonJsonSuccessIsAParseFailure)
{
    auto embedder = make(fake.base_url());
    // A 200 body that is not JSON fails in both paths with the parse prefix, and the message
    // contains the parser's 'parse error'.
    fake.set_embeddings_fault(FakeOpenAi::Fault::not_json);
    for (bool batch : {false, true}) {
        std::string error = batch ? embed_batch(*embedder, {"a"}).error() : embed(*embedder, "a").error();
        EXPECT_EQ(error.rfind("Failed to parse embedding response: ", 0), 0u) << error;
        EXPECT_NE(error.find("parse error"), std::string::npos) << error;
    }
}

TEST_F(EmbedderTest, EmbedTakesTheFirstItemsEmbeddingArray)
{
    auto embedder = make(fake.base_url());
    // Only data's first element is read: it must be an object whose embedding is an array;
    // non-numbers inside are skipped, an empty array is a valid empty vector, and later items
    // never stand in for a bad first one.
    const std::pair<const char*, std::optional<Embedding>> cases[] = {
        {R"({})", std::nullopt},
        {R"([{"embedding":[1]}])", std::nullopt},
        {R"({"data":{"embedding":[1]}})", std::nullopt},
        {R"({"data":[]})", std::nullopt},
        {R"({"data":[{"embedding":null}]})", std::nullopt},
        {R"({"data":[{"embedding":{"0":1}}]})", std::nullopt},
        {R"({"data":[{}]})", std::nullopt},
        {R"({"data":[[1,2]]})", std::nullopt},
        {R"({"data":[{"index":0}, {"embedding":[1]}]})", std::nullopt},
        {R"({"data":[{"embedding":[]}]})", Embedding{}},
        {R"({"data":[{"embedding":["a",1,null,2]}]})", Embedding{1.0f, 2.0f}},
        {R"({"data":[{"embedding":[0.5],"index":7},{"embedding":[9]}]})", Embedding{0.5f}},
    };
    for (const auto& [body, expected] : cases) {
        reply_with(body);
        auto vector = embed(*embedder, "a");
        if (!expected) {
            ASSERT_FALSE(vector.has_value()) << body;
            EXPECT_EQ(vector.error(), "No embedding in response") << body;
        } else {
            ASSERT_TRUE(vector.has_value()) << body << ": " << vector.error();
            EXPECT_EQ(*vector, *expected) << body;
        }
    }
    // Drops the reply scripted above before the fake's missing_field fault is set.
    fake.clear_overrides();
    fake.set_embeddings_fault(FakeOpenAi::Fault::missing_field);
    EXPECT_EQ(embed(*embedder, "a").error(), "No embedding in response");
}

TEST_F(EmbedderTest, BatchSortsByIndexAndSkipsUnusableItems)
{
    auto embedder = make(fake.base_url());
    // A batch needs data to be an array; an item is kept only as an object with an unsigned
    // integer index and an array embedding, items are sorted by index, and their count is not
    // checked against the number of texts.
    const std::pair<const char*, std::optional<std::vector<Embedding>>> cases[] = {
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"data":null})", std::nullopt},
        {R"({"data":{}})", std::nullopt},
        {R"({"data":[]})", std::vector<Embedding>{}},
        {R"({"data":[{"index":2,"embedding":[2]},{"index":0,"embedding":[0]},{"index":1,"embedding":[1]}]})",
         std::vector<Embedding>{{0}, {1}, {2}}},
        // Equal indices keep the order of the answer.
        {R"({"data":[{"index":0,"embedding":[5]},{"index":0,"embedding":[6]}]})", std::vector<Embedding>{{5}, {6}}},
        // "1", 1.5, -1, 1.0, 1e0, no "embedding", a non-array one and a non-object are left out.
        {R"({"data":[{"index":"1","embedding":[1]},{"index":1.5,"embedding":[1]},{"index":-1,"embedding":[1]},
                     {"index":1.0,"embedding":[1]},{"index":1e0,"embedding":[1]},{"index":3},
                     {"index":4,"embedding":"x"},7,{"index":2,"embedding":[2]},{"embedding":[9]}]})",
         std::vector<Embedding>{{2}}},
        // Three texts may yield two embeddings without an error.
        {R"({"data":[{"index":0,"embedding":[0]},{"index":2,"embedding":[2]}]})", std::vector<Embedding>{{0}, {2}}},
    };
    for (const auto& [body, expected] : cases) {
        reply_with(body);
        auto vectors = embed_batch(*embedder, {"a", "b", "c"});
        if (!expected) {
            ASSERT_FALSE(vectors.has_value()) << body;
            EXPECT_EQ(vectors.error(), "No data in response") << body;
        } else {
            ASSERT_TRUE(vectors.has_value()) << body << ": " << vectors.error();
            EXPECT_EQ(*vectors, *expected) << body;
        }
    }
}

// Reads body with first_item_only set and returns the first item's vector, or an empty one when
// any level is missing; a failed read also records a test failure.
Embedding first_embedding(std::string_view body)
{
    auto answer = zelvo::read_embeddings_answer(body, true);
    EXPECT_TRUE(answer.has_value()) << body;
    if (!answer || !answer->data || answer->data->empty() || !answer->data->front().embedding) return {};
    return *answer->data->front().embedding;
}

TEST(EmbeddingsAnswer, NumbersOfEveryKindBecomeNearestFloats)
{
    // Of the 13 elements, the string, null, true, the array and the object are dropped, leaving 8.
    Embedding values = first_embedding(R"({"data":[{"embedding":
        ["s", 1, null, -2, true, 0.1, [3], {"a":4}, 18446744073709551615, 1e39, -1e39, 3.4028235e38, 1e-50]}]})");
    // Each number is read as a double then narrowed to float: 1e39 and -1e39 become infinities,
    // 3.4028235e38 rounds to FLT_MAX and 1e-50 underflows to 0.
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], -2.0f);
    EXPECT_EQ(values[2], static_cast<float>(0.1)); // through 64 bits, then to 32
    EXPECT_EQ(values[3], 18446744073709551615.0f);
    EXPECT_EQ(values[4], std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[5], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[6], FLT_MAX);
    EXPECT_EQ(values[7], 0.0f);
}

TEST(EmbeddingsAnswer, KeepsOnlyUnsignedIntegerIndices)
{
    // With first_item_only off, all 8 items are kept even without an embedding; an index survives
    // only as an integer literal from 0 to 2^64 − 1, so 1e0, negatives, arrays, objects and
    // booleans give none.
    auto answer = zelvo::read_embeddings_answer(R"({"data":[{"index":18446744073709551615,"embedding":[1]},
        {"index":18446744073709551616,"embedding":[1]}, {"index":0,"embedding":["x"]}, {"index":1e0,"embedding":[]},
        {"index":-1}, {"index":[0]}, {"index":{"n":0}}, {"index":true}]})",
                                                false);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->data.has_value());
    const auto& items = *answer->data;
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].index, 18446744073709551615ull);
    EXPECT_EQ(items[0].embedding, Embedding{1.0f});
    EXPECT_EQ(items[1].index, std::nullopt); // past 64 bits: a float
    EXPECT_EQ(items[2].index, 0u);
    // ["x"] holds no number, so it reads as an empty vector rather than no vector.
    EXPECT_EQ(items[2].embedding, Embedding{});
    for (std::size_t i = 3; i < items.size(); ++i)
        EXPECT_EQ(items[i].index, std::nullopt) << i;
}

// A key written twice keeps its last value, at every level that is read, and keys inside other
// values never count.
TEST(EmbeddingsAnswer, RepeatedKeysKeepTheirLastValue)
{
    // Only the last value of a repeated key is read, even when an earlier one was usable; an
    // embedding key nested in meta, or a data key nested in x, is ignored.
    const std::pair<const char*, Embedding> cases[] = {
        {R"({"data":[{"embedding":[1]}],"data":[{"embedding":[2]}]})", {2}},
        {R"({"data":[{"embedding":[1],"embedding":[2,3]}]})", {2, 3}},
        {R"({"data":[{"embedding":[1],"meta":{"embedding":[9]}}],"x":{"data":[{"embedding":[8]}]}})", {1}},
        {R"({"data":[{"embedding":[1],"embedding":{"a":1},"embedding":[4]}]})", {4}},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(first_embedding(body), expected) << body;

    // The second data, null, replaces the first, so data is absent rather than the earlier array.
    auto gone = zelvo::read_embeddings_answer(R"({"data":[{"embedding":[1]}],"data":null})", true);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->data.has_value());
    // 1 then "1" leaves no index; "1" then 2 leaves 2: only the last value decides.
    auto index = zelvo::read_embeddings_answer(R"({"data":[{"index":1,"index":"1"},{"index":"1","index":2}]})", false);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ((*index->data)[0].index, std::nullopt);
    EXPECT_EQ((*index->data)[1].index, 2u);
}

TEST(EmbeddingsAnswer, FirstItemOnlyStillChecksTheRest)
{
    // With first_item_only the reader keeps one item even when it is not an object, yet still
    // reads the rest of the body: an error in a later item or text after the root fails the whole
    // read.
    auto answer = zelvo::read_embeddings_answer(R"({"data":[[1],{"embedding":[2]},{"embedding":[3]}]})", true);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->data->size(), 1u);
    EXPECT_FALSE(answer->data->front().is_object);
    // A fault after the first item is still a parse error, with the reader's own text.
    auto broken = zelvo::read_embeddings_answer(R"({"data":[{"embedding":[2]},{"embedding":[3,]}]})", true);
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
    auto trailing = zelvo::read_embeddings_answer(R"({"data":[]} x)", true);
    ASSERT_FALSE(trailing.has_value());
    EXPECT_NE(trailing.error().find("parse error"), std::string::npos) << trailing.error();
}

// A body that a JSON value's reading refuses is refused, whole and in pieces, as a parse error.
TEST(EmbeddingsAnswer, BodiesThatAreNoJsonTextAreParseErrors)
{
    // Each body is one nlohmann refuses; it must fail both read whole and fed one byte at a time,
    // with the same message, starting 'parse error: '.
    for (const char* body :
         {"", "   ", "this is not json", R"({"data":[1,]})", R"({"data":[{"embedding":[1e999999]}]})",
          R"({"data":[{"embedding":[-1e400]}]})", "{\"data\":\"\x01\"}", R"([1] [2])", R"({"data":[{"index":0}])",
          "\xEF\xBB{}", "\xEF\xBB\xBF", R"({"a":"\ud800"})", "{\"a\":\"\xC3\"}", R"({"data":[01]})",
          R"({"data":[1.]})"}) {
        EXPECT_FALSE(nlohmann::json::accept(body)) << body;
        auto answer = zelvo::read_embeddings_answer(body, false);
        ASSERT_FALSE(answer.has_value()) << body;
        EXPECT_EQ(answer.error().rfind("parse error: ", 0), 0u) << answer.error();
        zelvo::EmbeddingsAnswerReader reader(false);
        for (const char* c = body; *c != 0; ++c)
            reader.write(std::string_view(c, 1));
        auto in_bytes = reader.finish();
        ASSERT_FALSE(in_bytes.has_value()) << body;
        EXPECT_EQ(in_bytes.error(), answer.error()) << body;
    }
}

namespace {

// What a JSON value's reading says the answer holds: the reading the embeddings reader must give.
zelvo::EmbeddingsAnswer answer_of(const nlohmann::json& value, bool first_item_only)
{
    // The expected reading from nlohmann's value: root_is_object always, data only for an object
    // root whose data is an array, and per item is_object, an unsigned index and the array
    // embedding's numbers as floats through double.
    zelvo::EmbeddingsAnswer answer;
    answer.root_is_object = value.is_object();
    if (!value.is_object() || !value.contains("data") || !value["data"].is_array()) return answer;
    answer.data.emplace();
    for (const auto& item : value["data"]) {
        // With first_item_only the loop stops after one item, whatever that item is.
        if (first_item_only && !answer.data->empty()) break;
        auto& got = answer.data->emplace_back();
        got.is_object = item.is_object();
        if (!item.is_object()) continue;
        if (item.contains("index") && item["index"].is_number_unsigned())
            got.index = item["index"].get<std::uint64_t>();
        if (!item.contains("embedding") || !item["embedding"].is_array()) continue;
        got.embedding.emplace();
        for (const auto& number : item["embedding"])
            if (number.is_number()) got.embedding->push_back(static_cast<float>(number.get<double>()));
    }
    return answer;
}

// Equal to the bit, so that -0 and 0 differ.
bool same_floats(const Embedding& a, const Embedding& b)
{
    // memcmp compares bit patterns, so -0 and 0 differ; it is only called when both vectors are
    // non-empty and of equal size.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Returns the name of the first field where the two readings differ, or an empty string when they
// agree; when neither has data nothing further is compared.
std::string differences(const zelvo::EmbeddingsAnswer& got, const zelvo::EmbeddingsAnswer& want)
{
    if (got.root_is_object != want.root_is_object) return "root_is_object";
    if (got.data.has_value() != want.data.has_value()) return "data present";
    if (!got.data) return {};
    if (got.data->size() != want.data->size()) return "item count";
    for (std::size_t i = 0; i < got.data->size(); ++i) {
        const auto& g = (*got.data)[i];
        const auto& w = (*want.data)[i];
        if (g.is_object != w.is_object || g.index != w.index || g.embedding.has_value() != w.embedding.has_value() ||
            (g.embedding && !same_floats(*g.embedding, *w.embedding)))
            return "item " + std::to_string(i);
    }
    return {};
}

// The body in pieces of `size` bytes, as it comes off the wire.
boost::system::result<zelvo::EmbeddingsAnswer, std::string> read_in_pieces(std::string_view body, std::size_t size,
                                                                           bool first_item_only)
{
    zelvo::EmbeddingsAnswerReader reader(first_item_only);
    // Cuts the body every size bytes, the last piece shorter; once write returns false no more
    // pieces are fed, and finish gives the outcome.
    for (std::size_t at = 0; at < body.size(); at += size) {
        // A copy of its own, so a read past the piece is a fault the sanitizer sees.
        const std::string piece(body.substr(at, size));
        if (!reader.write(piece)) break;
    }
    return reader.finish();
}

// Each reading of `body` (whole, and in pieces of several sizes) against a JSON value's reading:
// the same answer, or a failure for a body it refuses. Empty when they agree.
std::string check_against_library(const std::string& body, bool first_item_only)
{
    // A negative exponent of ten or more digits: the only case where the reader may report
    // exponent overflow while the library reads the body.
    static const std::regex huge_exponent("[eE]-[0-9]{10,}");
    std::optional<std::string> error;
    nlohmann::json value;
    try {
        // The library's parse decides: a body it throws on must fail every reading, and a body it
        // reads must give the same answer in every reading.
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
    }
    // Size 0 stands for reading the body whole; the other sizes cut it into pieces, from one byte
    // up.
    const std::size_t sizes[] = {0, 1, 2, 3, 7, 64};
    for (std::size_t size : sizes) {
        auto got = size == 0 ? zelvo::read_embeddings_answer(body, first_item_only)
                             : read_in_pieces(body, size, first_item_only);
        const std::string how = size == 0 ? "whole" : "pieces of " + std::to_string(size);
        // A reading that succeeds where the library failed is a mismatch; when both fail, the
        // messages are not compared.
        if (error && got) return how + ": read, the library says " + *error;
        if (error) continue;
        // The one reading that differs, by the parser's design (see embeddings_answer.hpp).
        if (!got && got.error() == "parse error: exponent overflow" && std::regex_search(body, huge_exponent)) continue;
        if (!got) return how + ": " + got.error() + ", the library reads it";
        if (auto diff = differences(*got, answer_of(value, first_item_only)); !diff.empty()) return how + ": " + diff;
    }
    return {};
}

} // namespace

// Answers of every shape the reader meets, each also cut short, broken and patched at random:
// whatever the body (escapes, non-ASCII strings, odd numbers, repeated keys, errors in any state
// of the grammar) and wherever the pieces are cut (inside a key, a number, a byte-order mark),
// the reading is nlohmann's reading of the same text.
TEST(EmbeddingsAnswer, EveryReadingIsNlohmannsReadingOfTheSameText)
{
    // The seeds cover pretty-printed text, non-object items, repeated keys, escapes and non-ASCII
    // text, non-object roots, out-of-range numbers, a leading byte-order mark, trailing whitespace
    // and keys written with escapes.
    const std::vector<std::string> seeds = {
        R"({"data":[{"embedding":[0.5,-1.25e-3,7,-0,1E+2],"index":0,"object":"embedding"},{"embedding":[3],"index":1}],"model":"m","object":"list"})",
        "{\n  \"object\": \"list\",\n  \"data\": [\n    {\n      \"object\": \"embedding\",\n      \"index\": 0,\n"
        "      \"embedding\": [\n        -0.0069,\n        0.0123,\r\n\t1e-7\n      ]\n    }\n  ],\n"
        "  \"usage\": {\"prompt_tokens\": 5, \"total_tokens\": 5}\n}\n",
        R"({"data":[{"index":2,"embedding":[1,2]},[],{},7,"x",null,true,false,{"embedding":{"a":[1]},"index":[0]}]})",
        R"({"data":[{"embedding":["s",null,true,[1,[2]],{"k":3},18446744073709551615,-9223372036854775808]}],"data":[{"embedding":[4],"embedding":[5,6],"index":3,"index":4}]})",
        R"({"m\u00e9ta":"caf\u00e9 \"q\" \\ \/ \b\f\n\r\t","data":[{"embedding":[1],"note":"héllo 知识"}],"x":[[],{},[[]],{"":{}}]})",
        R"([{"data":[1]}, 2, "three", [true, false, null]])",
        R"({"data":[{"embedding":[18446744073709551616,-9223372036854775809,1e400,1e-400,123456789012345678901234567890]}]})",
        R"(  "just a string"  )",
        "\xEF\xBB\xBF{\"data\":[{\"embedding\":[1,2],\"index\":0}]}",
        "{\"data\":[{\"embedding\":[1,2]}]}\n\n  ",
        R"({"data":[{"index":-0,"embedding":[-0,-0.0,0e5,1e-310,4.9e-324,2.5e-324,-9223372036854775808]},{"index":9223372036854775808,"embedding":[]}]})",
        R"({"d\u0061ta":[{"embeddin\u0067":[1],"\u0069ndex":1}],"dataa":null,"dat":null,"embedding":[2]})",
    };
    for (const auto& seed : seeds) {
        for (bool first_only : {false, true}) {
            auto fault = check_against_library(seed, first_only);
            EXPECT_TRUE(fault.empty()) << seed << "\n" << fault;
        }
    }

    // The "\x00" literal makes an empty string, since construction stops at the NUL, so the insert
    // code below turns an empty piece into one NUL byte.
    const std::string inserts[] = {"[",  "]",    "{",    "}",    ":",    ",",  "\"", "\\",     " ",
                                   "\n", "0",    "1",    "-",    ".",    "e",  "+",  "t",      "n",
                                   "x",  "\x01", "\xC3", "\xE9", "\x00", "00", "1.", "\"a\":", "[1,"};
    // A fixed seed makes every run edit the same bodies; random is a xorshift step reduced modulo
    // bound.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto random = [&](std::uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % bound);
    };
    int faults = 0;
    // Stops after 5 mismatches so a broken reader reports a handful of bodies rather than
    // thousands; odd rounds read with first_item_only.
    for (int round = 0; round < 6000 && faults < 5; ++round) {
        std::string body = seeds[random(seeds.size())];
        // One to three edits per body: case 0 truncates at at, case 1 erases one to three bytes,
        // and the other two cases insert a piece, so half of the edits are insertions.
        for (std::size_t edits = 1 + random(3); edits > 0; --edits) {
            const std::size_t at = random(body.size() + 1);
            switch (random(4)) {
            case 0:
                body.resize(at); // cut short
                break;
            case 1:
                if (at < body.size()) body.erase(at, 1 + random(3));
                break;
            default: {
                const auto& piece = inserts[random(std::size(inserts))];
                body.insert(at, piece.empty() ? std::string(1, '\0') : piece);
            }
            }
        }
        auto fault = check_against_library(body, round % 2 == 1);
        if (!fault.empty()) {
            ++faults;
            // The body is printed as a JSON string with non-ASCII escaped and invalid UTF-8
            // replaced, so raw bytes such as NUL stay readable in the log.
            ADD_FAILURE() << "body: "
                          << nlohmann::json(body).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << "\n"
                          << fault;
        }
    }
}

// The numbers of real vectors, written with 6 to 17 significant digits, with and without an
// exponent, and numbers halfway between two floats: each is the float nlohmann's reading gives,
// to the bit.
TEST(EmbeddingsAnswer, VectorNumbersAreTheNearestFloatsToTheBit)
{
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    // One embedding of 20000 numbers, checked against the library's reading of the same text.
    std::string body = R"({"data":[{"index":0,"embedding":[)";
    char number[40];
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits scaled by 2^-53 give [0, 1), so doubling and subtracting 1 gives a value
        // in [-1, 1); every seventh number is then scaled by 1e-6.
        double value = static_cast<double>(state >> 11) * 0x1p-53 * 2 - 1;
        if (i % 7 == 0) value *= 1e-6;
        if (i % 2 == 0) {
            // Halfway between two floats: a double a unit off decides the float.
            const float below = static_cast<float>(value);
            // The midpoint between a float and the next float toward 2, printed with 17
            // significant digits, so the nearest-float choice rests on digits far past a float's
            // own precision.
            value = (static_cast<double>(below) + static_cast<double>(std::nextafter(below, 2.0f))) / 2;
            std::snprintf(number, sizeof number, "%.17g", value);
        } else {
            // Precision 5 + i % 13 runs from 5 to 17; with %e it counts digits after the point,
            // one fewer than the significant digits, with %g the significant digits themselves;
            // every third i uses %e.
            std::snprintf(number, sizeof number, i % 3 == 0 ? "%.*e" : "%.*g", 5 + i % 13, value);
        }
        // A comma goes before every number but the first.
        body += (i == 0 ? "" : ",") + std::string(number);
    }
    body += "]}]}";
    const auto fault = check_against_library(body, false);
    EXPECT_TRUE(fault.empty()) << fault;
}
