// The multipart/form-data reader against bodies delivered in pieces of 1 byte, 7 bytes and whole:
// parts and their Content-Disposition parameters, skipped parts, framing faults, the body limit
// and a failing source. Every case must give the same outcome whatever the piece size.
#include "http/multipart.hpp"
#include "support/run_on.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using boost::asio::awaitable;
using zelvo::http::MultipartReader;
using zelvo::http::PartHeaders;

// SIZE_MAX: as a piece size it means no cap; as fail_after it means reads never fail.
constexpr std::size_t whole = static_cast<std::size_t>(-1);

// A request body held in memory, handed out at most `piece` bytes at a time; after `fail_after`
// bytes every read fails as a broken connection would; with `endless` it never ends.
class MemoryBody : public zelvo::http::BodySource {
public:
    // fail_after defaults to whole, so a body built without it never breaks.
    MemoryBody(std::string body, std::size_t piece, std::size_t fail_after = whole, bool endless = false)
        : body_(std::move(body)), piece_(piece), fail_after_(fail_after), endless_(endless)
    {
    }

    awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buffer) override
    {
        // From the break on, every read fails and delivered_ stops growing.
        if (delivered_ >= fail_after_) co_return boost::system::error_code(boost::asio::error::connection_reset);
        // Capped by the piece size, the caller's buffer and what is left before the break; with
        // piece 7, fail_after 2000 and 1995 delivered, n is 5.
        std::size_t n = std::min({piece_, buffer.size(), fail_after_ - delivered_});
        // Endless mode fills with 'x' and ignores body_, so the source never runs dry.
        if (endless_) {
            std::fill_n(buffer.data(), n, 'x');
        } else {
            // Past the end of body_, n is 0, which the reader takes as the end of the body.
            n = std::min(n, body_.size() - offset_);
            std::memcpy(buffer.data(), body_.data() + offset_, n);
            offset_ += n;
        }
        // Counts endless bytes too; EndlessBodyStopsOneBytePastTheLimit checks the total.
        delivered_ += n;
        co_return n;
    }

    std::size_t delivered() const { return delivered_; }

private:
    std::string body_;
    std::size_t piece_, fail_after_;
    bool endless_;
    std::size_t offset_ = 0, delivered_ = 0;
};

// Runs the coroutine to completion on a fresh io_context and returns its result.
template <class T> T run(awaitable<T> task)
{
    boost::asio::io_context io;
    return zelvo::test::run_on(io, std::move(task));
}

struct Seen {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::optional<std::string> content; // nullopt: the part was passed over unread

