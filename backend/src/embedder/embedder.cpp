// The embeddings client: one request per call on the shared HTTP client, the answer read into
// vectors of 32-bit floats, every failure an English error text.
#include "embedder/embedder.hpp"

#include "http_client/client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zelvo {

boost::system::result<std::shared_ptr<Embedder>, std::string> Embedder::create(boost::asio::any_io_executor executor,
                                                                               std::string api_url, std::string api_key,
                                                                               std::string model)
{
    auto client = http_client::Client::create(std::move(executor));
    if (!client) return client.error();
    return std::make_shared<Embedder>(std::move(api_url), std::move(api_key), std::move(model), std::move(*client));
}

Embedder::Embedder(std::string api_url, std::string api_key, std::string model,
                   std::shared_ptr<http_client::Client> client)
    : api_url_(std::move(api_url)), api_key_(std::move(api_key)), model_(std::move(model)), client_(std::move(client))
{
}

boost::asio::awaitable<boost::system::result<EmbeddingsAnswer, std::string>> Embedder::request(nlohmann::json input,
                                                                                        bool first_item_only) const
{
    // nlohmann writes object keys in ascending byte order: "input", then "model".
    nlohmann::json body = nlohmann::json::object();
    body["input"] = std::move(input);
    body["model"] = model_;
    http_client::Request request;
    request.url = api_url_ + "/embeddings";
    request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto response = co_await client_->post(std::move(request));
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

boost::asio::awaitable<boost::system::result<std::vector<Embedding>, std::string>> Embedder::embed_batch(
    std::vector<std::string> texts) const
{
    if (texts.empty()) co_return std::vector<Embedding>{};
    nlohmann::json input = nlohmann::json::array();
    for (auto& text : texts) input.push_back(std::move(text));
    auto answer = co_await request(std::move(input), false);
    if (!answer) co_return answer.error();
    if (!answer->root_is_object || !answer->data) co_return std::string("No data in response");

    // Items without an unsigned integer "index" or without an "embedding" array are left out;
    // equal indices keep the answer's order.
    auto& items = *answer->data;
    std::erase_if(items, [](const EmbeddingsAnswer::Item& item) { return !item.is_object || !item.index || !item.embedding; });
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.index < *b.index; });
    std::vector<Embedding> embeddings;
    embeddings.reserve(items.size());
    for (auto& item : items) embeddings.push_back(std::move(*item.embedding));
    co_return embeddings;
}

} // namespace zelvo
