// AuthUser: the sign-in check of every protected route. It reads the bearer token of a request,
// finds the signed-in user it names and reads that user's row, so a handler always acts on the
// user as the database holds them now (a deleted user or a changed role takes effect at once).
#pragma once

#include "db/db.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string_view>

namespace zelvo {
class AppState;
}

namespace zelvo::routes {

struct AuthUser {
    // The signed-in user, or the answer to give instead: 401 (no usable token, or its user no
    // longer exists) or 500 (the database failed). Run after the handler's extractors.
    static boost::asio::awaitable<boost::system::result<db::User, http::Response>>
    extract(const AppState& state, const http::Headers& headers);
};

// The two halves of AuthUser::extract, for a caller that reads more under the same hold of the
// database mutex (the knowledge-base routes' access check): the user id the request's token names
// (else the 401 to give), then that user's row read on the held connection (else 401 or 500).
boost::system::result<std::int64_t, http::Response> signed_in_user_id(const AppState& state,
                                                                      const http::Headers& headers);
boost::system::result<db::User, http::Response> read_signed_in_user(db::Connection& conn, std::int64_t user_id);

// The token of the first "Authorization" header when that header is printable text that begins
// with exactly "Bearer "; the rest is returned byte for byte, untrimmed, possibly empty.
std::optional<std::string_view> bearer_token(const http::Headers& headers);

// Only the exact role text "admin" makes an administrator.
bool is_admin(const db::User& user);

// AuthUser followed by the administrator test: 401/500 from AuthUser, then a bare 403.
boost::asio::awaitable<boost::system::result<db::User, http::Response>> require_admin(const AppState& state,
                                                                                      const http::Headers& headers);

} // namespace zelvo::routes