    // Compares all four fields, so EXPECT_EQ on vectors of Seen checks names, file names, types
    // and contents together.
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen in failure messages; unset fields show as placeholders.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{name=" << s.name << " filename=" << s.filename.value_or("<none>")
              << " type=" << s.content_type.value_or("<none>") << " content=" << s.content.value_or("<unread>") << "}";
}

struct Outcome {
    std::vector<Seen> parts;
    std::string error; // empty when the body was read to its closing boundary
};

// Reads every part, the content only of those whose name does not begin with "skip". After an
// error the reader is asked once more and must repeat it at once.
awaitable<Outcome> read_all(MultipartReader& reader)
{
    Outcome out;
    for (;;) {
        // The result is an error, an empty optional once the closing boundary is reached, or the
        // next part.
        auto part = co_await reader.next_part();
        if (!part) {
            out.error = part.error();
            break;
        }
        // A clean end returns at once; the repeat check below applies only after an error.
        if (!*part) co_return out;
        Seen seen{(*part)->name, (*part)->filename, (*part)->content_type, std::nullopt};
        // Parts named "skip…" are left unread, so next_part has to pass over their content itself.
        if (!seen.name.starts_with("skip")) {
            auto content = co_await reader.read_body();
            if (!content) {
                // The failed part is still listed, with no content, which is how the cases expect
                // a part that broke while read.
                out.parts.push_back(seen);
                out.error = content.error();
                break;
            }
            seen.content = *content;
        }
        out.parts.push_back(seen);
    }
    // After an error the reader must give the same error again; anything else marks the error
    // text.
    auto again = co_await reader.next_part();
    if (again || again.error() != out.error) out.error += " (not repeated)";
    co_return out;
}

// Builds a request with the given Content-Type around an in-memory source cut into `piece`-byte
// reads.
Outcome read_body(const std::string& body, std::size_t piece, std::size_t limit = zelvo::http::body_limit,
                  std::string content_type = "multipart/form-data; boundary=XyZ")
{
    MemoryBody source(body, piece);
    zelvo::http::Request request;
    request.headers.add("Content-Type", std::move(content_type));
    // The request refers to `source`, which lives until run() has finished reading.
    request.body = &source;
    auto reader = MultipartReader::from_request(request, limit);
    // "rejected" stands for from_request refusing the request; no case expects it.
    if (!reader) return {{}, "rejected"};
    return run(read_all(*reader));
}

std::string part(const std::string& headers, const std::string& content)
{
    // A delimiter line, header lines that each end in CRLF, a blank line, the content, and the
    // CRLF that belongs to the next delimiter.
    return "--XyZ\r\n" + headers + "\r\n" + content + "\r\n";
}

std::string form_part(const std::string& disposition, const std::string& content)
{
    return part("Content-Disposition: form-data; " + disposition + "\r\n", content);
}

// The closing delimiter, "--" added after the boundary.
const std::string closing = "--XyZ--\r\n";

struct Case {
    const char* what;
    std::string body;
    std::vector<Seen> parts;
    std::string error; // a piece of the expected error text, or empty
    // Cases that test the size limit set their own; the rest use body_limit.
    std::size_t limit = zelvo::http::body_limit;
};

// Names each case by its description in gtest output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

class MultipartBodies : public testing::TestWithParam<std::tuple<Case, std::size_t>> {};

TEST_P(MultipartBodies, ReadTheSameInEveryPieceSize)
{
    const auto& [c, piece] = GetParam();
    // The same body is read once per piece size; expected parts and error must not depend on it.
    const Outcome got = read_body(c.body, piece, c.limit);
    EXPECT_EQ(got.parts, c.parts) << c.what << " / piece " << piece;
    // An empty expected error requires no error at all; otherwise the expected text only has to
    // occur in the error.
    if (c.error.empty())
        EXPECT_EQ(got.error, "") << c.what << " / piece " << piece;
    else
        EXPECT_NE(got.error.find(c.error), std::string::npos)
            << c.what << " / piece " << piece << ": got \"" << got.error << "\"";
}

const char binary_bytes[] = "\0\r\n--X\r\n\xFF\xFE--XyZ-";
// sizeof − 1 drops only the literal's terminating NUL and keeps the leading '\0'; building from a
// char pointer would stop at that first byte.
const std::string binary(binary_bytes, sizeof binary_bytes - 1);

// The cases up to "a body of exactly the limit" must read without error; the rest name a piece of
// the expected error text.
const Case cases[] = {
    {"a field and a file",
     form_part("name=\"title\"", "hello") +
         part("Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n",
              "line1\r\nline2\r\n") +
         closing,
     {{"title", std::nullopt, std::nullopt, "hello"}, {"file", "a.txt", "text/plain", "line1\r\nline2\r\n"}},
     ""},
    {"parts not read are skipped",
     form_part("name=\"skip1\"; filename=\"big.bin\"", std::string(100000, 'a')) + form_part("name=\"skip2\"", "b") +
         form_part("name=\"file\"; filename=\"c.txt\"", "third") + closing,
     {{"skip1", "big.bin", std::nullopt, std::nullopt},
      {"skip2", std::nullopt, std::nullopt, std::nullopt},
      {"file", "c.txt", std::nullopt, "third"}},
     ""},
    {"binary content with delimiter-like bytes",
     form_part("name=\"bin\"", binary) + closing,
     {{"bin", std::nullopt, std::nullopt, binary}},
     ""},
    {"empty content and an empty file name",
     form_part("name=\"file\"; filename=\"\"", "") + form_part("name=\"files\"", "") + closing,
     {{"file", "", std::nullopt, ""}, {"files", std::nullopt, std::nullopt, ""}},
     ""},
    {"quoted strings, escapes, and filename* naming no file",
     form_part("name=\"a\\\"b\"; filename=\"C:\\Users\\x\\r.txt\"", "1") +
         form_part("name=\"q\"; filename=\"%22q%22%0D%0A.txt\"", "2") +
         form_part("name=\"p\"; filename=\"100%25.txt\"", "3") +
         form_part("name=\"u\"; filename=\"fallback.txt\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.txt", "4") +
         form_part("name=l; filename*=iso-8859-1'fr'%E9t%E9.txt", "5") +
         form_part("name=\"x\"; filename*=UTF-8''%E4%B8%AD.txt; filename=\"kept.txt\"", "6") + closing,
     {{"a\"b", "C:\\Users\\x\\r.txt", std::nullopt, "1"},
      {"q", "\"q\"\r\n.txt", std::nullopt, "2"},
      {"p", "100%25.txt", std::nullopt, "3"},
      {"u", "fallback.txt", std::nullopt, "4"},
      {"l", std::nullopt, std::nullopt, "5"},
      {"x", "kept.txt", std::nullopt, "6"}},
     ""},
    {"header names and parameters in any case, folded lines",
     part("content-disposition:FORM-DATA;NAME=\"n\";\r\n  FileName=\"f.md\"\r\nCONTENT-TYPE:  text/markdown \r\n",
          "md") +
         closing,
     {{"n", "f.md", "text/markdown", "md"}},
     ""},
    {"a part without Content-Disposition has no name",
     part("Content-Type: text/plain\r\n", "anon") + closing,
     {{"", std::nullopt, "text/plain", "anon"}},
     ""},
    {"a part without any header", part("", "bare") + closing, {{"", std::nullopt, std::nullopt, "bare"}}, ""},
    {"preamble, transport padding and epilogue",
     "This is the preamble.\r\n--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n" + closing +
         "epilogue --XyZ garbage",
     {{"a", std::nullopt, std::nullopt, "A"}},
     ""},
    {"an ill-formed file name is made well-formed",
     form_part("name=\"f\"; filename=\"a\xFF.txt\"", "z") + closing,
     {{"f", "a\xEF\xBF\xBD.txt", std::nullopt, "z"}},
     ""},
    {"no parts at all", closing, {}, ""},
    {"a body of exactly the limit",
     form_part("name=\"a\"", "12345") + closing,
     {{"a", std::nullopt, std::nullopt, "12345"}},
     "",
     (form_part("name=\"a\"", "12345") + closing).size()},

    {"an empty body", "", {}, "no boundary line"},
    {"a body without the boundary", "hello world, no framing here", {}, "no boundary line"},
    {"another boundary",
     "--Other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--Other--\r\n",
     {},
     "no boundary line"},
    {"a part cut off while read",
     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",
     {{"file", std::nullopt, std::nullopt, std::nullopt}},
     "ends inside a part"},
    {"a part cut off while skipped",
     "--XyZ\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\nabc",
     {{"skip", std::nullopt, std::nullopt, std::nullopt}},
     "ends inside a part"},
    {"a header block without end",
     "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n",
     {},
     "inside the header block"},
    {"a header line without a colon", "--XyZ\r\nnot a header\r\n\r\nA\r\n" + closing, {}, "malformed part header"},
    {"the body ends after a boundary",
     form_part("name=\"a\"", "A") + "--XyZ",
     {{"a", std::nullopt, std::nullopt, "A"}},
     "without a closing boundary"},
    {"the body ends after a part",
     form_part("name=\"a\"", "A"),
     {{"a", std::nullopt, std::nullopt, std::nullopt}},
     "ends inside a part"},
    {"a boundary line with text after it", "--XyZjunk\r\n\r\nA\r\n" + closing, {}, "malformed boundary line"},
    {"a header block that never ends",
     "--XyZ\r\nX-Long: " + std::string(70000, 'h') + "\r\n\r\nA\r\n" + closing,
     {},
     "too large"},
    {"one byte past the limit",
     form_part("name=\"a\"", "123456") + closing,
     {{"a", std::nullopt, std::nullopt, std::nullopt}},
     "larger than 57 bytes",
     57},
    {"the limit passed in the second of two files",
     form_part("name=\"files\"; filename=\"1.txt\"", std::string(600, '1')) +
         form_part("name=\"files\"; filename=\"2.txt\"", std::string(900, '2')) + closing,
     {{"files", "1.txt", std::nullopt, std::string(600, '1')}, {"files", "2.txt", std::nullopt, std::nullopt}},
     "larger than 1000 bytes",
     1000},
};

// Every case runs three times: in 1-byte pieces, 7-byte pieces and whole.
INSTANTIATE_TEST_SUITE_P(Cases, MultipartBodies,
                         testing::Combine(testing::ValuesIn(cases),
                                          testing::Values(std::size_t{1}, std::size_t{7}, whole)));

// Every part of a body whose source breaks after `fail_after` bytes, and how many it delivered.
std::pair<Outcome, std::size_t> read_breaking(const std::string& body, std::size_t piece, std::size_t fail_after)
{
    MemoryBody source(body, piece, fail_after);
    zelvo::http::Request request;
    request.headers.add("content-type", "multipart/form-data; boundary=XyZ");
    request.body = &source;
    auto reader = MultipartReader::from_request(request);
    // 0 delivered goes with "rejected", since nothing was read.
    if (!reader) return {Outcome{{}, "rejected"}, 0};
    Outcome got = run(read_all(*reader));
    return {std::move(got), source.delivered()};
}

TEST(MultipartReader, SourceErrorIsAnErrorOfThePartBeingRead)
{
    const std::string body = form_part("name=\"file\"", std::string(5000, 'a')) + closing;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, whole}) {
        // The break comes 2000 bytes in, inside the 5000-byte content, and exactly 2000 bytes were
        // handed out in every piece size.
        const auto [got, delivered] = read_breaking(body, piece, 2000);
        ASSERT_EQ(got.parts.size(), 1u);
        EXPECT_EQ(got.parts[0].content, std::nullopt);
        EXPECT_NE(got.error.find("failed to read the request body"), std::string::npos) << got.error;
        EXPECT_EQ(delivered, 2000u);
    }
}

