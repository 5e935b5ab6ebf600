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

boost::asio::awaitable<boost::system::result<db::KnowledgeBase, http::Response>>
check_kb_access(const AppState& state, const db::User& caller, std::string_view kb_id, KbAccess access)
{
    auto conn = co_await state.db->lock();
    auto row = db::get_visible_knowledge_base(*conn, kb_id, caller.id, caller.role);
    conn.unlock();
    if (!row) co_return server_error(log_target, "read the knowledge base for the access check", row.error());
    if (!*row) co_return http::status_only(403);
    if (access == KbAccess::write && caller.role != "admin" && (*row)->owner_id != caller.id)
        co_return http::status_only(403);
    co_return std::move(**row);
}

boost::asio::awaitable<boost::system::result<db::User, http::Response>>
authorize_kb(const AppState& state, const http::Headers& headers, std::string_view kb_id, KbAccess access)
{
    auto caller = co_await AuthUser::extract(state, headers);
    if (!caller) co_return caller.error();
    auto kb = co_await check_kb_access(state, *caller, kb_id, access);
    if (!kb) co_return kb.error();
    co_return std::move(*caller);
}

} // namespace zelvo::routes
