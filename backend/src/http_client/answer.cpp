// A transfer's answer on its way to the caller: whole, or as a stream paced by its reader.
//
// A whole answer is collected and handed over when the transfer ends. A streamed one hands over
// its head as soon as it is in, then the body as curl delivers it: what arrives while the reader
// is busy is gathered into pieces of up to 64 KiB, one hand-over each. While 1 MiB waits unread
// curl is paused, so a slow reader never makes the body pile up, and the wire keeps moving while
// the reader works on the piece before. Every pending operation completes exactly once, on its
// caller's executor and never inside curl's call stack, with the answer, the transfer's error
// text, or the text of a cancelled or closed client.
#include "http_client/engine.hpp"

#include <string_view>
#include <utility>

namespace zelvo::http_client {

void Client::Impl::fail_pending(Transfer& transfer, const std::string& text)
{
    complete(transfer.on_done, WholeOutcome(boost::system::in_place_error, text));
    complete(transfer.on_head, HeadOutcome(boost::system::in_place_error, text));
    if (!transfer.failure && !transfer.finished) transfer.failure = text;
    complete(transfer.on_chunk, ChunkOutcome(boost::system::in_place_error, text));
}

void Client::Impl::head_arrived(Transfer& transfer, unsigned status)
{
    if (transfer.head_done) return;
    transfer.head_done = true;
    complete(transfer.on_head, HeadOutcome(status));
}

namespace {

std::string take_piece(Stream::Transfer& transfer)
{
    std::string piece = std::move(transfer.waiting.front());
    transfer.waiting.pop_front();
    transfer.buffered -= piece.size();
    return piece;
}

} // namespace

// On the strand: hands the reader what is waiting and lets curl go on when room is free.
void Client::Impl::deliver(const std::shared_ptr<Transfer>& transfer)
{
    if (transfer->on_chunk) {
        if (!transfer->waiting.empty()) {
            complete(transfer->on_chunk, ChunkOutcome(std::optional<std::string>(take_piece(*transfer))));
        } else if (transfer->finished) {
            if (transfer->failure) {
                complete(transfer->on_chunk, ChunkOutcome(boost::system::in_place_error, *transfer->failure));
            } else {
                complete(transfer->on_chunk, ChunkOutcome(std::optional<std::string>()));
            }
        }
    }
    if (transfer->paused && transfer->active && transfer->buffered < pause_threshold) {
        transfer->paused = false;
        transfer->last_activity = Clock::now();
        // May call on_write at once with the data curl held back.
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        collect_finished();
    }
}

// On the strand, once the transfer is out of the multi handle: error is set when it broke off.
void Client::Impl::finish(const std::shared_ptr<Transfer>& transfer, std::optional<std::string> error)
{
    transfer->active = false;
    stop_stall_watch(*transfer);
    unsigned status = transfer->response_code();
    if (!transfer->streamed) {
        if (error && status == 0) {
            complete(transfer->on_done, WholeOutcome(boost::system::in_place_error, *error));
        } else {
            Response response{status, std::move(transfer->received), error};
            complete(transfer->on_done, WholeOutcome(std::move(response)));
        }
    } else {
        if (!transfer->head_done) {
            if (error && status == 0) {
                complete(transfer->on_head, HeadOutcome(boost::system::in_place_error, *error));
            } else {
                head_arrived(*transfer, status);
            }
        }
        transfer->failure = error;
        transfer->finished = true;
        deliver(transfer);
    }
}

// ---- curl callbacks -----------------------------------------------------------------------
size_t Client::Impl::on_write(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    transfer->last_activity = Clock::now();
    if (!transfer->streamed) {
        transfer->received.append(data, bytes);
        return bytes;
    }
    head_arrived(*transfer, transfer->response_code());
    if (transfer->buffered >= pause_threshold) {
        transfer->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    auto& waiting = transfer->waiting;
    if (waiting.empty() || waiting.back().size() + bytes > piece_size) {
        waiting.emplace_back(data, bytes);
    } else {
        waiting.back().append(data, bytes);
    }
    transfer->buffered += bytes;
    if (transfer->on_chunk)
        complete(transfer->on_chunk, ChunkOutcome(std::optional<std::string>(take_piece(*transfer))));
    return bytes;
}

size_t Client::Impl::on_header(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    transfer->last_activity = Clock::now();
    std::string_view line(data, bytes);
    if (transfer->streamed && (line == "\r\n" || line == "\n")) {
        // The end of a head; an interim 1xx head is followed by the real one.
        unsigned status = transfer->response_code();
        if (status >= 200) head_arrived(*transfer, status);
    }
    return bytes;
}

} // namespace zelvo::http_client
