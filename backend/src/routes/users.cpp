#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply list_users(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply create_user(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply update_user_role(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply delete_user(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply change_password(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
