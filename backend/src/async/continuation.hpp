// as_continuation: a completion token adapter that marks the handler as the continuation of the
// task that started the operation.
//
// Asio hands an operation that completes at once (a socket write the kernel takes whole, a read
// whose bytes are already there) to the shared queue and wakes an idle worker for it, so the rest
// of the request moves to another processor with cold caches, and the wake-up itself is a system
// call. A continuation stays on the thread that runs the task, queued after what that thread
// does now; idle workers still take it when this thread is held up, as with any queued work.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace zelvo::async {

template <class Token> struct as_continuation_t {
    Token token;
};

template <class Token> constexpr as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token)
{
    return {std::forward<Token>(token)};
}

template <class Handler> struct continuation_handler {
    Handler handler;

    template <class... Args> void operator()(Args&&... args) { std::move(handler)(std::forward<Args>(args)...); }

    friend bool asio_handler_is_continuation(continuation_handler*) { return true; }
};

} // namespace zelvo::async

namespace boost::asio {

// The wrapped handler keeps the executor, allocator and cancellation slot of the one inside.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, zelvo::async::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type
    get(const zelvo::async::continuation_handler<Handler>& h) noexcept
    {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }

    static auto get(const zelvo::async::continuation_handler<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c))
    {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

template <class Token, class... Signatures> struct async_result<zelvo::async::as_continuation_t<Token>, Signatures...> {
    template <class Initiation> struct wrapped_initiation {
        Initiation initiation;

        template <class Handler, class... Args> void operator()(Handler&& handler, Args&&... args) &&
        {
            std::move(initiation)(
                zelvo::async::continuation_handler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                std::forward<Args>(args)...);
        }
    };

    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args)
    {
        using Inner = std::conditional_t<std::is_const_v<std::remove_reference_t<RawToken>>, const Token, Token>;
        return async_initiate<Inner, Signatures...>(
            wrapped_initiation<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)}, token.token,
            std::forward<Args>(args)...);
    }
};

} // namespace boost::asio
