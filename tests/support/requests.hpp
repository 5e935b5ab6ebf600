// In-process requests for unit tests of the HTTP layer and of handlers, without a socket.
//
//   zelvo::test::TestRequest r("POST", "/api/login", {{"Content-Type", "application/json"}}, "{}");
//   http::Response answer = zelvo::test::run(handler(r.request));   // runs the coroutine to its end
//
// TestRequest owns the body source (the given bytes, handed out in pieces of at most
// `piece` bytes, or an error after them when `fail_after_body` is set).
#pragma once

#include "http/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::test {

class StringBody final : public http::BodySource {
public:
    explicit StringBody(std::string bytes, std::size_t piece = 1 << 20, bool fail_after_body = false)
        : bytes_(std::move(bytes)), piece_(piece), fail_(fail_after_body)
    {
    }

    boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buffer) override
    {
        if (at_ == bytes_.size() && fail_)
            co_return boost::system::errc::make_error_code(boost::system::errc::connection_reset);
        const auto n = std::min({buffer.size(), piece_, bytes_.size() - at_});
        std::memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        read_ += n;
        co_return n;
    }

    std::size_t bytes_read() const { return read_; }

private:
    std::string bytes_;
    std::size_t piece_;
    bool fail_;
    std::size_t at_ = 0;
    std::size_t read_ = 0;
};

struct TestRequest {
    TestRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {})
        : body(std::make_unique<StringBody>(std::move(body)))
    {
        request.method = std::move(method);
        request.target = std::move(target);
        for (auto& [n, v] : headers)
            request.headers.add(std::move(n), std::move(v));
        request.body = this->body.get();
    }

    std::unique_ptr<StringBody> body;
    http::Request request;
};

// Runs one coroutine on a private io_context and returns its result (exceptions propagate).
template <class T> T run(boost::asio::awaitable<T> task)
{
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return future.get();
}

} // namespace zelvo::test
