// Running one coroutine to its end on a given io_context, for tests whose objects (HTTP clients,
// model-service clients) are bound to that context.
//
//   auto answer = zelvo::test::run_on(io, client->post(request));
//
// io.run() returns only when nothing at all is left pending, so returning at all proves that a
// finished or cancelled transfer left no socket wait or timer behind. Exceptions propagate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace zelvo::test {

template <class T> T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task)
{
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

} // namespace zelvo::test
