// The parts of Client's engine, for the module's own files only: the state of one transfer and
// of the curl multi handle that drives them.
//
// engine.cpp drives curl's multi handle on Asio (sockets, timers, the stall bound), transfer.cpp
// builds one request's curl handle, answer.cpp hands a transfer's answer to its caller, whole or
// as a stream; client.cpp holds the public operations. Impl's state and a started Transfer are
// touched only on the client's strand; make_transfer, which runs on the caller's thread, reads
// only the options, which never change.
#pragma once

#include "http_client/client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelvo::http_client {

namespace asio = boost::asio;

using WholeOutcome = boost::system::result<Response, std::string>;
using HeadOutcome = boost::system::result<unsigned, std::string>;
using ChunkOutcome = boost::system::result<std::optional<std::string>, std::string>;

// A streamed body stops being pulled off the wire while this much is waiting for the reader.
inline constexpr std::size_t pause_threshold = 1024 * 1024;
// What curl delivers is gathered into pieces of this size for the reader: one hand-over per piece,
// and each piece's buffer small enough to come from the heap's arenas, not from a mapping of its
// own that costs page faults to fill and a TLB flush to give back.
inline constexpr std::size_t piece_size = 64 * 1024;

inline constexpr const char* cancelled_text = "request cancelled";
inline constexpr const char* closed_text = "HTTP client closed";

using Clock = std::chrono::steady_clock;

// curl's global set-up, once for the process.
void global_init();

// Header names are tokens; values may not carry line breaks or NUL, which would let a value
// (an API key from the configuration) add headers or end the head early.
bool valid_header(const Header& header);

template <class Signature> struct Pending {
    template <class Handler>
    explicit Pending(Handler&& h)
        : executor(asio::get_associated_executor(h)),
          work(asio::prefer(executor, asio::execution::outstanding_work.tracked)), handler(std::forward<Handler>(h))
    {
    }
    Pending(Pending&&) = default;
    asio::any_io_executor executor;
    asio::any_io_executor work; // keeps the caller's io_context from running out of work meanwhile
    asio::any_completion_handler<Signature> handler;
};

// Completes a pending operation on the caller's executor, never inside curl's call stack. Deferred
// rather than posted: the caller is what this thread does next, so the scheduler keeps it here
// instead of waking another worker (a cross-thread wake-up costs more than the whole transfer on
// loopback).
template <class Signature, class Value> void complete(std::optional<Pending<Signature>>& pending, Value value)
{
    if (!pending) return;
    asio::any_io_executor executor = pending->executor;
    asio::any_completion_handler<Signature> handler(std::move(pending->handler));
    pending.reset();
    asio::defer(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(value));
    });
}

struct Stream::Transfer {
    ~Transfer();

    // curl's text for the code, with the detail of its error buffer.
    std::string error_text(CURLcode code) const;
    // The status of the last head, 0 before one.
    unsigned response_code() const;

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string request_body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool streamed = false;
    bool active = false; // added to the multi handle and not yet finished or removed

    // The stall bound (see engine.cpp).
    std::optional<asio::steady_timer> stall_timer;
    std::chrono::milliseconds stall_bound{};
    Clock::time_point last_activity;
    curl_off_t uploaded = 0;

    // Whole answers.
    std::string received;
    std::optional<Pending<void(WholeOutcome)>> on_done;

    // Streamed answers.
    bool head_done = false;
    std::optional<Pending<void(HeadOutcome)>> on_head;
    std::deque<std::string> waiting; // body bytes the reader has not taken, in pieces of up to piece_size
    std::size_t buffered = 0;        // their total
    bool paused = false;
    bool finished = false;
    std::optional<std::string> failure;
    std::optional<Pending<void(ChunkOutcome)>> on_chunk;
};

using Transfer = Stream::Transfer;

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    struct Socket {
        explicit Socket(asio::posix::stream_descriptor d, bool owned) : descriptor(std::move(d)), owned(owned) {}
        asio::posix::stream_descriptor descriptor;
        bool owned; // opened by us for curl; otherwise curl's own (e.g. its resolver's wake-up pipe)
        int wanted = 0;
        bool reading = false;
        bool writing = false;
        bool gone = false;
    };

    Impl(asio::any_io_executor executor, ClientOptions options);

    ~Impl();

    bool init();

    boost::system::result<std::shared_ptr<Transfer>, std::string> make_transfer(Request request, bool streamed);

    // On the strand.
    void start(const std::shared_ptr<Transfer>& transfer);

    // On the strand: wakes when the transfer's last sign of life would be a bound old.
    void watch_stall(const std::shared_ptr<Transfer>& transfer, Clock::duration wait);

    static void stop_stall_watch(Transfer& transfer);

    // On the strand: the caller went away or cancelled; nothing of the transfer keeps running.
    void abandon(const std::shared_ptr<Transfer>& transfer);

    static void fail_pending(Transfer& transfer, const std::string& text);

    static void head_arrived(Transfer& transfer, unsigned status);

    // On the strand: hands the reader what is waiting and lets curl go on when room is free.
    void deliver(const std::shared_ptr<Transfer>& transfer);

    // On the strand, once the transfer is out of the multi handle: error is set when it broke off.
    void finish(const std::shared_ptr<Transfer>& transfer, std::optional<std::string> error);

    void collect_finished();

    void socket_action(curl_socket_t fd, int events);

    static size_t on_write(char* data, size_t size, size_t count, void* user);

    static size_t on_header(char* data, size_t size, size_t count, void* user);

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);

    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address);

    static int on_close_socket(void* user, curl_socket_t fd);

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);

    static int on_timer(CURLM*, long timeout_ms, void* user);

    static void forget(Socket& socket);

    void watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd);

    // Wires the caller's cancellation slot (if any) to an abandon on the strand. It must be the
    // erased handler's slot: any_completion_handler installs its own state in the original slot.
    template <class Signature>
    void connect_cancellation(Pending<Signature>& pending, const std::shared_ptr<Transfer>& transfer)
    {
        auto& handler = pending.handler;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (!slot.is_connected()) return;
        slot.assign(
            [weak = weak_from_this(), weak_transfer = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
                auto self = weak.lock();
                auto transfer = weak_transfer.lock();
                if (!self || !transfer) return;
                asio::post(self->strand, [self, transfer] { self->abandon(transfer); });
            });
    }

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    ClientOptions options;
    CURLM* multi = nullptr;
    bool closing = false;
    bool adding = false;  // inside curl_multi_add_handle
    bool act_now = false; // the add asked for an action at once
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
};

} // namespace zelvo::http_client
