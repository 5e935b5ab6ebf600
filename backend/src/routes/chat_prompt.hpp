// The chat-completions side of chat: the prompt, the request that both the whole and the streamed
// answer send, and the whole-answer call with its error texts.
#pragma once

#include "db/db.hpp"
#include "http_client/client.hpp"
#include "main/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::routes {

inline constexpr std::string_view llm_user_agent = "tavrin-agent/1.0";

// One source of a chat answer, written {"chunk_index","content","filename"}.
struct ChatSource {
    std::int32_t chunk_index = 0;
    std::string content;
    std::string filename;
};
void to_json(nlohmann::json& j, const ChatSource& source);

ChatSource chunk_hit_to_source(const db::ChunkHit& hit);
// The hits' contents in hit order.
std::vector<std::string> collect_hit_contents(const std::vector<db::ChunkHit>& hits);
// The contents joined by blank lines; empty without hits.
std::string build_context(const std::vector<db::ChunkHit>& hits);

std::string build_chat_prompt(std::string_view context, std::string_view question);
http_client::Request build_llm_request(const Config& config, std::string_view prompt, bool streamed);

// The answer text, or one of the error texts that chat wraps into "LLM调用失败: {}".
boost::asio::awaitable<boost::system::result<std::string, std::string>> call_llm(const Config& config,
                                                                               std::string_view context,
                                                                               std::string_view question);

} // namespace zelvo::routes
