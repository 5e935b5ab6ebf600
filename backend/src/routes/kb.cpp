// The knowledge-base routes: knowledge bases, their permission rows and their documents.
//
// Every handler extracts its declared inputs first (path parameters, then a JSON body), then
// signs the caller in and, on a route that names a knowledge base, runs check_kb_access before
// any other step. Database work runs under one hold of the database mutex; vectors of deleted
// chunks are removed afterwards under the vector-store mutex, never with both held. The two
// deletions run on the pool of blocking work, never on the I/O thread that read the request.
#include "routes/handlers.hpp"

#include "db/db.hpp"
#include "http/extract.hpp"
#include "http/responses.hpp"
#include "routes/auth.hpp"
#include "routes/kb_access.hpp"
#include "routes/kb_vectors.hpp"
#include "routes/server_error.hpp"
#include "security/uuid.hpp"
#include "state/app_state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>

namespace zelvo::routes {

namespace {

using Json = nlohmann::json;

constexpr std::string_view log_target = "zelvo_backend::routes::kb";

// A body member when the body is an object that holds it.
const Json* member(const Json& body, const char* key)
{
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

std::string string_or(const Json& body, const char* key, std::string fallback)
{
    const Json* value = member(body, key);
    if (value && value->is_string()) return value->get<std::string>();
    return fallback;
}

Json knowledge_base_to_json(const db::KnowledgeBase& kb)
{
    return Json{{"created_at", kb.created_at},
                {"description", kb.description},
                {"id", kb.id},
                {"name", kb.name},
                {"owner_id", kb.owner_id}};
}

Json document_to_json(const db::Document& doc)
{
    return Json{{"chunk_count", doc.chunk_count},
                {"created_at", doc.created_at},
                {"file_size", doc.file_size},
                {"filename", doc.filename},
                {"id", doc.id},
                {"kb_id", doc.kb_id},
                {"title", doc.title}};
}

Json permission_to_json(const db::Permission& row)
{
    return Json{{"created_at", row.created_at}, {"id", row.id},           {"kb_id", row.kb_id},
                {"permission", row.permission}, {"user_id", row.user_id}, {"username", row.username}};
}

// Whom a grant names: an integer "user_id", else a string "username".
struct Grantee {
    std::optional<std::int64_t> id;
    std::optional<std::string> username;
};

std::optional<Grantee> grantee_of(const Json& body)
{
    if (const Json* id = member(body, "user_id"); id && id->is_number_integer()) {
        // An unsigned id beyond the signed range names no account; 0 never does either.
        if (id->is_number_unsigned() &&
            id->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return Grantee{0, std::nullopt};
        return Grantee{id->get<std::int64_t>(), std::nullopt};
    }
    if (const Json* name = member(body, "username"); name && name->is_string())
        return Grantee{std::nullopt, name->get<std::string>()};
    return std::nullopt;
}

// Runs a deletion on the pool of blocking work and awaits its answer. Its statements may touch
// many rows and its vector removals end with a save of the store's files: neither may hold up the
// I/O thread that read the request, and every connection on it. Once started it is carried to its
// end whatever the client does, so that rows and vectors stay consistent: no cancellation slot
// reaches it, and a hang-up ends only the wait for its answer.
Reply run_to_end(const AppState& state, Reply deletion)
{
    co_return co_await boost::asio::co_spawn(
        state.jobs(), std::move(deletion),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// The knowledge base's rows under one hold of the database mutex, then its vectors.
Reply remove_knowledge_base(State state, std::string kb_id)
{
    auto conn = co_await state->db->lock();
    // The knowledge-base row cannot go while a conversation names it; deleting its chunks,
    // documents and grants first would lose them and still fail. So nothing is touched then.
    auto conversations = db::count_conversations(*conn, kb_id);
    if (!conversations)
        co_return server_error(log_target, "count the knowledge base's conversations", conversations.error());
    if (*conversations > 0)
        co_return server_error(log_target, "delete the knowledge base",
                               std::to_string(*conversations) + " conversations still name it");
    auto chunk_ids = db::delete_kb_chunks(*conn, kb_id);
    if (!chunk_ids) co_return server_error(log_target, "delete the knowledge base's chunks", chunk_ids.error());
    if (auto deleted = db::delete_knowledge_base(*conn, kb_id); !deleted)
        co_return server_error(log_target, "delete the knowledge base", deleted.error());
    conn.unlock();

    co_await remove_kb_vectors(*state, kb_id, *chunk_ids);
    co_return http::ok_message("Knowledge base deleted");
}

// The membership test and the document's rows under one hold of the database mutex, then its
// vectors.
Reply remove_document(State state, std::string kb_id, std::string doc_id)
{
    auto conn = co_await state->db->lock();
    auto docs = db::list_documents(*conn, kb_id);
    if (!docs) co_return server_error(log_target, "list the documents before the deletion", docs.error());
    bool member_of_kb = std::any_of(docs->begin(), docs->end(), [&](const db::Document& d) { return d.id == doc_id; });
    if (!member_of_kb) co_return http::status_only(403);
    auto chunk_ids = db::delete_document(*conn, doc_id);
    if (!chunk_ids) co_return server_error(log_target, "delete the document", chunk_ids.error());
    conn.unlock();

    co_await remove_vectors(*state, *chunk_ids);
    co_return http::ok_message("Document deleted");
}

} // namespace

Reply list_knowledge_bases(State state, http::Request& request)
{
    auto caller = co_await AuthUser::extract(*state, request.headers);
    if (!caller) co_return caller.error();

    auto conn = co_await state->db->lock();
    auto rows = db::list_knowledge_bases(*conn, caller->id, caller->role);
    conn.unlock();
    if (!rows) co_return server_error(log_target, "list the knowledge bases", rows.error());

    Json items = Json::array();
    for (const auto& kb : *rows)
        items.push_back(knowledge_base_to_json(kb));
    co_return http::ok_data(std::move(items));
}

Reply create_knowledge_base(State state, http::Request& request)
{
    auto body = co_await http::json_body(request);
    if (!body) co_return body.error();
    auto caller = co_await AuthUser::extract(*state, request.headers);
    if (!caller) co_return caller.error();

    const Json* name = member(*body, "name");
    if (!name || !name->is_string()) co_return http::status_only(400);
    std::string description = string_or(*body, "description", "");
    std::string access_level = string_or(*body, "access_level", "private");
    std::string id = security::new_uuid_v4();

    auto conn = co_await state->db->lock();
    auto inserted = db::insert_knowledge_base(*conn, id, name->get_ref<const std::string&>(), description, caller->id,
                                              access_level);
    conn.unlock();
    if (!inserted) co_return server_error(log_target, "create the knowledge base", inserted.error());
    co_return http::ok_data(Json{{"id", id}});
}

Reply delete_knowledge_base(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::write);
    if (!caller) co_return caller.error();
    co_return co_await run_to_end(*state, remove_knowledge_base(state, *kb_id));
}

Reply list_permissions(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::read);
    if (!caller) co_return caller.error();

    auto conn = co_await state->db->lock();
    auto rows = db::list_permissions(*conn, *kb_id);
    conn.unlock();
    if (!rows) co_return server_error(log_target, "list the permissions", rows.error());

    Json items = Json::array();
    for (const auto& row : *rows)
        items.push_back(permission_to_json(row));
    co_return http::ok_data(std::move(items));
}

Reply set_permissions(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto body = co_await http::json_body(request);
    if (!body) co_return body.error();
    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::write);
    if (!caller) co_return caller.error();

    // A grant that names nobody, or nobody who exists, is refused: answering "Permissions set"
    // for it would report a failed grant as success.
    auto grantee = grantee_of(*body);
    if (!grantee) co_return http::status_only(400);
    std::string permission = string_or(*body, "permission", "read");
    std::string new_id = security::new_uuid_v4();

    auto conn = co_await state->db->lock();
    auto user =
        grantee->id ? db::get_user_by_id(*conn, *grantee->id) : db::get_user_by_username(*conn, *grantee->username);
    if (!user) co_return server_error(log_target, "read the user to grant", user.error());
    if (!*user) co_return http::status_only(400);
    auto granted = db::set_permission(*conn, *kb_id, (*user)->id, permission, new_id);
    conn.unlock();
    if (!granted) co_return server_error(log_target, "set the permission", granted.error());
    co_return http::ok_message("Permissions set");
}

Reply delete_permission(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto perm_id = http::path_text(request, "perm_id");
    if (!perm_id) co_return perm_id.error();
    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::write);
    if (!caller) co_return caller.error();

    auto conn = co_await state->db->lock();
    auto deleted = db::delete_permission(*conn, *kb_id, *perm_id);
    conn.unlock();
    if (!deleted) co_return server_error(log_target, "delete the permission", deleted.error());
    co_return http::ok_message("Permission deleted");
}

Reply list_documents(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::read);
    if (!caller) co_return caller.error();

    auto conn = co_await state->db->lock();
    auto rows = db::list_documents(*conn, *kb_id);
    conn.unlock();
    if (!rows) co_return server_error(log_target, "list the documents", rows.error());

    Json items = Json::array();
    for (const auto& doc : *rows)
        items.push_back(document_to_json(doc));
    co_return http::ok_data(std::move(items));
}

Reply delete_document(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto doc_id = http::path_text(request, "doc_id");
    if (!doc_id) co_return doc_id.error();
    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::write);
    if (!caller) co_return caller.error();
    co_return co_await run_to_end(*state, remove_document(state, *kb_id, *doc_id));
}

} // namespace zelvo::routes
