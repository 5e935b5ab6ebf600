// as_continuation marks the handler as a continuation and keeps everything else about it: the
// executor it runs on, its cancellation slot and the values it is called with.
#include "async/continuation.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>

namespace asio = boost::asio;
using zelvo::async::as_continuation;

namespace {

// What the initiation saw of the handler it was given.
struct Seen {
    bool continuation = false;
    bool slot_connected = false;
    bool on_strand = false;
};

// An operation that records what its initiation sees of the handler and completes at once.
template <class Token> auto inspect(asio::strand<asio::io_context::executor_type> strand, Seen& seen, Token&& token)
{
    // The completion signature (int, std::string) decides what the handler receives and, with
    // `use_awaitable`, makes the awaited result a tuple of both values.
    return asio::async_initiate<Token, void(int, std::string)>(
        [strand, &seen](auto handler) {
            // A plain lambda reports false here; only the `as_continuation` wrapper should turn it
            // true.
            seen.continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            seen.slot_connected = asio::get_associated_cancellation_slot(handler).is_connected();
            seen.on_strand = asio::get_associated_executor(handler) == strand;
            // Completion is posted to the strand rather than called inline, so the handler runs
            // inside `io.run()` where the strand check in the test holds.
            asio::post(strand, [handler = std::move(handler)]() mutable { std::move(handler)(7, "seven"); });
        },
        token);
}

} // namespace

TEST(AsContinuation, MarksTheHandlerAndKeepsItsAssociations)
{
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::cancellation_signal signal;
    int value = 0;
    std::string text;
    // The plain handler carries both associations the wrapper must keep: the strand as its
    // executor and the signal's slot for cancellation.
    auto plain = asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(strand, [&](int v, std::string t) {
                                                  EXPECT_TRUE(strand.running_in_this_thread());
                                                  value = v;
                                                  text = t;
                                              }));

    Seen without;
    // This completion is also posted and runs during `io.run()`, setting the same 7 and "seven"
    // before the wrapped one does.
    inspect(strand, without, plain);
    EXPECT_FALSE(without.continuation);

    Seen with;
    inspect(strand, with, as_continuation(plain));
    // Runs both posted completions; the `Seen` fields were already filled at initiation time.
    io.run();
    EXPECT_TRUE(with.continuation);
    // True only if the wrapper passed on the slot bound from `signal`; an unbound handler has no
    // connected slot.
    EXPECT_TRUE(with.slot_connected);
    EXPECT_TRUE(with.on_strand);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(text, "seven");
}

TEST(AsContinuation, WrapsAnAwaitableToken)
{
    asio::io_context io;
    auto strand = asio::make_strand(io);
    Seen seen;
    int value = 0;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            // The two completion values arrive as a tuple, so the structured binding takes the int
            // and the string apart.
            auto [v, t] = co_await inspect(strand, seen, as_continuation(asio::use_awaitable));
            value = v;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(seen.continuation);
    EXPECT_TRUE(seen.on_strand);
    EXPECT_EQ(value, 7);
}
