// The router: method and path routes with ":name" parameters, answered in registration order
// semantics, plus a fallback for GET and HEAD on every path that no route matches.
//
// Paths are matched segment by segment on the request path as sent (without its query),
// exactly and case-sensitively. A ":name" segment matches one whole non-empty segment, and a
// fixed segment is tried before a parameter at the same place. A matched path whose route lacks
// the method answers 405 with an "allow" header listing the route's methods in registration
// order (a GET registration contributing "GET,HEAD"). HEAD runs the GET handler; the framing
// leaves the body out. The router knows only Request and Response, so every framing shares it.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::http {

class Router {
public:
    Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    ~Router();

    // Adds `method` to the route of `pattern` (creating the route on first use). Registering the
    // same method twice on one pattern, or two parameter names at one place, is a programming
    // error (std::logic_error).
    void add(std::string_view method, std::string_view pattern, Handler handler);
    // The handler for GET (and HEAD) on paths that match no route.
    void fallback(Handler handler);

    // Fills request.params on a match and runs the chosen handler, or answers 405 itself.
    boost::asio::awaitable<Response> handle(Request& request) const;

    // The route pattern that a path matches ("/api/users/:user_id"), for diagnostics and tests.
    std::optional<std::string> matched_pattern(std::string_view path) const;

private:
    struct Node;
    std::unique_ptr<Node> root_;
    Handler fallback_;
};

// The router as the handler that a framing or a layer calls; it keeps the router alive.
Handler as_handler(Router router);

// 405 with an empty body and the given "allow" value.
Response method_not_allowed(std::string allow);

} // namespace zelvo::http