// The body breaks off in the second file: the first, whole before the break, is handed out
// whole, and only the second part fails.
TEST(MultipartReader, ABreakInALaterPartLeavesTheWholePartsBeforeIt)
{
    // The first part is complete before the break and must be handed out in full.
    const std::string first = form_part("name=\"files\"; filename=\"a.txt\"", "all of the first file");
    const std::string body = first + form_part("name=\"files\"; filename=\"b.txt\"", std::string(300, 'b')) + closing;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, whole}) {
        // The second part's delimiter, header line and blank line take 7 + 64 + 2 = 73 bytes, so
        // the break falls 47 bytes into its 300-byte content.
        const Outcome got = read_breaking(body, piece, first.size() + 120).first;
        ASSERT_EQ(got.parts.size(), 2u) << piece;
        EXPECT_EQ(got.parts[0].content, "all of the first file") << piece;
        EXPECT_EQ(got.parts[1].filename, "b.txt") << piece;
        EXPECT_EQ(got.parts[1].content, std::nullopt) << piece;
        EXPECT_NE(got.error.find("failed to read the request body"), std::string::npos) << got.error;
    }
}

TEST(MultipartReader, EndlessBodyStopsOneBytePastTheLimit)
{
    // Endless 'x' bytes in 4096-byte pieces, with no boundary ever appearing.
    MemoryBody source("", 4096, whole, true);
    zelvo::http::Request request;
    request.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
    request.body = &source;
    auto reader = MultipartReader::from_request(request, 100000);
    ASSERT_TRUE(reader);
    const Outcome got = run(read_all(*reader));
    EXPECT_NE(got.error.find("larger than 100000 bytes"), std::string::npos) << got.error;
    // 24 × 4096 is 98304, leaving 1697 for the last read; 100001 in total requires the reader to
    // take no more than the limit plus one byte.
    EXPECT_EQ(source.delivered(), 100001u);
}

