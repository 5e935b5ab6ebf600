#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply upload_document(State, http::Request&)
{
    co_return http::status_only(501);
}

Reply batch_upload_documents(State, http::Request&)
{
    co_return http::status_only(501);
}

} // namespace zelvo::routes
