// The audit log read-outs for administrators: the newest entries and the day's count. Nothing in
// the system writes audit rows; outside tools working on the same database file do.
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "main/app_state.hpp"
#include "routes/auth.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

namespace zelvo::routes {

namespace {

constexpr std::int32_t default_audit_limit = 100;

constexpr std::array<http::QueryField, 1> audit_query{{{"limit", http::QueryKind::i32, false}}};

} // namespace

Reply list_audit_logs(State state, http::Request& request)
{
    auto query = http::query_record(request, audit_query);
    if (!query) co_return std::move(query.error());
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    const auto* given = std::get_if<std::int32_t>(&(*query)[0]);
    // A negative limit reaches SQLite as it is and there means "no upper bound".
    std::int32_t limit = given ? *given : default_audit_limit;

    auto conn = co_await state->db->lock();
    auto entries = db::list_audit_logs(*conn, limit);
    if (!entries) co_return http::status_only(500);
    auto data = nlohmann::json::array();
    for (const auto& entry : *entries) data.push_back(entry);
    conn.unlock();
    co_return http::ok_data(std::move(data));
}

Reply get_audit_stats(State state, http::Request& request)
{
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto conn = co_await state->db->lock();
    auto stats = db::get_audit_stats(*conn);
    if (!stats) co_return http::status_only(500);
    auto answer = http::ok_data(*stats);
    conn.unlock();
    co_return answer;
}

} // namespace zelvo::routes