TEST(MultipartReader, ReadBodyWithoutAnOpenPartIsAnError)
{
    MemoryBody source(form_part("name=\"a\"", "A") + closing, whole);
    zelvo::http::Request request;
    request.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
    request.body = &source;
    auto reader = MultipartReader::from_request(request);
    ASSERT_TRUE(reader);
    // Calls out of order on one reader: a read before any part, a second read of the same part,
    // then the end.
    const auto steps = run([&]() -> awaitable<std::vector<bool>> {
        std::vector<bool> ok;
        ok.push_back(bool(co_await reader->read_body())); // before the first part
        ok.push_back(bool(co_await reader->next_part()));
        ok.push_back(bool(co_await reader->read_body()));
        ok.push_back(bool(co_await reader->read_body())); // the same part twice
        auto end = co_await reader->next_part();
        ok.push_back(end && !*end);
        co_return ok;
    }());
    // After both failed read_body calls, next_part still reaches the closing boundary cleanly.
    EXPECT_EQ(steps, (std::vector<bool>{false, true, true, false, true}));
}

TEST(MultipartReader, ContentTypeNeedsMultipartFormDataWithABoundary)
{
    // Each Content-Type with whether a reader is expected; the header is added only when the first
    // is set.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"text/plain", false},
        {"application/json; boundary=XyZ", false},
        {"multipart/mixed; boundary=XyZ", false},
        {"multipart/form-data", false},
        {"multipart/form-data;", false},
        {"multipart/form-data; boundary=", false},
        {"multipart/form-data; boundary=\"\"", false},
        {"multipart/form-data; charset=utf-8", false},
        {"multipart/form-data; boundary=" + std::string(201, 'b'), false},
        {"multipart/form-data; boundary=XyZ", true},
        {"Multipart/Form-Data; BOUNDARY=XyZ", true},
        {"multipart/form-data; charset=utf-8; boundary=\"XyZ\"", true},
        {"  multipart/form-data ;boundary=XyZ ", true},
        // The same media-type reader as every Content-Type: a quoted ";" splits nothing.
        {"multipart/form-data; x=\"a; boundary=Other\"; boundary=XyZ", true},
        {"multipart/form-data; boundary=\"XyZ", false},
        {"multipart/form-data; boundary=XyZ junk", false},
    };
    for (const auto& [content_type, accepted] : cases) {
        MemoryBody source(form_part("name=\"a\"", "A") + closing, whole);
        zelvo::http::Request request;
        if (content_type) request.headers.add("Content-Type", *content_type);
        request.body = &source;
        auto reader = MultipartReader::from_request(request);
        const std::string shown = content_type.value_or("<none>");
        ASSERT_EQ(bool(reader), accepted) << shown;
        // A refusal is a 400 with a fixed message and happens before any body byte is read.
        if (!accepted) {
            EXPECT_EQ(reader.error().status, 400u) << shown;
            EXPECT_EQ(reader.error().body, "Invalid `boundary` for `multipart/form-data` request") << shown;
            // from_request decides from the header alone: nothing is read from the source.
            EXPECT_EQ(source.delivered(), 0u) << shown;
            continue;
        }
        const Outcome got = run(read_all(*reader));
        EXPECT_EQ(got.error, "") << shown;
        // Every accepted form yields the same single part.
        EXPECT_EQ(got.parts, (std::vector<Seen>{{"a", std::nullopt, std::nullopt, "A"}})) << shown;
    }
}

TEST(MultipartReader, BoundaryWithSpacesInQuotes)
{
    // The delimiter lines carry the boundary verbatim, space and colon included, without the
    // quotes of the header.
    const std::string body = "--a b:c\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--a b:c--\r\n";
    const Outcome got = read_body(body, 7, zelvo::http::body_limit, "multipart/form-data; boundary=\"a b:c\"");
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.parts, (std::vector<Seen>{{"k", std::nullopt, std::nullopt, "v"}}));
}

} // namespace
