// The embeddings client: one request per call on the calling worker's HTTP client, the answer
// read into vectors of 32-bit floats, every failure an English error text.
#include "embedder/embedder.hpp"

#include "http_client/client.hpp"

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

namespace zelvo {

boost::system::result<std::shared_ptr<Embedder>, std::string>
Embedder::create(std::span<const boost::asio::any_io_executor> workers, std::string api_url, std::string api_key,
                 std::string model, EmbedderBounds bounds)
{
    std::vector<WorkerClient> clients;
    clients.reserve(workers.size());
    http_client::ClientOptions options;
    options.stall_timeout = bounds.question_silence;
    for (const auto& executor : workers) {
        auto client = http_client::Client::create(executor, options);
        if (!client) return client.error();
        clients.push_back({executor, std::move(*client)});
    }
    if (clients.empty()) return std::string("no executor for the HTTP client");
    return std::make_shared<Embedder>(std::move(api_url), std::move(api_key), std::move(model), std::move(clients),
                                      bounds);
}

boost::system::result<std::shared_ptr<Embedder>, std::string> Embedder::create(boost::asio::any_io_executor executor,
                                                                               std::string api_url, std::string api_key,
                                                                               std::string model, EmbedderBounds bounds)
{
    return create(std::span(&executor, 1), std::move(api_url), std::move(api_key), std::move(model), bounds);
}

Embedder::Embedder(std::string api_url, std::string api_key, std::string model, std::vector<WorkerClient> clients,
                   EmbedderBounds bounds)
    : api_url_(std::move(api_url)), api_key_(std::move(api_key)), model_(std::move(model)),
      clients_(std::move(clients)), bounds_(bounds)
{
}

http_client::Client& Embedder::client_for(const boost::asio::any_io_executor& executor) const
{
    // Executors are told apart by their execution context: two handles of one io_context may
    // differ in their properties (work tracking, say) and still run on the same thread.
    constexpr auto context = boost::asio::execution::context_as<boost::asio::execution_context&>;
    boost::asio::execution_context& own = boost::asio::query(executor, context);
    for (const auto& worker : clients_)
        if (&boost::asio::query(worker.executor, context) == &own) return *worker.client;
    return *clients_.front().client;
}

// The texts are freed here, once written out: a call may wait on the service for minutes, and a
// large document's thousands of small strings held meanwhile would be scattered through the heap.
std::string Embedder::request_body(nlohmann::json input) const
{
    // nlohmann writes object keys in ascending byte order: "input", then "model".
    nlohmann::json body = nlohmann::json::object();
    body["input"] = std::move(input);
    body["model"] = model_;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<boost::system::result<EmbeddingsAnswer, std::string>>
Embedder::request(nlohmann::json input, bool first_item_only) const
{
    http_client::Request request;
    request.url = api_url_ + "/embeddings";
    request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    if (!first_item_only) request.stall_timeout = bounds_.batch_silence(input.size());
    request.body = request_body(std::move(input));

    if (!first_item_only) co_return co_await request_streamed(std::move(request));
    auto executor = co_await boost::asio::this_coro::executor;
    auto response = co_await client_for(executor).post(std::move(request));
    if (!response) co_return "Embedding API request failed: " + response.error();
    if (!response->is_success()) {
        std::string text = response->body_error ? std::string() : std::move(response->body);
        co_return "Embedding API error " + http_client::status_line(response->status) + ": " + text;
    }
    if (response->body_error) co_return "Failed to parse embedding response: " + *response->body_error;
    auto answer = read_embeddings_answer(response->body, first_item_only);
    if (!answer) co_return "Failed to parse embedding response: " + answer.error();
    co_return std::move(*answer);
}

boost::asio::awaitable<boost::system::result<EmbeddingsAnswer, std::string>>
Embedder::request_streamed(http_client::Request request) const
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto stream = co_await client_for(executor).post_streamed(std::move(request));
    if (!stream) co_return "Embedding API request failed: " + stream.error();
    if (!(*stream)->is_success()) {
        std::string text;
        for (;;) {
            auto piece = co_await (*stream)->next_chunk();
            if (!piece) {
                text.clear(); // a body that broke off is not shown
                break;
            }
            if (!*piece) break;
            text += **piece;
        }
        co_return "Embedding API error " + http_client::status_line((*stream)->status()) + ": " + text;
    }

    // Each piece is read as it comes, on this task: the vectors grow while the body arrives.
    // Once the reader has failed the rest is only drained, to learn whether the body was whole.
    EmbeddingsAnswerReader reader(false);
    for (;;) {
        auto piece = co_await (*stream)->next_chunk();
        if (!piece) co_return "Failed to parse embedding response: " + piece.error();
        if (!*piece) break;
        reader.write(**piece);
    }
    auto answer = reader.finish();
    if (!answer) co_return "Failed to parse embedding response: " + answer.error();
    co_return std::move(*answer);
}

boost::asio::awaitable<boost::system::result<Embedding, std::string>> Embedder::embed(std::string text) const
{
    auto answer = co_await request(nlohmann::json(std::move(text)), true);
    if (!answer) co_return answer.error();
    const char* const none = "No embedding in response";
    if (!answer->root_is_object || !answer->data || answer->data->empty()) co_return std::string(none);
    auto& first = answer->data->front();
    if (!first.is_object || !first.embedding) co_return std::string(none);
    co_return std::move(*first.embedding);
}

boost::asio::awaitable<boost::system::result<std::vector<Embedding>, std::string>>
Embedder::embed_batch(std::span<const std::string_view> texts) const
{
    if (texts.empty()) co_return std::vector<Embedding>{};
    nlohmann::json input = nlohmann::json::array();
    for (std::string_view text : texts)
        input.push_back(text);
    auto answer = co_await request(std::move(input), false);
    if (!answer) co_return answer.error();
    if (!answer->root_is_object || !answer->data) co_return std::string("No data in response");

    // Items without an unsigned integer "index" or without an "embedding" array are left out;
    // equal indices keep the answer's order.
    auto& items = *answer->data;
    std::erase_if(items,
                  [](const EmbeddingsAnswer::Item& item) { return !item.is_object || !item.index || !item.embedding; });
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.index < *b.index; });
    std::vector<Embedding> embeddings;
    embeddings.reserve(items.size());
    for (auto& item : items)
        embeddings.push_back(std::move(*item.embedding));
    co_return embeddings;
}

} // namespace zelvo
