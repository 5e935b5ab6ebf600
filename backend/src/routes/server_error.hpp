// The one road from a failed step of a handler to its answer: the bare 500 the client sees, and
// one ERROR line under the route area's log target that names the step and its cause, so no 500
// leaves the server unexplained.
//
// The cause is the failing layer's own text: SQLite's message and extended code, a reading error
// that names the column, the operating system's description. None of these carries a password
// or an API key, and no handler passes one in.
#pragma once

#include "db/connection.hpp"
#include "http/message.hpp"

#include <string_view>

namespace zelvo::routes {

// "Failed to <step>: <cause>" at level ERROR under target, then the 500 with an empty body.
http::Response server_error(std::string_view target, std::string_view step, std::string_view cause);
// The database's error as start-up shows it too: "message (code N)".
http::Response server_error(std::string_view target, std::string_view step, const db::Error& cause);

} // namespace zelvo::routes
