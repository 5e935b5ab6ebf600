// The bare 500 and its log line; see server_error.hpp.
#include "routes/server_error.hpp"

#include "http/responses.hpp"
#include "log/log.hpp"

#include <string>

namespace zelvo::routes {

http::Response server_error(std::string_view target, std::string_view step, std::string_view cause)
{
    // Joins the parts into one line, e.g. step "count the users" and cause "disk full" give
    // "Failed to count the users: disk full".
    std::string line = "Failed to ";
    line.append(step).append(": ").append(cause);
    log::error(target, line);
    return http::status_only(500);
}

http::Response server_error(std::string_view target, std::string_view step, const db::Error& cause)
{
    // The database error becomes its describe() text, then takes the same log-and-500 road as any
    // other cause.
    return server_error(target, step, cause.describe());
}

} // namespace zelvo::routes
