#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply login(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply logout(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply get_current_user(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
