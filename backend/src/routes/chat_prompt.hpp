// The shapes of a chat answer that need no service: the sources taken from the hits, the context
// joined from their texts, and the one prompt sent to the chat-completions service.
#pragma once

#include "db/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::routes {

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

} // namespace zelvo::routes
