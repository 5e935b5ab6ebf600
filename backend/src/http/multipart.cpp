// The multipart/form-data reader works on a small window of the body: it pulls bytes from the
// BodySource only as the caller's next step needs them and keeps just enough of them to recognise
// a delimiter that straddles two reads, so a part's content passes through once and a skipped
// part costs no memory.
//
// The body is read as if it began with CRLF: then the first boundary line is one more delimiter
// ("\r\n--" boundary), any preamble before it is skipped like an unread part, and every part ends
// at the same kind of delimiter.
#include "http/multipart.hpp"

#include "http/percent.hpp"
#include "http/responses.hpp"
#include "utf8/utf8.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace zelvo::http {

namespace {

// What is wrong with the body. A type of its own, so that a result never confuses it with a value
// (a std::string converts to PartHeaders, and to the content of a part).
struct Error {
    Error() = default; // declared, so that Error is no aggregate built from a bare string
    static Error because(std::string text)
    {
        Error e;
        e.text = std::move(text);
        return e;
    }
    std::string text;
};
template <class T> using Result = boost::system::result<T, Error>;
using boost::asio::awaitable;

constexpr std::size_t read_chunk = 64 * 1024;
// A header block of a part is a few hundred bytes; this bounds the search for its end.
constexpr std::size_t header_block_limit = 64 * 1024;
// RFC 2046 allows 70 characters; a little more is accepted, but the delimiter stays short, which
// keeps the search through the body cheap.
constexpr std::size_t boundary_limit = 200;

Response invalid_boundary()
{
    return plain_text(400, "Invalid `boundary` for `multipart/form-data` request");
}

std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// One "name=value" parameter of a part's Content-Disposition. These are read more leniently than
// the request's Content-Type (read_media_type): browsers write file names as they come, with bare
// backslashes and bytes outside any token, and a file name is worth keeping over a refusal.
struct Parameter {
    std::string name; // lower-cased
    std::string value;
};

// Reads a quoted string that starts at text[pos] == '"'. A backslash escapes only '"' and '\'
// (other backslashes are kept, as in the Windows paths some clients send); a missing closing
// quote takes the rest of the value.
std::string read_quoted(std::string_view text, std::size_t& pos)
{
    std::string out;
    ++pos;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            break;
        }
        if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
            out.push_back(text[pos + 1]);
            pos += 2;
            continue;
        }
        out.push_back(c);
        ++pos;
    }
    return out;
}

// The parameters after the first ';' of a header value, in their order.
std::vector<Parameter> parameters_of(std::string_view value)
{
    std::vector<Parameter> out;
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos; // past ';'
        const std::size_t end_name = value.find_first_of("=;", pos);
        Parameter p;
        p.name = utf8::ascii_lower(trim_spaces(value.substr(pos, end_name - pos)));
        if (end_name == std::string_view::npos || value[end_name] == ';') {
            if (!p.name.empty()) out.push_back(std::move(p));
            pos = end_name;
            continue;
        }
        pos = end_name + 1;
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
            ++pos;
        if (pos < value.size() && value[pos] == '"') {
            p.value = read_quoted(value, pos);
            pos = value.find(';', pos);
        } else {
            const std::size_t end = value.find(';', pos);
            p.value = std::string(trim_spaces(value.substr(pos, end - pos)));
            pos = end;
        }
        if (!p.name.empty()) out.push_back(std::move(p));
    }
    return out;
}

// The escapes of HTML form submission (RFC 7578, section 2): '"', CR and LF in a field or file
// name are sent as %22, %0D and %0A. Other percent signs are the name's own.
std::string unescape_form_name(std::string_view text)
{
    return percent_decode_only(text, "\"\r\n");
}

void apply_content_disposition(std::string_view value, PartHeaders& headers)
{
    bool have_name = false;
    for (const auto& p : parameters_of(value)) {
        if (p.name == "name" && !have_name) {
            headers.name = unescape_form_name(p.value);
            have_name = true;
        } else if (p.name == "filename" && !headers.filename) {
            headers.filename = unescape_form_name(p.value);
        }
        // "filename*" is no form-data parameter (RFC 7578, 4.2): it names no file here.
    }
    // Names travel on into JSON answers and the database: keep them well-formed UTF-8.
    headers.name = utf8::lossy(headers.name);
    if (headers.filename) headers.filename = utf8::lossy(*headers.filename);
}

