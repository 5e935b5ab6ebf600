#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply list_audit_logs(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply get_audit_stats(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
