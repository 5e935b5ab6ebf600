#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply list_conversations(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply create_conversation(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply get_conversation_messages(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply delete_conversation(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
