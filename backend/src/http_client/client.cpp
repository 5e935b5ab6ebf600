// Client and Stream, the public face of the engine: each operation builds its transfer, hands it
// to the engine on the client's strand (at once when the strand is free on this thread) and
// waits for its completion, which arrives on the caller's own executor; a caller's cancellation
// abandons the transfer on the strand.
#include "http_client/engine.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo::http_client {

// ---- Client ---------------------------------------------------------------------------------------

boost::system::result<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor executor,
                                                                           ClientOptions options)
{
    global_init();
    auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
    if (!impl->init()) return std::string("cannot create the curl multi handle");
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

asio::awaitable<boost::system::result<Response, std::string>> Client::post(Request request)
{
    auto made = impl_->make_transfer(std::move(request), false);
    if (!made) co_return made.error();
    std::shared_ptr<Transfer> transfer = *made;
    std::shared_ptr<Impl> impl = impl_;
    // Named initiations: g++ 12 mishandles temporaries that live across a co_await.
    auto initiation = [impl, transfer](auto handler) {
        Pending<void(WholeOutcome)> pending(std::move(handler));
        impl->connect_cancellation(pending, transfer);
        asio::dispatch(impl->strand, [impl, transfer, pending = std::move(pending)]() mutable {
            transfer->on_done.emplace(std::move(pending));
            impl->start(transfer);
        });
    };
    WholeOutcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(WholeOutcome)>(
        initiation, asio::use_awaitable);
    co_return outcome;
}

asio::awaitable<boost::system::result<std::unique_ptr<Stream>, std::string>> Client::post_streamed(Request request)
{
    auto made = impl_->make_transfer(std::move(request), true);
    if (!made) co_return made.error();
    std::shared_ptr<Transfer> transfer = *made;
    std::shared_ptr<Impl> impl = impl_;
    auto initiation = [impl, transfer](auto handler) {
        Pending<void(HeadOutcome)> pending(std::move(handler));
        impl->connect_cancellation(pending, transfer);
        asio::dispatch(impl->strand, [impl, transfer, pending = std::move(pending)]() mutable {
            transfer->on_head.emplace(std::move(pending));
            impl->start(transfer);
        });
    };
    HeadOutcome head = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(HeadOutcome)>(
        initiation, asio::use_awaitable);
    if (!head) {
        // Nothing may keep running for a request whose caller has its error already.
        asio::post(impl->strand, [impl, transfer] { impl->abandon(transfer); });
        co_return head.error();
    }
    co_return std::make_unique<Stream>(impl, transfer, *head);
}

// ---- Stream ---------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Transfer> transfer, unsigned status)
    : impl_(std::move(impl)), transfer_(std::move(transfer)), status_(status)
{
}

Stream::~Stream()
{
    auto strand = impl_->strand;
    asio::post(strand, [impl = std::move(impl_), transfer = std::move(transfer_)] { impl->abandon(transfer); });
}

asio::awaitable<boost::system::result<std::optional<std::string>, std::string>> Stream::next_chunk()
{
    std::shared_ptr<Client::Impl> impl = impl_;
    std::shared_ptr<Transfer> transfer = transfer_;
    auto initiation = [impl, transfer](auto handler) {
        Pending<void(ChunkOutcome)> pending(std::move(handler));
        impl->connect_cancellation(pending, transfer);
        asio::dispatch(impl->strand, [impl, transfer, pending = std::move(pending)]() mutable {
            transfer->on_chunk.emplace(std::move(pending));
            impl->deliver(transfer);
        });
    };
    ChunkOutcome chunk = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ChunkOutcome)>(
        initiation, asio::use_awaitable);
    co_return chunk;
}

} // namespace zelvo::http_client