// The header block of one part: lines ending in CRLF, the last one included.
Result<PartHeaders> parse_part_headers(std::string_view block)
{
    struct Line {
        std::string name, value;
    };
    std::vector<Line> lines;
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded continuation of the previous field.
            if (lines.empty()) return Error::because("malformed part header: a continuation line comes first");
            lines.back().value += ' ';
            lines.back().value += trim_spaces(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim_spaces(line.substr(0, colon)).empty())
            return Error::because("malformed part header: no field name");
        lines.push_back(
            {std::string(trim_spaces(line.substr(0, colon))), std::string(trim_spaces(line.substr(colon + 1)))});
    }
    PartHeaders headers;
    bool have_disposition = false;
    for (const auto& line : lines) {
        if (boost::beast::iequals(line.name, "content-disposition") && !have_disposition) {
            apply_content_disposition(line.value, headers);
            have_disposition = true;
        } else if (boost::beast::iequals(line.name, "content-type") && !headers.content_type) {
            headers.content_type = line.value;
        }
    }
    return headers;
}

// The boundary parameter, read with the same media-type reader as every other Content-Type.
std::optional<std::string> boundary_of(std::string_view content_type)
{
    const auto media = read_media_type(content_type);
    if (!media || media->type != "multipart" || media->subtype != "form-data") return std::nullopt;
    for (const auto& [name, b] : media->parameters) {
        if (name != "boundary") continue;
        if (b.empty() || b.size() > boundary_limit || b.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        return b;
    }
    return std::nullopt;
}

} // namespace

struct MultipartReader::Impl {
    enum class State {
        before_first, // nothing read yet: the preamble and the first boundary line lie ahead
        in_part,      // next_part() returned a part whose content has not been read to its end
        after_part,   // the delimiter after a part has been consumed, its line ending has not
        done,         // after the closing delimiter
        failed,
    };

    BodySource* source;
    std::size_t limit;
    std::string delimiter; // "\r\n--" boundary
    std::string buffer = "\r\n";
    std::size_t pos = 0;      // first unconsumed byte of buffer
    std::size_t received = 0; // bytes taken from the source so far
    bool eof = false;
    bool past_limit = false; // the source has more bytes than the limit allows
    State state = State::before_first;
    Error failure;

    std::size_t available() const { return buffer.size() - pos; }
    std::string_view window() const { return std::string_view(buffer).substr(pos); }

    Error fail(std::string message)
    {
        state = State::failed;
        failure = Error::because(std::move(message));
        return failure;
    }

    // Reads the next piece of the body into the buffer; false at the end of the body. Bytes past
    // the limit are not kept: the limit fails only the step that needs them, so the outcome does
    // not depend on how the body happens to arrive in pieces.
    awaitable<Result<bool>> fill()
    {
        if (eof) co_return false;
        if (past_limit) co_return fail(limit_text());
        if (pos > 0 && pos >= buffer.size() / 2) {
            buffer.erase(0, pos);
            pos = 0;
        }
        // Never ask for more than one byte past the limit: that byte alone proves it passed.
        const std::size_t room = limit - received;
        const std::size_t want = room >= read_chunk ? read_chunk : room + 1;
        const std::size_t old_size = buffer.size();
        buffer.resize(old_size + want);
        auto got = co_await source->read_some(std::span<char>(buffer.data() + old_size, want));
        if (!got) {
            buffer.resize(old_size);
            co_return fail("failed to read the request body: " + got.error().message());
        }
        std::size_t n = std::min(*got, want);
        if (n == 0) {
            buffer.resize(old_size);
            eof = true;
            co_return false;
        }
        if (n > room) {
            past_limit = true;
            n = room;
        }
        buffer.resize(old_size + n);
        received += n;
        if (n == 0) co_return fail(limit_text());
        co_return true;
    }

    std::string limit_text() const { return "the request body is larger than " + std::to_string(limit) + " bytes"; }

    // Consumes everything up to and including the next delimiter, appending the bytes before it
    // to `content` unless that is null. At the end of the body that is the error `truncated`.
    awaitable<Result<void>> consume_through_delimiter(std::string* content, const char* truncated)
    {
        for (;;) {
            const std::string_view w = window();
            const std::size_t at = w.find(delimiter);
            if (at != std::string_view::npos) {
                if (content != nullptr) content->append(w.substr(0, at));
                pos += at + delimiter.size();
                co_return Result<void>();
            }
            const std::size_t keep = std::min(w.size(), delimiter.size() - 1);
            if (content != nullptr) content->append(w.substr(0, w.size() - keep));
            pos += w.size() - keep;
            auto more = co_await fill();
            if (!more) co_return more.error();
            if (!*more) co_return fail(truncated);
        }
    }

    // Makes at least n bytes available, or fewer at the end of the body.
    awaitable<Result<void>> ensure(std::size_t n)
    {
        while (available() < n) {
            auto more = co_await fill();
            if (!more) co_return more.error();
            if (!*more) break;
        }
        co_return Result<void>();
    }

