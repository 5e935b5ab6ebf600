// The conversation routes under /api/kb/:kb_id/conversations, and the ownership check that they
// and chat share. Messages are written only by chat; these routes create, list, read and delete.
#include "routes/conversation_owner.hpp"
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "routes/auth.hpp"
#include "routes/kb_access.hpp"
#include "routes/server_error.hpp"
#include "security/uuid.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::routes {
namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::kb";
constexpr std::string_view default_title = "新对话";

nlohmann::json conversation_to_json(const db::Conversation& c)
{
    return {{"created_at", c.created_at}, {"id", c.id}, {"kb_id", c.kb_id}, {"title", c.title}, {"user_id", c.user_id}};
}

nlohmann::json message_to_json(const db::Message& m)
{
    // A missing sources value becomes JSON null; a present one is handed to the json constructor
    // as it is, not parsed.
    nlohmann::json sources = m.sources ? nlohmann::json(*m.sources) : nlohmann::json(nullptr);
    return {{"content", m.content},
            {"created_at", m.created_at},
            {"id", m.id},
            {"role", m.role},
            {"sources", std::move(sources)}};
}

// The title of a new conversation: a string "title" member of an object body, else the default.
std::string title_of(const nlohmann::json& body)
{
    // A body such as [] or {"title": 5} falls back to the default; an empty string title is kept.
    if (!body.is_object()) return std::string(default_title);
    auto it = body.find("title");
    if (it == body.end() || !it->is_string()) return std::string(default_title);
    return it->get<std::string>();
}

using Caller = boost::system::result<db::User, http::Response>;

// Sign-in and read access to the knowledge base, then the caller must own the conversation.
boost::asio::awaitable<Caller> owner_of(const AppState& state, const http::Request& request, std::string_view kb_id,
                                        std::string_view conv_id)
{
    // Access to the knowledge base is checked first, so the conversation lookup runs only for
    // callers who can read it; either refusal is returned unchanged.
    auto caller = co_await authorize_kb(state, request.headers, kb_id, KbAccess::read);
    if (!caller) co_return caller;
    auto owner = co_await check_conversation_owner(state, *caller, kb_id, conv_id);
    if (!owner) co_return std::move(owner.error());
    co_return caller;
}

} // namespace

// Reads every conversation of this caller in this knowledge base and scans it for conv_id. A
// conversation of another user or another knowledge base therefore gets the same 403 as an unknown
// id.
boost::asio::awaitable<boost::system::result<void, http::Response>> check_conversation_owner(const AppState& state,
                                                                                             const db::User& caller,
                                                                                             std::string_view kb_id,
                                                                                             std::string_view conv_id)
{
    auto conn = co_await state.db->lock();
    auto rows = db::list_conversations(*conn, kb_id, caller.id);
    // The lock is released before the error path and the scan, so logging and the loop do not hold
    // the mutex.
    conn.unlock();
    if (!rows) co_return server_error(log_target, "read the conversations for the owner check", rows.error());
    for (const auto& c : *rows)
        if (c.id == conv_id) co_return boost::system::result<void, http::Response>{};
    co_return http::status_only(403);
}

Reply create_conversation(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto body = co_await http::json_body(request);
    if (!body) co_return body.error();

    // Read access alone is enough to start a conversation.
    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::read);
    if (!caller) co_return caller.error();

    // The title and id are made before the mutex is taken, to keep the hold short.
    const std::string title = title_of(*body);
    const std::string id = security::new_uuid_v4();
    {
        auto conn = co_await state->db->lock();
        auto inserted = db::insert_conversation(*conn, id, *kb_id, caller->id, title);
        if (!inserted) co_return server_error(log_target, "create the conversation", inserted.error());
    }
    co_return http::ok_data({{"id", id}});
}

Reply list_conversations(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();

    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::read);
    if (!caller) co_return caller.error();

    auto conn = co_await state->db->lock();
    // Only the caller's own conversations in this knowledge base are listed, in the order the data
    // layer returns them.
    auto rows = db::list_conversations(*conn, *kb_id, caller->id);
    conn.unlock();
    if (!rows) co_return server_error(log_target, "list the conversations", rows.error());
    auto items = nlohmann::json::array();
    for (const auto& c : *rows)
        items.push_back(conversation_to_json(c));
    co_return http::ok_data(std::move(items));
}

Reply get_conversation_messages(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto conv_id = http::path_text(request, "conv_id");
    if (!conv_id) co_return conv_id.error();

    // owner_of ties conv_id to this caller and knowledge base; the message read below filters by
    // conv_id alone and relies on it.
    auto caller = co_await owner_of(*state, request, *kb_id, *conv_id);
    if (!caller) co_return caller.error();

    auto conn = co_await state->db->lock();
    auto rows = db::list_messages(*conn, *conv_id);
    conn.unlock();
    if (!rows) co_return server_error(log_target, "list the messages", rows.error());
    auto items = nlohmann::json::array();
    for (const auto& m : *rows)
        items.push_back(message_to_json(m));
    co_return http::ok_data(std::move(items));
}

Reply delete_conversation(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto conv_id = http::path_text(request, "conv_id");
    if (!conv_id) co_return conv_id.error();

    auto caller = co_await owner_of(*state, request, *kb_id, *conv_id);
    if (!caller) co_return caller.error();

    {
        auto conn = co_await state->db->lock();
        // The delete names only conv_id, so it depends on the owner check above to stay within
        // this caller's conversations.
        auto deleted = db::delete_conversation(*conn, *conv_id);
        if (!deleted) co_return server_error(log_target, "delete the conversation", deleted.error());
    }
    co_return http::ok_message("Conversation deleted");
}

} // namespace zelvo::routes
