// The CORS layer: a handler that wraps the router.
#include "http/cors.hpp"

#include "http/responses.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <memory>

namespace zelvo::http {

namespace {

constexpr const char* vary_value = "origin, access-control-request-method, access-control-request-headers";

bool own_host(std::string_view host, const OwnAddresses& own)
{
    return std::any_of(own.hosts.begin(), own.hosts.end(),
                       [&](const std::string& h) { return boost::beast::iequals(h, host); });
}

// Every Origin and Host field counts, so a second header cannot smuggle a foreign value past. A
// target in absolute form names the host itself, and a server takes that in place of any Host
// field (RFC 9112, 3.2.2).
bool foreign(const Request& request, const OwnAddresses& own)
{
    const auto authority = request.authority();
    if (authority && !own_host(*authority, own)) return true;
    for (const auto& field : request.headers.fields()) {
        if (boost::beast::iequals(field.name, "origin")) {
            if (std::find(own.origins.begin(), own.origins.end(), field.value) == own.origins.end()) return true;
        } else if (!authority && boost::beast::iequals(field.name, "host")) {
            if (!own_host(field.value, own)) return true;
        }
    }
    return false;
}

} // namespace

Handler with_cors(Handler inner, OwnAddresses own)
{
    auto shared = std::make_shared<const std::pair<Handler, OwnAddresses>>(std::move(inner), std::move(own));
    return [shared](Request& request) -> boost::asio::awaitable<Response> {
        if (foreign(request, shared->second)) co_return status_only(403);
        if (request.method == "OPTIONS") {
            auto r = status_only(200);
            r.headers.push_back({"access-control-allow-origin", "*"});
            r.headers.push_back({"access-control-allow-methods", "*"});
            r.headers.push_back({"access-control-allow-headers", "*"});
            r.headers.push_back({"vary", vary_value});
            co_return r;
        }
        auto r = co_await shared->first(request);
        r.headers.reserve(r.headers.size() + 2);
        r.headers.push_back({"access-control-allow-origin", "*"});
        r.headers.push_back({"vary", vary_value});
        co_return r;
    };
}

} // namespace zelvo::http
