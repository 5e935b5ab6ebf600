// The audit log read-outs for administrators: the newest entries and the day's count. Nothing in
// the system writes audit rows; outside tools working on the same database file do.
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/responses.hpp"
#include "routes/auth.hpp"
#include "routes/server_error.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::audit";

// The query string of the audit list: an optional signed 32-bit "limit", 100 when absent. A
// negative limit reaches SQLite as it is and there means "no upper bound".
struct AuditQuery {
    std::int32_t limit = 100;

    static http::Extracted<AuditQuery> extract(const http::Request& request)
    {
        static constexpr std::array<http::QueryField, 1> fields{{{"limit", http::QueryKind::i32, false}}};
        auto values = http::query_record(request, fields);
        if (!values) return std::move(values.error());
        AuditQuery query;
        if (const auto* limit = std::get_if<std::int32_t>(&(*values)[0])) query.limit = *limit;
        return query;
    }
};

} // namespace

Reply list_audit_logs(State state, http::Request& request)
{
    auto query = AuditQuery::extract(request);
    if (!query) co_return std::move(query.error());
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto conn = co_await state->db->lock();
    auto entries = db::list_audit_logs(*conn, query->limit);
    if (!entries) co_return server_error(log_target, "list the audit log", entries.error());
    auto data = nlohmann::json::array();
    for (const auto& entry : *entries)
        data.push_back(entry);
    conn.unlock();
    co_return http::ok_data(std::move(data));
}

Reply get_audit_stats(State state, http::Request& request)
{
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto conn = co_await state->db->lock();
    auto stats = db::get_audit_stats(*conn);
    if (!stats) co_return server_error(log_target, "count the audit log", stats.error());
    auto answer = http::ok_data(*stats);
    conn.unlock();
    co_return answer;
}

} // namespace zelvo::routes
