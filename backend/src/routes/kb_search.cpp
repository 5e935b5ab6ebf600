// GET /api/kb/:kb_id/search: the retrieved chunks of a knowledge base for a question.
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "routes/auth.hpp"
#include "routes/kb_access.hpp"
#include "routes/retrieval.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace zelvo::routes {
namespace {

// The query string of a search: the question q (required, any text, the empty text included)
// and an optional signed 32-bit limit, 5 when absent.
struct SearchQuery {
    std::string q;
    std::int32_t limit = 5;

    static http::Extracted<SearchQuery> extract(const http::Request& request)
    {
        static constexpr std::array<http::QueryField, 2> fields{{
            {"q", http::QueryKind::text, true},
            {"limit", http::QueryKind::i32, false},
        }};
        auto values = http::query_record(request, fields);
        if (!values) return std::move(values.error());
        SearchQuery query;
        query.q = std::get<std::string>(std::move((*values)[0]));
        if (const auto* limit = std::get_if<std::int32_t>(&(*values)[1])) query.limit = *limit;
        return query;
    }
};

} // namespace

Reply search_knowledge_base(State state, http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto query = SearchQuery::extract(request);
    if (!query) co_return query.error();

    auto caller = co_await authorize_kb(*state, request.headers, *kb_id, KbAccess::read);
    if (!caller) co_return caller.error();

    auto hits = co_await retrieve_chunks(*state, *kb_id, std::move(query->q), HitLimit::from_limit(query->limit));
    co_return http::ok_data(nlohmann::json(hits));
}

} // namespace zelvo::routes
