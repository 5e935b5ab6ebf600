// The extractors and their rejections. Each check answers the first fault in the fixed order of
// its input (for a JSON body: Content-Type, size, syntax, fit), with plain-text bodies.
#include "http/extract.hpp"

#include "http/responses.hpp"
#include "json/strict.hpp"
#include "utf8/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace zelvo::http {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" that does not start two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

// Integer text as Rust's str::parse reads it: an optional sign, then decimal digits only.
template <class Int> std::optional<Int> parse_integer(std::string_view text)
{
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Why an integer text does not parse, in the words of the standard integer parser.
std::string integer_fault(std::string_view text)
{
    const bool negative = text.starts_with('-');
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return "cannot parse integer from empty string";
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "invalid digit found in string";
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool token_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), token_char);
}

// "type/subtype" of a Content-Type value, lower-cased, when the value is readable as a media type
// (parameters are checked for form only).
std::optional<std::pair<std::string, std::string>> media_type(std::string_view value)
{
    const auto semi = value.find(';');
    const auto essence = trim(value.substr(0, semi));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return std::nullopt;
    if (semi != std::string_view::npos) {
        auto rest = value.substr(semi + 1);
        while (!rest.empty()) {
            const auto next = rest.find(';');
            const auto param = trim(rest.substr(0, next));
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
            if (param.empty()) continue;
            const auto eq = param.find('=');
            if (eq == std::string_view::npos || !is_token(trim(param.substr(0, eq)))) return std::nullopt;
        }
    }
    return std::pair{lower(type), lower(subtype)};
}

bool json_content_type(const Request& request)
{
    const auto value = request.headers.first("content-type");
    if (!value) return false;
    const auto media = media_type(*value);
    if (!media || media->first != "application") return false;
    return media->second == "json" || media->second.ends_with("+json");
}

Response unsupported_type()
{
    return plain_text(415, "Expected request with `Content-Type: application/json`");
}

Response too_large()
{
    return plain_text(413, "Failed to buffer the request body: length limit exceeded");
}

// The whole body, at most `limit` bytes.
boost::asio::awaitable<Extracted<std::string>> buffer_body(Request& request, std::size_t limit)
{
    if (const auto declared = request.headers.first("content-length")) {
        const auto length = parse_integer<std::uint64_t>(*declared);
        if (length && *length > limit) co_return too_large();
    }
    std::string body;
    char chunk[16384];
    for (;;) {
        auto n = co_await request.body->read_some(std::span<char>(chunk, sizeof chunk));
        if (!n) co_return plain_text(400, "Failed to buffer the request body: " + n.error().message());
        if (*n == 0) break;
        if (body.size() + *n > limit) co_return too_large();
        body.append(chunk, *n);
    }
    co_return Extracted<std::string>(boost::system::in_place_value, std::move(body));
}

} // namespace

Extracted<std::string> path_text(const Request& request, std::string_view name)
{
    const auto raw = request.param(name);
    if (!raw) return plain_text(500, "No path parameter `" + std::string(name) + "`");
    auto decoded = percent_decode(*raw, false);
    if (!utf8::is_valid(decoded)) return plain_text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
    return {boost::system::in_place_value, std::move(decoded)};
}

Extracted<std::int64_t> path_i64(const Request& request, std::string_view name)
{
    auto text = path_text(request, name);
    if (!text) return text.error();
    const auto value = parse_integer<std::int64_t>(*text);
    if (!value) return plain_text(400, "Invalid URL: Cannot parse `" + *text + "` to a `i64`");
    return {boost::system::in_place_value, *value};
}

boost::asio::awaitable<Extracted<nlohmann::json>> json_body(Request& request)
{
    if (!json_content_type(request)) co_return unsupported_type();
    auto body = co_await buffer_body(request, body_limit);
    if (!body) co_return body.error();
    auto value = json::parse_value(*body);
    if (!value) co_return plain_text(400, "Failed to parse the request body as JSON: " + value.error());
    co_return Extracted<nlohmann::json>(boost::system::in_place_value, std::move(*value));
}

boost::asio::awaitable<Extracted<json::Record>> json_record_body(Request& request, const json::RecordType& type)
{
    if (!json_content_type(request)) co_return unsupported_type();
    auto body = co_await buffer_body(request, body_limit);
    if (!body) co_return body.error();
    // Syntax first, so that a malformed text is a 400 even where the record reader would already
    // have stopped at an earlier misfit.
    auto value = json::parse_value(*body);
    if (!value) co_return plain_text(400, "Failed to parse the request body as JSON: " + value.error());
    auto record = json::read_record(*body, type);
    // An array with more elements than the record has fields fails where the reader expects the
    // closing bracket: a fault of the text's shape (400), not of a value's fit (422).
    if (!record && value->is_array() && value->size() > type.fields.size())
        co_return plain_text(400, "Failed to parse the request body as JSON: " + record.error());
    if (!record)
        co_return plain_text(422, "Failed to deserialize the JSON body into the target type: " + record.error());
    co_return Extracted<json::Record>(boost::system::in_place_value, std::move(*record));
}

Extracted<std::vector<QueryValue>> query_record(const Request& request, std::span<const QueryField> fields)
{
    std::vector<QueryValue> values(fields.size());
    auto reject = [](const std::string& why) { return plain_text(400, "Failed to deserialize query string: " + why); };
    std::string_view rest = request.query().value_or("");
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const auto key = percent_decode(pair.substr(0, eq), true);
        const auto value =
            percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key) continue;
            if (!std::holds_alternative<std::monostate>(values[i])) return reject("duplicate field `" + key + "`");
            if (fields[i].kind == QueryKind::text) {
                values[i] = utf8::lossy(value);
            } else {
                const auto number = parse_integer<std::int32_t>(value);
                if (!number) return reject(integer_fault(value));
                values[i] = *number;
            }
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && std::holds_alternative<std::monostate>(values[i]))
            return reject("missing field `" + std::string(fields[i].name) + "`");
    return {boost::system::in_place_value, std::move(values)};
}

} // namespace zelvo::http
