// User management: administrators list, create, re-role and delete accounts; every user may set
// their own password and an administrator anyone's.
//
// Each handler checks the caller's rights before it reads any member of the body, hashes a
// password on the password workers before it takes the database mutex (bcrypt is the slow step,
// and would otherwise hold an I/O thread), and makes its single data-layer call last, so a
// refused or failed request changes nothing.
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "routes/auth.hpp"
#include "routes/server_error.hpp"
#include "security/password.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::users";

// A body that is not an object has no members; a member of another type counts as missing.
std::optional<std::string> string_member(const nlohmann::json& body, std::string_view name)
{
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json user_to_json(const db::User& user)
{
    return {{"id", user.id}, {"username", user.username}, {"role", user.role}, {"created_at", user.created_at}};
}

} // namespace

Reply list_users(State state, http::Request& request)
{
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto conn = co_await state->db->lock();
    auto users = db::get_all_users(*conn);
    if (!users) co_return server_error(log_target, "list the users", users.error());
    auto data = nlohmann::json::array();
    for (const auto& user : *users)
        data.push_back(user_to_json(user));
    conn.unlock();
    co_return http::ok_data(std::move(data));
}

Reply create_user(State state, http::Request& request)
{
    auto body = co_await http::json_body(request);
    if (!body) co_return std::move(body.error());
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto username = string_member(*body, "username");
    if (!username) co_return http::status_only(400);
    auto password = string_member(*body, "password");
    if (!password) co_return http::status_only(400);
    auto role = string_member(*body, "role").value_or("user");
    auto hash = co_await security::hash_password_on_workers(std::move(*password));
    if (!hash) co_return server_error(log_target, "hash the new user's password", hash.error());

    auto conn = co_await state->db->lock();
    // A taken username fails the table's uniqueness rule here and stores nothing.
    auto id = db::insert_user(*conn, *username, *hash, role);
    conn.unlock();
    if (!id) co_return server_error(log_target, "create the user", id.error());
    co_return http::ok_data({{"id", *id}});
}

Reply update_user_role(State state, http::Request& request)
{
    auto user_id = http::path_i64(request, "user_id");
    if (!user_id) co_return std::move(user_id.error());
    auto body = co_await http::json_body(request);
    if (!body) co_return std::move(body.error());
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto role = string_member(*body, "role").value_or("user");
    auto conn = co_await state->db->lock();
    auto updated = db::update_user_role(*conn, *user_id, role);
    conn.unlock();
    if (!updated) co_return server_error(log_target, "change the user's role", updated.error());
    co_return http::ok_message("User updated");
}

Reply delete_user(State state, http::Request& request)
{
    auto user_id = http::path_i64(request, "user_id");
    if (!user_id) co_return std::move(user_id.error());
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto conn = co_await state->db->lock();
    // Refused by the foreign keys while a knowledge base, conversation or permission names the user.
    auto deleted = db::delete_user(*conn, *user_id);
    conn.unlock();
    if (!deleted) co_return server_error(log_target, "delete the user", deleted.error());
    co_return http::ok_message("User deleted");
}

Reply change_password(State state, http::Request& request)
{
    auto user_id = http::path_i64(request, "user_id");
    if (!user_id) co_return std::move(user_id.error());
    auto body = co_await http::json_body(request);
    if (!body) co_return std::move(body.error());
    auto caller = co_await AuthUser::extract(*state, request.headers);
    if (!caller) co_return std::move(caller.error());
    if (caller->id != *user_id && !is_admin(*caller)) co_return http::status_only(403);

    auto password = string_member(*body, "password");
    if (!password) co_return http::status_only(400);
    auto hash = co_await security::hash_password_on_workers(std::move(*password));
    if (!hash) co_return server_error(log_target, "hash the changed password", hash.error());

    auto conn = co_await state->db->lock();
    auto changed = db::update_user_password(*conn, *user_id, *hash);
    conn.unlock();
    if (!changed) co_return server_error(log_target, "change the password", changed.error());
    co_return http::ok_message("Password changed");
}

} // namespace zelvo::routes
