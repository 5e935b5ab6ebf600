// GET /api/status: a liveness read-out with the number of accounts and the running version.
#include "routes/handlers.hpp"

#include "db/db.hpp"
#include "http/responses.hpp"
#include "routes/server_error.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::status";

} // namespace

Reply get_status(State state, http::Request&)
{
    auto conn = co_await state->db->lock();
    // The whole list is read for the count, so an unreadable users row shows here as a failure.
    auto users = db::get_all_users(*conn);
    if (!users) co_return server_error(log_target, "count the users", users.error());
    auto answer = http::ok_data({
        {"status", "running"},
        {"total_users", users->size()},
        {"version", state->config()->version},
    });
    conn.unlock();
    co_return answer;
}

} // namespace zelvo::routes
