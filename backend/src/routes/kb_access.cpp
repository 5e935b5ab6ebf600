// check_kb_access: one lookup of the knowledge base under the visibility rules of the caller's
// list, then the owner/admin test.
#include "routes/kb_access.hpp"

#include "http/responses.hpp"
#include "routes/auth.hpp"
#include "routes/server_error.hpp"
#include "state/app_state.hpp"

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::kb";

} // namespace

boost::system::result<db::KnowledgeBase, http::Response>
check_kb_access_on(db::Connection& conn, const db::User& caller, std::string_view kb_id, KbAccess access)
{
    // The outer result carries a database failure; the inner optional is empty when the query,
    // given the caller's id and role, finds no knowledge base by that id that this caller may see.
    auto row = db::get_visible_knowledge_base(conn, kb_id, caller.id, caller.role);
    if (!row) return server_error(log_target, "read the knowledge base for the access check", row.error());
    // An unknown id and a hidden one both get the same bare 403, so the reply does not tell them
    // apart.
    if (!*row) return http::status_only(403);
    // Read visibility is not enough for writing: a non-admin caller with id 7 on a row whose
    // owner_id is 3 gets 403.
    if (access == KbAccess::write && caller.role != "admin" && (*row)->owner_id != caller.id)
        return http::status_only(403);
    return std::move(**row);
}

boost::asio::awaitable<boost::system::result<db::KnowledgeBase, http::Response>>
check_kb_access(const AppState& state, const db::User& caller, std::string_view kb_id, KbAccess access)
{
    auto conn = co_await state.db->lock();
    // The lock is held only for this one synchronous check.
    co_return check_kb_access_on(*conn, caller, kb_id, access);
}

boost::asio::awaitable<boost::system::result<db::User, http::Response>>
authorize_kb(const AppState& state, const http::Headers& headers, std::string_view kb_id, KbAccess access)
{
    auto user_id = signed_in_user_id(state, headers);
    if (!user_id) co_return std::move(user_id.error());
    // One lock covers both the user read and the access check.
    auto conn = co_await state.db->lock();
    auto caller = read_signed_in_user(*conn, *user_id);
    if (!caller) co_return std::move(caller.error());
    auto kb = check_kb_access_on(*conn, *caller, kb_id, access);
    if (!kb) co_return std::move(kb.error());
    // Only the caller goes back; the knowledge base row is dropped.
    co_return std::move(*caller);
}

} // namespace zelvo::routes
