// The extractors and their rejections. Each check answers the first fault in the fixed order of
// its input (for a JSON body: Content-Type, size, syntax, fit), with plain-text bodies.
#include "http/extract.hpp"

#include "http/percent.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "utf8/utf8.hpp"
#include "json/strict.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace zelvo::http {

namespace {

bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer is one optional sign, then decimal digits only: a second sign ("+-7", "--1"), a space
// or an empty digit run is no number.
template <class Int> std::optional<Int> parse_integer(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
    // from_chars takes a "-" itself (and refuses it for an unsigned type), but never a "+".
    if (text.front() == '+') text.remove_prefix(1);
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Why a query field's integer text does not parse: one of four fixed texts that the rejection of
// the query carries (empty, a stray character, below or above the field's range).
std::string integer_fault(std::string_view text)
{
    const bool negative = text.starts_with('-');
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return "cannot parse integer from empty string";
    if (!all_digits(text)) return "invalid digit found in string";
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

// The characters of a token (RFC 9110, 5.6.2).
bool token_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skip_white_space(std::string_view text, std::size_t& pos)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
}

// Reads a token from text[pos] on; empty when none starts there.
std::string_view read_token(std::string_view text, std::size_t& pos)
{
    const std::size_t start = pos;
    while (pos < text.size() && token_char(text[pos]))
        ++pos;
    return text.substr(start, pos - start);
}

// Reads a quoted string that starts at text[pos] == '"' (RFC 9110, 5.6.4): a backslash takes the
// next character as it is; a control character or a missing closing quote makes it no string.
std::optional<std::string> read_quoted_string(std::string_view text, std::size_t& pos)
{
    std::string out;
    auto allowed = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 0x20 && u != 0x7F);
    };
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c == '\\') {
            if (++pos == text.size()) return std::nullopt;
            c = text[pos];
        }
        if (!allowed(c)) return std::nullopt;
        out.push_back(c);
    }
    return std::nullopt;
}

bool json_content_type(const Request& request)
{
    const auto value = request.headers.first("content-type");
    if (!value) return false;
    const auto media = read_media_type(*value);
    if (!media || media->type != "application") return false;
    return media->subtype == "json" || media->subtype.ends_with("+json");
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
    co_return extracted(std::move(body));
}

} // namespace

std::optional<MediaType> read_media_type(std::string_view value)
{
    std::size_t pos = 0;
    skip_white_space(value, pos);
    MediaType media;
    const auto type = read_token(value, pos);
    if (type.empty() || pos == value.size() || value[pos] != '/') return std::nullopt;
    ++pos;
    const auto subtype = read_token(value, pos);
    if (subtype.empty()) return std::nullopt;
    media.type = utf8::ascii_lower(type);
    media.subtype = utf8::ascii_lower(subtype);
    // parameters = *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ), and the white
    // space around the whole field value.
    for (;;) {
        skip_white_space(value, pos);
        if (pos == value.size()) return media;
        if (value[pos] != ';') return std::nullopt;
        ++pos;
        skip_white_space(value, pos);
        if (pos == value.size() || value[pos] == ';') continue;
        const auto name = read_token(value, pos);
        if (name.empty() || pos == value.size() || value[pos] != '=') return std::nullopt;
        ++pos;
        std::string parameter_value;
        if (pos < value.size() && value[pos] == '"') {
            auto quoted = read_quoted_string(value, pos);
            if (!quoted) return std::nullopt;
            parameter_value = std::move(*quoted);
        } else {
            const auto token = read_token(value, pos);
            if (token.empty()) return std::nullopt;
            parameter_value = std::string(token);
        }
        media.parameters.emplace_back(utf8::ascii_lower(name), std::move(parameter_value));
    }
}

Extracted<std::string> path_text(const Request& request, std::string_view name)
{
    const auto raw = request.param(name);
    if (!raw) {
        // Only a route table that does not match its handler gets here.
        const std::string text = "No path parameter `" + std::string(name) + "`";
        log::error("zelvo_backend::http", "Failed to read a path parameter: " + text);
        return plain_text(500, text);
    }
    auto decoded = percent_decode(*raw, false);
    if (!utf8::is_valid(decoded)) return plain_text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
    return extracted(std::move(decoded));
}

Extracted<std::int64_t> path_i64(const Request& request, std::string_view name)
{
    auto text = path_text(request, name);
    if (!text) return text.error();
    const auto value = parse_integer<std::int64_t>(*text);
    if (!value) return plain_text(400, "Invalid URL: Cannot parse `" + *text + "` to a `i64`");
    return extracted(*value);
}

boost::asio::awaitable<Extracted<nlohmann::json>> json_body(Request& request)
{
    if (!json_content_type(request)) co_return unsupported_type();
    auto body = co_await buffer_body(request, body_limit);
    if (!body) co_return body.error();
    auto value = json::parse_value(*body);
    if (!value) co_return plain_text(400, "Failed to parse the request body as JSON: " + value.error());
    co_return extracted(std::move(*value));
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
    co_return extracted(std::move(*record));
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
    return extracted(std::move(values));
}

} // namespace zelvo::http
