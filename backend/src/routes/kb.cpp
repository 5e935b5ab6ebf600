#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply list_knowledge_bases(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply create_knowledge_base(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply delete_knowledge_base(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply list_permissions(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply set_permissions(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply delete_permission(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply list_documents(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply delete_document(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