    // After a delimiter: "--" closes the body; otherwise optional transport padding and CRLF
    // start the next part. The CRLF stays in the buffer: it opens the header block.
    awaitable<Result<bool>> read_delimiter_tail()
    {
        if (auto r = co_await ensure(2); !r) co_return r.error();
        if (window().starts_with("--")) {
            state = State::done;
            co_return false;
        }
        for (;;) {
            if (auto r = co_await ensure(2); !r) co_return r.error();
            const std::string_view w = window();
            if (w.empty()) co_return fail("the body ends after a boundary without a closing boundary");
            if (w[0] == ' ' || w[0] == '\t') {
                ++pos;
                continue;
            }
            if (w.starts_with("\r\n")) co_return true;
            co_return fail("malformed boundary line");
        }
    }

    // What follows the closing delimiter is read and dropped: it is part of the body all the
    // same, so it counts against the limit like every other byte.
    awaitable<Result<void>> read_epilogue()
    {
        for (;;) {
            pos = buffer.size();
            auto more = co_await fill();
            if (!more) co_return more.error();
            if (!*more) co_return Result<void>();
        }
    }

    // The header block after the boundary line's CRLF, up to the empty line that ends it.
    awaitable<Result<PartHeaders>> read_headers()
    {
        std::size_t searched = 0;
        for (;;) {
            const std::string_view w = window();
            const std::size_t at = w.find("\r\n\r\n", searched);
            // Decided on the position of the end alone, however the bytes arrived.
            if (at != std::string_view::npos ? at > header_block_limit : w.size() > header_block_limit + 4)
                co_return fail("the header block of a part is too large");
            if (at != std::string_view::npos) {
                auto headers = parse_part_headers(w.substr(2, at));
                if (!headers) co_return fail(headers.error().text);
                pos += at + 4;
                co_return headers;
            }
            searched = w.size() >= 3 ? w.size() - 3 : 0;
            auto more = co_await fill();
            if (!more) co_return more.error();
            if (!*more) co_return fail("the body ends inside the header block of a part");
        }
    }

    awaitable<Result<std::optional<PartHeaders>>> next_part()
    {
        switch (state) {
        case State::failed:
            co_return failure;
        case State::done:
            co_return std::optional<PartHeaders>();
        case State::before_first:
            if (auto r = co_await consume_through_delimiter(nullptr, "the body holds no boundary line"); !r)
                co_return r.error();
            break;
        case State::in_part:
            // The caller passed over the rest of this part: skip it.
            if (auto r = co_await consume_through_delimiter(nullptr, "the body ends inside a part"); !r)
                co_return r.error();
            break;
        case State::after_part:
            break;
        }
        auto more = co_await read_delimiter_tail();
        if (!more) co_return more.error();
        if (!*more) {
            if (auto r = co_await read_epilogue(); !r) co_return r.error();
            co_return std::optional<PartHeaders>();
        }
        auto headers = co_await read_headers();
        if (!headers) co_return headers.error();
        state = State::in_part;
        co_return std::optional<PartHeaders>(std::move(*headers));
    }

    // Value and error are both strings here, so each side is named explicitly.
    awaitable<Result<std::string>> read_body()
    {
        if (state == State::failed) co_return failure;
        if (state != State::in_part) co_return Error::because("no part is open for reading");
        std::string content;
        if (auto r = co_await consume_through_delimiter(&content, "the body ends inside a part"); !r)
            co_return r.error();
        state = State::after_part;
        co_return content;
    }
};

Extracted<MultipartReader> MultipartReader::from_request(Request& request, std::size_t limit)
{
    const auto content_type = request.headers.first("content-type");
    if (!content_type) return invalid_boundary();
    auto boundary = boundary_of(*content_type);
    if (!boundary || request.body == nullptr) return invalid_boundary();
    auto impl = std::make_unique<Impl>();
    impl->source = request.body;
    impl->limit = limit;
    impl->delimiter = "\r\n--" + *boundary;
    return MultipartReader(std::move(impl));
}

// Values and errors of the public results may both be built from a string, so each side is named
// explicitly.
awaitable<boost::system::result<std::optional<PartHeaders>, std::string>> MultipartReader::next_part()
{
    using Answer = boost::system::result<std::optional<PartHeaders>, std::string>;
    auto part = co_await impl_->next_part();
    if (!part) co_return Answer(boost::system::in_place_error, std::move(part.error().text));
    co_return Answer(boost::system::in_place_value, std::move(*part));
}

awaitable<boost::system::result<std::string, std::string>> MultipartReader::read_body()
{
    using Answer = boost::system::result<std::string, std::string>;
    auto content = co_await impl_->read_body();
    if (!content) co_return Answer(boost::system::in_place_error, std::move(content.error().text));
    co_return Answer(boost::system::in_place_value, std::move(*content));
}

MultipartReader::MultipartReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;
MultipartReader::~MultipartReader() = default;

} // namespace zelvo::http
