// A segment trie. Matching backtracks: when the fixed child leads nowhere, the parameter child
// of the same node is tried, so "/api/users/list/password" still reaches ":user_id/password".
#include "http/router.hpp"

#include "http/responses.hpp"

#include <map>
#include <stdexcept>

namespace zelvo::http {

// One trie node per path prefix. The std::less<> comparator lets `fixed` be searched with a
// string_view without building a string; a node whose `methods` is empty only leads to longer
// routes and matches nothing itself.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
    std::unique_ptr<Node> param;
    // The name of the `param` child, kept on this parent; add() refuses a second name here.
    std::string param_name;
    std::string pattern;                                  // set on nodes that end a route
    std::vector<std::pair<std::string, Handler>> methods; // registration order
};

namespace {

// Drops one leading '/' and splits on every '/', keeping empty segments: "/a//b/" gives "a", "",
// "b", "", and "/" gives one empty segment, so a trailing slash makes a different path.
std::vector<std::string_view> segments(std::string_view path)
{
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

} // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

void Router::add(std::string_view method, std::string_view pattern, Handler handler)
{
    Node* node = root_.get();
    for (auto segment : segments(pattern)) {
        if (segment.starts_with(':')) {
            const auto name = segment.substr(1);
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->param_name = std::string(name);
            } else if (node->param_name != name) {
                throw std::logic_error("conflicting parameter names in route " + std::string(pattern));
            }
            node = node->param.get();
            continue;
        }
        auto it = node->fixed.find(segment);
        if (it == node->fixed.end()) it = node->fixed.emplace(std::string(segment), std::make_unique<Node>()).first;
        node = it->second.get();
    }
    for (const auto& [m, h] : node->methods)
        if (m == method) throw std::logic_error("method registered twice on route " + std::string(pattern));
    node->pattern = std::string(pattern);
    node->methods.emplace_back(std::string(method), std::move(handler));
}

void Router::fallback(Handler handler)
{
    fallback_ = std::move(handler);
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

template <class NodeT>
const NodeT* match(const NodeT* node, const std::vector<std::string_view>& segs, std::size_t i, Params& params)
{
    // At the path's end, a node with no methods is only a prefix: with just "/api/users"
    // registered, "/api" finds nothing.
    if (i == segs.size()) return node->methods.empty() ? nullptr : node;
    const auto seg = segs[i];
    if (auto it = node->fixed.find(seg); it != node->fixed.end())
        if (auto found = match(it->second.get(), segs, i + 1, params)) return found;
    // An empty segment never binds a parameter. The pair is pushed before descending and popped on
    // failure, so `params` ends holding only the bindings of the path that matched.
    if (node->param && !seg.empty()) {
        params.emplace_back(node->param_name, std::string(seg));
        if (auto found = match(node->param.get(), segs, i + 1, params)) return found;
        params.pop_back();
    }
    return nullptr;
}

} // namespace

std::optional<std::string> Router::matched_pattern(std::string_view path) const
{
    Params params;
    const auto* node = match(root_.get(), segments(path), 0, params);
    if (!node) return std::nullopt;
    return node->pattern;
}

// The router moves into a shared_ptr that each copy of the handler holds, so all copies use one
// router, which lives until the last copy goes.
Handler as_handler(Router router)
{
    auto shared = std::make_shared<const Router>(std::move(router));
    return [shared](Request& request) { return shared->handle(request); };
}

Response method_not_allowed(std::string allow)
{
    auto r = status_only(405);
    r.headers.push_back({"allow", std::move(allow)});
    return r;
}

boost::asio::awaitable<Response> Router::handle(Request& request) const
{
    Params params;
    const auto* node = match(root_.get(), segments(request.path()), 0, params);
    const bool head = request.method == "HEAD";
    // No route: GET and HEAD go to the fallback when one is set; every other case answers 405
    // allowing GET,HEAD.
    if (!node) {
        if ((request.method == "GET" || head) && fallback_) co_return co_await fallback_(request);
        co_return method_not_allowed("GET,HEAD");
    }
    const Handler* chosen = nullptr;
    for (const auto& [m, h] : node->methods)
        if (m == request.method) chosen = &h;
    // A HEAD route of its own wins; otherwise HEAD runs the GET handler.
    if (!chosen && head)
        for (const auto& [m, h] : node->methods)
            if (m == "GET") chosen = &h;
    if (!chosen) {
        std::string allow;
        // Example: GET then POST registered gives "GET,HEAD,POST".
        for (const auto& [m, h] : node->methods) {
            if (!allow.empty()) allow += ',';
            allow += m;
            if (m == "GET") allow += ",HEAD";
        }
        co_return method_not_allowed(std::move(allow));
    }
    // Set only once a handler is chosen; a 405 leaves request.params as it was.
    request.params = std::move(params);
    co_return co_await (*chosen)(request);
}

} // namespace zelvo::http
