#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply get_embed_snippet(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
