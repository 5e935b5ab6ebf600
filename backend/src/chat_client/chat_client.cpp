// The chat-completions client: the request both answers send, the whole answer with its error
// texts, and the streamed answer read through the event-stream decoder.
#include "chat_client/chat_client.hpp"

#include <nlohmann/json.hpp>

namespace zelvo {
namespace {

// Answer and error are both text, so each side is named explicitly.
using AnswerResult = boost::system::result<std::string, std::string>;
AnswerResult fail(std::string error)
{
    return {boost::system::in_place_error, std::move(error)};
}

} // namespace

ChatAnswerStream::ChatAnswerStream(std::unique_ptr<http_client::Stream> body) : body_(std::move(body)) {}

boost::asio::awaitable<std::optional<std::vector<std::string>>> ChatAnswerStream::next_pieces()
{
    if (decoder_.done()) co_return std::nullopt;
    auto chunk = co_await body_->next_chunk();
    // A broken transfer ends the answer like the end of its body.
    if (!chunk || !*chunk) co_return std::nullopt;
    co_return decoder_.feed(**chunk);
}

boost::system::result<std::shared_ptr<ChatClient>, std::string>
ChatClient::create(boost::asio::any_io_executor executor, std::string api_url, std::string api_key, std::string model)
{
    auto client = http_client::Client::create(std::move(executor), {std::string(chat_user_agent)});
    if (!client) return client.error();
    return std::make_shared<ChatClient>(std::move(api_url), std::move(api_key), std::move(model), std::move(*client));
}

ChatClient::ChatClient(std::string api_url, std::string api_key, std::string model,
                       std::shared_ptr<http_client::Client> client)
    : api_url_(std::move(api_url)), api_key_(std::move(api_key)), model_(std::move(model)), client_(std::move(client))
{
}

http_client::Request ChatClient::request(std::string_view prompt, bool streamed) const
{
    // nlohmann writes object keys in ascending byte order, "stream" between "model" and
    // "temperature".
    nlohmann::json body = {
        {"max_tokens", 2000},
        {"messages", nlohmann::json::array({{{"content", prompt}, {"role", "user"}}})},
        {"model", model_},
        {"temperature", 0.7},
    };
    if (streamed) body["stream"] = true;
    http_client::Request request;
    request.url = api_url_ + "/chat/completions";
    request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    // The prompt may hold bytes that are not UTF-8 only if the caller's JSON did; replace rather
    // than fail the whole answer.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return request;
}

boost::asio::awaitable<boost::system::result<std::string, std::string>> ChatClient::complete(std::string prompt) const
{
    auto response = co_await client_->post(request(prompt, false));
    if (!response) co_return fail("LLM API请求失败: " + response.error());

    if (!response->is_success()) {
        const std::string text = response->body_error ? std::string() : response->body;
        co_return fail("LLM API错误 " + http_client::status_line(response->status) + ": " + text);
    }
    if (response->body_error) co_return fail("解析LLM响应失败: " + *response->body_error);

    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::exception& e) {
        co_return fail(std::string("解析LLM响应失败: ") + e.what());
    }

    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) co_return fail("LLM响应格式错误");
    const auto& first = (*choices)[0];
    if (!first.is_object()) co_return fail("LLM响应格式错误");
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) co_return fail("LLM响应格式错误");
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) co_return fail("LLM响应格式错误");
    co_return AnswerResult(boost::system::in_place_value, content->get<std::string>());
}

boost::asio::awaitable<boost::system::result<std::unique_ptr<ChatAnswerStream>, std::string>>
ChatClient::stream(std::string prompt) const
{
    auto body = co_await client_->post_streamed(request(prompt, true));
    if (!body) co_return "LLM API请求失败: " + body.error();
    if (!(*body)->is_success()) co_return "LLM API错误: " + http_client::status_line((*body)->status());
    co_return std::make_unique<ChatAnswerStream>(std::move(*body));
}

} // namespace zelvo
