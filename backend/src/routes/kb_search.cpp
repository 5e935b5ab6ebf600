// GET /api/kb/:kb_id/search: the retrieved chunks of a knowledge base for a question.
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "main/app_state.hpp"
#include "routes/auth.hpp"
#include "routes/kb_access.hpp"
#include "routes/retrieval.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace zelvo::routes {

Reply search_knowledge_base(State state, http::Request& request)
{
    static constexpr std::array<http::QueryField, 2> search_query{{
        {"q", http::QueryKind::text, true},
        {"limit", http::QueryKind::i32, false},
    }};
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto query = http::query_record(request, search_query);
    if (!query) co_return query.error();

    auto caller = co_await AuthUser::extract(*state, request.headers);
    if (!caller) co_return caller.error();
    auto kb = co_await check_kb_access(*state, *caller, *kb_id, KbAccess::read);
    if (!kb) co_return kb.error();

    std::string question = std::get<std::string>((*query)[0]);
    const auto* limit = std::get_if<std::int32_t>(&(*query)[1]);
    const std::int32_t k = limit ? *limit : 5;

    auto hits = co_await retrieve_chunks(*state, *kb_id, std::move(question), HitLimit::from_limit(k));
    co_return http::ok_data(nlohmann::json(hits));
}

} // namespace zelvo::routes
