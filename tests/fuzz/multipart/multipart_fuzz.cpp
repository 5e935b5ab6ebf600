// Fuzzes the multipart/form-data reader: the input is a body (after two control bytes that pick
// the piece size in which it arrives and whether a small body limit applies), read part by part,
// every other part's content read and the rest skipped. Every call must finish, with a part or an
// error, and never hand out more content than the body held.
#include "http/multipart.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class PieceBody : public zelvo::http::BodySource {
public:
    PieceBody(std::string_view body, std::size_t piece) : body_(body), piece_(piece) {}
    boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buffer) override
    {
        const std::size_t n = std::min({piece_, buffer.size(), body_.size()});
        std::memcpy(buffer.data(), body_.data(), n);
        body_.remove_prefix(n);
        co_return n;
    }

private:
    std::string_view body_;
    std::size_t piece_;
};

boost::asio::awaitable<void> read_all(zelvo::http::MultipartReader& reader, std::size_t body_size, bool& finished)
{
    std::size_t content = 0;
    for (int i = 0;; ++i) {
        auto part = co_await reader.next_part();
        if (!part || !*part) break;
        if (i % 2 == 0) {
            auto body = co_await reader.read_body();
            if (!body) break;
            content += body->size();
        }
    }
    if (content > body_size) std::abort();
    finished = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t piece = data[0] == 0 ? std::size_t(-1) : data[0];
    const std::size_t limit = (data[1] & 1) ? 512 : zelvo::http::body_limit;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    PieceBody source(body, piece);
    zelvo::http::Request request;
    request.headers.add("Content-Type", "multipart/form-data; boundary=fuzzB");
    request.body = &source;
    auto reader = zelvo::http::MultipartReader::from_request(request, limit);
    if (!reader) std::abort();
    bool finished = false;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, read_all(*reader, body.size(), finished), boost::asio::detached);
    io.run();
    if (!finished) std::abort(); // a call that never completes would hang a request
    return 0;
}
