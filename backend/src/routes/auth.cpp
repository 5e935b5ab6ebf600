// Sign-in and sign-out, the current user, and the bearer-token check that protected routes run.
//
// Tokens live only in AppState::login_tokens; every authenticated request reads the user's row
// again, so a token outlives neither its logout nor its account. Lock order: the database mutex
// may be held while the token registry is taken (login), never the reverse. The password check
// runs on the password workers with no lock held, and costs one bcrypt check on every road, so
// a flood of sign-ins holds up neither the database nor the I/O threads and the answer's time
// does not tell whether the name exists.
#include "routes/auth.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "routes/handlers.hpp"
#include "routes/server_error.hpp"
#include "security/password.hpp"
#include "security/uuid.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::auth";
constexpr std::string_view bearer_prefix = "Bearer ";

// The login body: an object with both keys, or an array of the two strings in this order.
const json::RecordType& login_request_type()
{
    static const json::RecordType type{
        "struct LoginRequest",
        {{"username", json::FieldKind::string}, {"password", json::FieldKind::string}},
    };
    return type;
}

bool is_header_text(std::string_view value)
{
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// The user object of the login and current-user answers: never the hash or the creation time.
nlohmann::json user_summary(const db::User& user)
{
    return {{"id", user.id}, {"username", user.username}, {"role", user.role}};
}

} // namespace

std::optional<std::string_view> bearer_token(const http::Headers& headers)
{
    auto value = headers.first("Authorization");
    if (!value || !is_header_text(*value) || !value->starts_with(bearer_prefix)) return std::nullopt;
    return value->substr(bearer_prefix.size());
}

bool is_admin(const db::User& user)
{
    return user.role == "admin";
}

boost::system::result<std::int64_t, http::Response> signed_in_user_id(const AppState& state,
                                                                      const http::Headers& headers)
{
    auto token = bearer_token(headers);
    if (!token || token->empty()) return http::status_only(401);
    auto user_id = state.login_tokens.look_up(*token);
    if (!user_id) return http::status_only(401);
    return {boost::system::in_place_value, *user_id};
}

boost::system::result<db::User, http::Response> read_signed_in_user(db::Connection& conn, std::int64_t user_id)
{
    auto row = db::get_user_by_id(conn, user_id);
    if (!row) return server_error(log_target, "read the signed-in user", row.error());
    // The account was deleted after this token was issued.
    if (!*row) return http::status_only(401);
    return std::move(**row);
}

boost::asio::awaitable<boost::system::result<db::User, http::Response>> AuthUser::extract(const AppState& state,
                                                                                          const http::Headers& headers)
{
    auto user_id = signed_in_user_id(state, headers);
    if (!user_id) co_return std::move(user_id.error());
    auto conn = co_await state.db->lock();
    co_return read_signed_in_user(*conn, *user_id);
}

boost::asio::awaitable<boost::system::result<db::User, http::Response>> require_admin(const AppState& state,
                                                                                      const http::Headers& headers)
{
    auto caller = co_await AuthUser::extract(state, headers);
    if (!caller) co_return std::move(caller.error());
    if (!is_admin(*caller)) co_return http::status_only(403);
    co_return std::move(*caller);
}

Reply login(State state, http::Request& request)
{
    auto body = co_await http::json_record_body(request, login_request_type());
    if (!body) co_return std::move(body.error());
    const auto& username = std::get<std::string>((*body)[0]);
    const auto& password = std::get<std::string>((*body)[1]);

    auto conn = co_await state->db->lock();
    auto row = db::get_user_by_username(*conn, username);
    conn.unlock();
    if (!row) co_return server_error(log_target, "read the user who signs in", row.error());
    // An unknown name, a wrong password and a stored text that is no bcrypt hash look alike, in
    // the answer and in the time it takes.
    std::optional<std::string> stored_hash;
    if (*row) stored_hash = (*row)->password_hash;
    const bool matches = co_await security::check_sign_in_on_workers(password, std::move(stored_hash));
    if (!*row || !matches) co_return http::status_only(401);

    // The row may have changed during the check. The token is issued under the database mutex
    // only while the row still holds the hash that was checked, so it is issued for that row.
    auto again = co_await state->db->lock();
    auto current = db::get_user_by_id(*again, (*row)->id);
    if (!current) co_return server_error(log_target, "read the user who signs in again", current.error());
    if (!*current || (*current)->password_hash != (*row)->password_hash) co_return http::status_only(401);
    const db::User& user = **current;
    std::string token = security::new_uuid_v4();
    state->login_tokens.add(token, user.id);
    auto answer = http::ok_data({{"token", std::move(token)}, {"user", user_summary(user)}});
    again.unlock();
    co_return answer;
}

Reply logout(State state, http::Request& request)
{
    // Signing out never fails: a missing, malformed or unknown token simply has nothing to forget.
    if (auto token = bearer_token(request.headers)) state->login_tokens.remove(*token);
    co_return http::ok_message("Logged out");
}

Reply get_current_user(State state, http::Request& request)
{
    auto caller = co_await AuthUser::extract(*state, request.headers);
    if (!caller) co_return std::move(caller.error());
    co_return http::ok_data(user_summary(*caller));
}

} // namespace zelvo::routes
