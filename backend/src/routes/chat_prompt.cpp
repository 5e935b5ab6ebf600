// Sources, context and prompt of a chat answer; see chat_prompt.hpp.
#include "routes/chat_prompt.hpp"

namespace zelvo::routes {

// Writes the three fields under fixed keys. nlohmann's default object keeps keys sorted, so the
// order in the output does not depend on the order written here.
void to_json(nlohmann::json& j, const ChatSource& source)
{
    j = {{"chunk_index", source.chunk_index}, {"content", source.content}, {"filename", source.filename}};
}

// The hit's fields are copied positionally into chunk_index, content and filename, so this relies
// on ChatSource keeping that member order.
ChatSource chunk_hit_to_source(const db::ChunkHit& hit)
{
    return {hit.chunk_index, hit.content, hit.filename};
}

std::vector<std::string> collect_hit_contents(const std::vector<db::ChunkHit>& hits)
{
    std::vector<std::string> contents;
    contents.reserve(hits.size());
    for (const auto& h : hits)
        contents.push_back(h.content);
    return contents;
}

std::string build_context(const std::vector<db::ChunkHit>& hits)
{
    std::string context;
    for (const auto& content : collect_hit_contents(hits)) {
        // Separators go only between pieces already added. For contents "a" and "b" the context is
        // "a\n\nb". For contents "" and "b" it is just "b", because the check looks at the built
        // context, not at each content.
        if (!context.empty()) context += "\n\n";
        context += content;
    }
    return context;
}

std::string build_chat_prompt(std::string_view context, std::string_view question)
{
    // An empty context (no hits, or only empty contents) selects the short form: a fixed lead-in
    // followed by the question, with no context section.
    if (context.empty()) return "请回答以下问题：" + std::string(question);
    std::string prompt = "基于以下上下文信息回答问题。如果上下文中没有相关信息，请说明。\n\n上下文：\n";
    prompt += context;
    prompt += "\n\n问题：";
    prompt += question;
    return prompt;
}

} // namespace zelvo::routes
