// The embeddings client: one request per call on the shared HTTP client, the answer read into
// vectors of 32-bit floats, every failure an English error text.
#include "embedder/embedder.hpp"

#include "http_client/client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvo {

namespace {

// The nearest 32-bit float, overflowing to infinity as IEEE rounding does (a plain cast of a
// value beyond the float range is undefined).
float nearest_float(double value)
{
    double magnitude = std::fabs(value);
    if (magnitude <= static_cast<double>(FLT_MAX)) return static_cast<float>(value);
    // Half a unit in the last place above FLT_MAX still rounds down to it.
    constexpr double halfway_to_infinity = static_cast<double>(FLT_MAX) + 0x1p103;
    float rounded = magnitude < halfway_to_infinity ? FLT_MAX : std::numeric_limits<float>::infinity();
    return value < 0 ? -rounded : rounded;
}

} // namespace

std::shared_ptr<Embedder> Embedder::create(boost::asio::any_io_executor executor, std::string api_url,
                                           std::string api_key, std::string model)
{
    auto client = http_client::Client::create(std::move(executor));
    // Start-up cannot go on without the client; this is the one failure that is not a value.
    if (!client) throw std::runtime_error("Failed to build the embeddings HTTP client: " + client.error());
    return std::make_shared<Embedder>(std::move(api_url), std::move(api_key), std::move(model), std::move(*client));
}

Embedder::Embedder(std::string api_url, std::string api_key, std::string model,
                   std::shared_ptr<http_client::Client> client)
    : api_url_(std::move(api_url)), api_key_(std::move(api_key)), model_(std::move(model)), client_(std::move(client))
{
}

boost::asio::awaitable<boost::system::result<nlohmann::json, std::string>> Embedder::request(nlohmann::json input) const
{
    // nlohmann writes object keys in ascending byte order: "input", then "model".
    nlohmann::json body = nlohmann::json::object();
    body["input"] = std::move(input);
    body["model"] = model_;
    http_client::Request request;
    request.url = api_url_ + "/embeddings";
    request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    // A JSON value converts from a text too: errors are built explicitly.
    using Answer = boost::system::result<nlohmann::json, std::string>;
    auto fail = [](std::string text) { return Answer(boost::system::in_place_error, std::move(text)); };

    auto response = co_await client_->post(std::move(request));
    if (!response) co_return fail("Embedding API request failed: " + response.error());
    if (!response->is_success()) {
        std::string text = response->body_error ? std::string() : std::move(response->body);
        co_return fail("Embedding API error " + http_client::status_line(response->status) + ": " + text);
    }
    if (response->body_error) co_return fail("Failed to parse embedding response: " + *response->body_error);
    std::string parse_error;
    try {
        Answer parsed(boost::system::in_place_value, nlohmann::json::parse(response->body));
        co_return parsed;
    } catch (const nlohmann::json::exception& e) {
        parse_error = e.what();
    }
    co_return fail("Failed to parse embedding response: " + parse_error);
}

boost::asio::awaitable<boost::system::result<Embedding, std::string>> Embedder::embed(std::string text) const
{
    nlohmann::json input(std::move(text));
    auto answer = co_await request(std::move(input));
    if (!answer) co_return answer.error();
    const nlohmann::json& root = *answer;
    if (!root.is_object()) co_return std::string("No embedding in response");
    auto data = root.find("data");
    if (data == root.end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) {
        co_return std::string("No embedding in response");
    }
    const nlohmann::json& first = (*data)[0];
    auto embedding = first.find("embedding");
    if (embedding == first.end() || !embedding->is_array()) co_return std::string("No embedding in response");
    co_return embedding_values(*embedding);
}

boost::asio::awaitable<boost::system::result<std::vector<Embedding>, std::string>> Embedder::embed_batch(
    std::vector<std::string> texts) const
{
    if (texts.empty()) co_return std::vector<Embedding>{};
    nlohmann::json input = nlohmann::json::array();
    for (auto& text : texts) input.push_back(std::move(text));
    auto answer = co_await request(std::move(input));
    if (!answer) co_return answer.error();
    const nlohmann::json& root = *answer;
    if (!root.is_object()) co_return std::string("No data in response");
    auto data = root.find("data");
    if (data == root.end() || !data->is_array()) co_return std::string("No data in response");

    auto pairs = collect_indexed_embeddings(*data);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Embedding> embeddings;
    embeddings.reserve(pairs.size());
    for (auto& pair : pairs) embeddings.push_back(std::move(pair.second));
    co_return embeddings;
}

Embedding embedding_values(const nlohmann::json& array)
{
    Embedding values;
    if (!array.is_array()) return values;
    values.reserve(array.size());
    for (const auto& element : array) {
        if (element.is_number()) values.push_back(nearest_float(element.get<double>()));
    }
    return values;
}

std::vector<std::pair<std::uint64_t, Embedding>> collect_indexed_embeddings(const nlohmann::json& items)
{
    std::vector<std::pair<std::uint64_t, Embedding>> pairs;
    if (!items.is_array()) return pairs;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        auto index = item.find("index");
        auto embedding = item.find("embedding");
        // The reader keeps a non-negative integer without fraction or exponent as unsigned; 1.0,
        // 1e0, -1 and numbers past 64 bits are of other kinds.
        if (index == item.end() || !index->is_number_unsigned()) continue;
        if (embedding == item.end() || !embedding->is_array()) continue;
        pairs.emplace_back(index->get<std::uint64_t>(), embedding_values(*embedding));
    }
    return pairs;
}

} // namespace zelvo
