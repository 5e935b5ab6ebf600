// Prompt, request and whole-answer call of chat; see chat_llm.hpp.
#include "routes/chat_llm.hpp"


#include <boost/asio/this_coro.hpp>

namespace zelvo::routes {
namespace {

// Answer and error are both text, so each side is named explicitly.
using LlmResult = boost::system::result<std::string, std::string>;
LlmResult fail(std::string error) { return {boost::system::in_place_error, std::move(error)}; }

} // namespace

void to_json(nlohmann::json& j, const ChatSource& source)
{
    j = {{"chunk_index", source.chunk_index}, {"content", source.content}, {"filename", source.filename}};
}

ChatSource chunk_hit_to_source(const db::ChunkHit& hit)
{
    return {hit.chunk_index, hit.content, hit.filename};
}

std::vector<std::string> collect_hit_contents(const std::vector<db::ChunkHit>& hits)
{
    std::vector<std::string> contents;
    contents.reserve(hits.size());
    for (const auto& h : hits) contents.push_back(h.content);
    return contents;
}

std::string build_context(const std::vector<db::ChunkHit>& hits)
{
    std::string context;
    for (const auto& content : collect_hit_contents(hits)) {
        if (!context.empty()) context += "\n\n";
        context += content;
    }
    return context;
}

std::string build_chat_prompt(std::string_view context, std::string_view question)
{
    if (context.empty()) return "请回答以下问题：" + std::string(question);
    std::string prompt = "基于以下上下文信息回答问题。如果上下文中没有相关信息，请说明。\n\n上下文：\n";
    prompt += context;
    prompt += "\n\n问题：";
    prompt += question;
    return prompt;
}

http_client::Request build_llm_request(const Config& config, std::string_view prompt, bool streamed)
{
    nlohmann::json body = {
        {"max_tokens", 2000},
        {"messages", nlohmann::json::array({{{"content", prompt}, {"role", "user"}}})},
        {"model", config.llm_model},
        {"temperature", 0.7},
    };
    if (streamed) body["stream"] = true;
    http_client::Request request;
    request.url = config.llm_api_url + "/chat/completions";
    request.headers = {{"Authorization", "Bearer " + config.llm_api_key}, {"Content-Type", "application/json"}};
    // The question may hold bytes that are not UTF-8 only if the caller's JSON did; replace rather
    // than fail the whole answer.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return request;
}

boost::asio::awaitable<boost::system::result<std::string, std::string>> call_llm(const Config& config,
                                                                               std::string_view context,
                                                                               std::string_view question)
{
    const std::string prompt = build_chat_prompt(context, question);
    auto executor = co_await boost::asio::this_coro::executor;
    // A client of its own for every chat request: nothing is shared between them.
    auto client = http_client::Client::create(executor, {std::string(llm_user_agent)});
    if (!client) co_return fail("创建HTTP客户端失败: " + client.error());

    auto response = co_await (*client)->post(build_llm_request(config, prompt, false));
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
    co_return LlmResult(boost::system::in_place_value, content->get<std::string>());
}

} // namespace zelvo::routes
