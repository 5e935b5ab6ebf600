// POST /api/kb/:kb_id/chat: a question about one knowledge base, answered from the chunks
// nearest to it, whole (and stored with a conversation) or streamed as server-sent events.
// Every failure of the chat service is reported inside a successful answer.
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "routes/auth.hpp"
#include "routes/chat_prompt.hpp"
#include "routes/chat_stream.hpp"
#include "routes/conversation_owner.hpp"
#include "routes/kb_access.hpp"
#include "routes/retrieval.hpp"
#include "security/uuid.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace zelvo::routes {
namespace {

// Both rows under one hold of the database mutex; a failed insert is ignored, and the other one
// still runs.
boost::asio::awaitable<void> save_chat_messages(const AppState& state, std::string_view conversation_id,
                                                std::string_view question, std::string_view answer,
                                                const nlohmann::json& sources)
{
    const std::string sources_text = sources.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto conn = co_await state.db->lock();
    (void)db::insert_message(*conn, security::new_uuid_v4(), conversation_id, "user", question, sources_text);
    (void)db::insert_message(*conn, security::new_uuid_v4(), conversation_id, "assistant", answer, sources_text);
}

} // namespace

Reply chat_with_knowledge_base(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto body = co_await http::json_body(request);
    if (!body) co_return body.error();

    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::read);
    if (!caller) co_return caller.error();

    if (!body->is_object()) co_return http::status_only(400);
    const auto message_it = body->find("message");
    if (message_it == body->end() || !message_it->is_string()) co_return http::status_only(400);
    std::string message = message_it->get<std::string>();
    const auto stream_it = body->find("stream");
    const bool streamed = stream_it != body->end() && stream_it->is_boolean() && stream_it->get<bool>();
    std::optional<std::string> conversation_id;
    if (auto it = body->find("conversation_id"); it != body->end() && it->is_string())
        conversation_id = it->get<std::string>();

    if (conversation_id) {
        auto owner = co_await check_conversation_owner(*state, *caller, *kb_id, *conversation_id);
        if (!owner) co_return owner.error();
    }

    // One copy of the configuration and one chat client for the whole request, even if either is
    // replaced meanwhile.
    const auto config = state->config();
    const auto chat = state->chat_client();
    const auto hits = co_await retrieve_chunks(*state, *kb_id, message, HitLimit::from_top_k(config->top_k));
    const std::string context = build_context(hits);
    auto sources = nlohmann::json::array();
    for (const auto& hit : hits)
        sources.push_back(chunk_hit_to_source(hit));

    // A caller who has gone gets no chat call, and nothing is stored of an exchange that never
    // took place; the answer is read by nobody.
    if (co_await http::client_left()) co_return http::status_only(503);
    std::string prompt = build_chat_prompt(context, message);
    if (streamed) co_return chat_event_stream(chat, std::move(prompt), std::move(sources));

    auto answer = co_await chat->complete(std::move(prompt));
    if (co_await http::client_left()) co_return http::status_only(503);
    std::string response = answer ? std::move(*answer) : "LLM调用失败: " + answer.error();
    if (conversation_id) co_await save_chat_messages(*state, *conversation_id, message, response, sources);
    co_return http::ok_data({{"response", std::move(response)}, {"sources", std::move(sources)}});
}

} // namespace zelvo::routes
