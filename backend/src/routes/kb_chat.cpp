#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply chat_with_knowledge_base(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
