// The extractors: they read a handler's declared inputs from the request before the handler's
// own first step, and answer the HTTP layer's plain-text rejections themselves.
//
// A handler calls them in the order of its inputs (path parameters, then query or body) and
// returns the rejection at once when one fails, before any sign-in check.
#pragma once

#include "http/message.hpp"
#include "json/record.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::http {

template <class T> using Extracted = boost::system::result<T, Response>;

// The value of an extractor that passed. Response is an aggregate that a number or a JSON value
// would also build, so the value side is named once here rather than at every return.
template <class T> Extracted<T> extracted(T value)
{
    return {boost::system::in_place_value, std::move(value)};
}

// Every JSON or multipart body is limited to this many bytes in all.
inline constexpr std::size_t body_limit = 2'097'152;

// A Content-Type value read as RFC 9110 reads a media type: type "/" subtype, then parameters
// separated by ";" and optional white space, each a token "=" and a token or a quoted string (which
// may hold ";"). Type, subtype and parameter names are lower-cased, quoted values unescaped, the
// parameters kept in their order. nullopt when the value is not of that form.
struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> parameters;
};
std::optional<MediaType> read_media_type(std::string_view value);

// Path parameter as text: percent-decoded, UTF-8 checked ("Invalid URL: Invalid UTF-8 in `name`").
Extracted<std::string> path_text(const Request& request, std::string_view name);
// Path parameter as a signed 64-bit integer ("Invalid URL: Cannot parse `value` to a `i64`").
Extracted<std::int64_t> path_i64(const Request& request, std::string_view name);

// A JSON body as a generic value: 415, 413, 400 in that order.
boost::asio::awaitable<Extracted<nlohmann::json>> json_body(Request& request);
// A JSON body read into a declared record (object or array form): 415, 413, 400, then 422.
boost::asio::awaitable<Extracted<json::Record>> json_record_body(Request& request, const json::RecordType& type);

// Query-string fields, read as application/x-www-form-urlencoded. Unknown keys are ignored; a
// declared key given twice, a required key missing or a value that does not parse answers
// 400 "Failed to deserialize query string: ...".
enum class QueryKind { text, i32 };
struct QueryField {
    std::string_view name;
    QueryKind kind;
    bool required;
};
using QueryValue = std::variant<std::monostate, std::string, std::int32_t>; // monostate: absent
Extracted<std::vector<QueryValue>> query_record(const Request& request, std::span<const QueryField> fields);

} // namespace zelvo::http
