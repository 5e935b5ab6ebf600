// GET /api/embed/snippet: the fixed HTML snippet that a page embeds; it reads no state.
#include "routes/handlers.hpp"

#include "http/responses.hpp"

namespace zelvo::routes {

Reply get_embed_snippet(State, http::Request&)
{
    co_return http::ok_data({{"snippet", "<script>console.log('Zelvo Knowledge Base');</script>"}});
}

} // namespace zelvo::routes
