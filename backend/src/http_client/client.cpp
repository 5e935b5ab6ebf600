// The curl multi-socket engine behind Client.
//
// Each Client owns one curl multi handle and a strand; every call into curl happens on that
// strand. curl opens its sockets through us (so Asio can watch them), tells us which readiness it
// wants (we arm async_wait) and when its next timeout falls (a steady_timer); each readiness or
// timeout is handed back through curl_multi_socket_action, and finished transfers are collected
// with curl_multi_info_read. Calls reach the strand by dispatch (on the client's own thread, with
// the strand free, a call runs at once), completions the caller's own executor by defer.
//
// Lifetimes: a Transfer lives while curl works on it or a Stream reads it; the engine (Impl)
// lives while a Client or a Stream holds it. Asio handlers hold the engine weakly, so a dropped
// Client with idle pooled connections frees itself.
//
// Bounds: curl times the connection itself (CURLOPT_CONNECTTIMEOUT_MS). The stall bound is our
// own timer per transfer, since curl's low-speed check counts bytes per second over a few
// seconds rather than the silence we mean: each byte in either direction moves the transfer's
// last sign of life, and the timer, armed once per bound rather than per byte, ends a transfer
// whose last sign of life is a whole bound old. A stream paused for its reader is not silent
// on the service's part: its clock starts again when the reader makes room.
#include "http_client/client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace asio = boost::asio;

namespace zelvo::http_client {

namespace {

using WholeOutcome = boost::system::result<Response, std::string>;
using HeadOutcome = boost::system::result<unsigned, std::string>;
using ChunkOutcome = boost::system::result<std::optional<std::string>, std::string>;

// A streamed body stops being pulled off the wire while this much is waiting for the reader.
constexpr std::size_t pause_threshold = 64 * 1024;

const char* const cancelled_text = "request cancelled";
const char* const closed_text = "HTTP client closed";

using Clock = std::chrono::steady_clock;

// In curl's own form for its timeouts ("Timeout was reached: Connection timed out after N
// milliseconds"), so both read alike inside the routes' error texts.
std::string stall_text(std::chrono::milliseconds bound)
{
    return std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": Nothing received for " +
           std::to_string(bound.count()) + " milliseconds";
}

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An operation that waits on the strand, with the executor of the coroutine that awaits it.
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

// Header names are tokens; values may not carry line breaks or NUL, which would let a value
// (an API key from the configuration) add headers or end the head early.
bool valid_header(const Header& header)
{
    if (header.name.empty()) return false;
    for (unsigned char c : header.name) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    for (unsigned char c : header.value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

} // namespace

struct Stream::Transfer {
    ~Transfer()
    {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    std::string error_text(CURLcode code) const
    {
        std::string text = curl_easy_strerror(code);
        std::string detail = error_buffer;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        if (!detail.empty() && detail != text) text += ": " + detail;
        return text;
    }

    unsigned response_code() const
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code > 0 ? static_cast<unsigned>(code) : 0;
    }

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string request_body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool streamed = false;
    bool active = false; // added to the multi handle and not yet finished or removed

    // The stall bound (see the file's top).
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
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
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

    Impl(asio::any_io_executor executor, ClientOptions options)
        : executor(executor), strand(asio::make_strand(executor)), timer(strand), options(std::move(options))
    {
    }

    ~Impl()
    {
        closing = true;
        for (auto& [easy, transfer] : transfers) {
            curl_multi_remove_handle(multi, easy);
            transfer->active = false;
            stop_stall_watch(*transfer);
            fail_pending(*transfer, closed_text);
        }
        transfers.clear();
        if (multi) curl_multi_cleanup(multi);
        for (auto& [fd, socket] : sockets)
            forget(*socket);
        sockets.clear();
    }

    bool init()
    {
        multi = curl_multi_init();
        if (!multi) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return true;
    }

    // ---- transfers ----------------------------------------------------------------------------

    boost::system::result<std::shared_ptr<Transfer>, std::string> make_transfer(Request request, bool streamed)
    {
        for (const auto& header : request.headers) {
            if (!valid_header(header)) return "builder error: invalid header value for " + header.name;
        }
        auto transfer = std::make_shared<Transfer>();
        transfer->streamed = streamed;
        transfer->stall_bound = request.stall_timeout.value_or(options.stall_timeout);
        transfer->request_body = std::move(request.body);
        transfer->easy = curl_easy_init();
        if (!transfer->easy) return std::string("builder error: cannot create a transfer");
        CURL* easy = transfer->easy;
        for (const auto& header : request.headers) {
            // "Name;" is curl's spelling of a header with an empty value.
            std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
            transfer->headers = curl_slist_append(transfer->headers, line.c_str());
        }
        // No "Expect: 100-continue" round trip before the body.
        transfer->headers = curl_slist_append(transfer->headers, "Expect:");
        if (!transfer->headers) return std::string("builder error: out of memory");

        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Only the web's own schemes: a configured URL must not reach files or other protocols.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
        if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        // Progress reports tell us when the service takes bytes of the request body.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
        return transfer;
    }

    // On the strand.
    void start(const std::shared_ptr<Transfer>& transfer)
    {
        if (closing) return fail_pending(*transfer, closed_text);
        adding = true;
        CURLMcode code = curl_multi_add_handle(multi, transfer->easy);
        adding = false;
        if (code != CURLM_OK) {
            act_now = false;
            return fail_pending(*transfer, curl_multi_strerror(code));
        }
        transfer->active = true;
        transfers.emplace(transfer->easy, transfer);
        transfer->last_activity = Clock::now();
        transfer->stall_timer.emplace(strand);
        watch_stall(transfer, transfer->stall_bound);
        // The add asked for an action at once (see on_timer): taken here, right after it.
        if (std::exchange(act_now, false)) socket_action(CURL_SOCKET_TIMEOUT, 0);
    }

    // On the strand: wakes when the transfer's last sign of life would be a bound old.
    void watch_stall(const std::shared_ptr<Transfer>& transfer, Clock::duration wait)
    {
        transfer->stall_timer->expires_after(wait);
        transfer->stall_timer->async_wait(
            [weak = weak_from_this(), weak_transfer = std::weak_ptr<Transfer>(transfer)](boost::system::error_code ec) {
                if (ec) return;
                auto self = weak.lock();
                auto transfer = weak_transfer.lock();
                if (!self || !transfer || !transfer->active) return;
                const Clock::duration bound = transfer->stall_bound;
                if (transfer->paused) return self->watch_stall(transfer, bound);
                const Clock::duration silent = Clock::now() - transfer->last_activity;
                if (silent < bound) return self->watch_stall(transfer, bound - silent);
                self->transfers.erase(transfer->easy);
                curl_multi_remove_handle(self->multi, transfer->easy);
                self->finish(transfer, stall_text(transfer->stall_bound));
            });
    }

    static void stop_stall_watch(Transfer& transfer)
    {
        if (transfer.stall_timer) transfer.stall_timer->cancel();
    }

    // On the strand: the caller went away or cancelled; nothing of the transfer keeps running.
    void abandon(const std::shared_ptr<Transfer>& transfer)
    {
        if (transfer->active) {
            transfers.erase(transfer->easy);
            curl_multi_remove_handle(multi, transfer->easy);
            transfer->active = false;
        }
        stop_stall_watch(*transfer);
        fail_pending(*transfer, cancelled_text);
        transfer->finished = true;
    }

    static void fail_pending(Transfer& transfer, const std::string& text)
    {
        complete(transfer.on_done, WholeOutcome(boost::system::in_place_error, text));
        complete(transfer.on_head, HeadOutcome(boost::system::in_place_error, text));
        if (!transfer.failure && !transfer.finished) transfer.failure = text;
        complete(transfer.on_chunk, ChunkOutcome(boost::system::in_place_error, text));
    }

    static void head_arrived(Transfer& transfer, unsigned status)
    {
        if (transfer.head_done) return;
        transfer.head_done = true;
        complete(transfer.on_head, HeadOutcome(status));
    }

    // On the strand: hands the reader what is waiting and lets curl go on when room is free.
    void deliver(const std::shared_ptr<Transfer>& transfer)
    {
        if (transfer->on_chunk) {
            if (!transfer->chunks.empty()) {
                std::string chunk = std::move(transfer->chunks.front());
                transfer->chunks.pop_front();
                transfer->buffered -= chunk.size();
                complete(transfer->on_chunk, ChunkOutcome(std::optional<std::string>(std::move(chunk))));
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
    void finish(const std::shared_ptr<Transfer>& transfer, std::optional<std::string> error)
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

    void collect_finished()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            auto transfer = std::move(it->second);
            transfers.erase(it);
            curl_multi_remove_handle(multi, easy);
            finish(transfer, code == CURLE_OK ? std::nullopt : std::optional<std::string>(transfer->error_text(code)));
        }
    }

    void socket_action(curl_socket_t fd, int events)
    {
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        collect_finished();
    }

    // ---- curl callbacks -----------------------------------------------------------------------

    static size_t on_write(char* data, size_t size, size_t count, void* user)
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
        transfer->chunks.emplace_back(data, bytes);
        transfer->buffered += bytes;
        if (transfer->on_chunk) {
            std::string chunk = std::move(transfer->chunks.front());
            transfer->chunks.pop_front();
            transfer->buffered -= chunk.size();
            complete(transfer->on_chunk, ChunkOutcome(std::optional<std::string>(std::move(chunk))));
        }
        return bytes;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user)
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

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
    {
        auto* transfer = static_cast<Transfer*>(user);
        if (uploaded > transfer->uploaded) {
            transfer->uploaded = uploaded;
            transfer->last_activity = Clock::now();
        }
        return 0;
    }

    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address)
    {
        auto* self = static_cast<Impl*>(user);
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        try {
            asio::posix::stream_descriptor descriptor(self->strand, fd);
            auto socket = std::make_shared<Socket>(std::move(descriptor), true);
            auto [it, inserted] = self->sockets.try_emplace(fd, socket);
            if (!inserted) {
                forget(*it->second);
                it->second = socket;
            }
        } catch (const std::exception&) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    static int on_close_socket(void* user, curl_socket_t fd)
    {
        auto* self = static_cast<Impl*>(user);
        auto it = self->sockets.find(fd);
        if (it == self->sockets.end() || !it->second->owned) {
            if (it != self->sockets.end()) {
                forget(*it->second);
                self->sockets.erase(it);
            }
            return ::close(fd);
        }
        auto socket = std::move(it->second);
        self->sockets.erase(it);
        socket->gone = true;
        boost::system::error_code ec;
        socket->descriptor.close(ec);
        return 0;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*)
    {
        auto* self = static_cast<Impl*>(user);
        if (self->closing) return 0;
        auto it = self->sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == self->sockets.end()) return 0;
            it->second->wanted = 0;
            boost::system::error_code ec;
            it->second->descriptor.cancel(ec);
            if (!it->second->owned) {
                forget(*it->second);
                self->sockets.erase(it);
            }
            return 0;
        }
        if (it == self->sockets.end()) {
            // A descriptor curl made itself: watch it, but leave closing it to curl.
            try {
                asio::posix::stream_descriptor descriptor(self->strand, fd);
                it = self->sockets.emplace(fd, std::make_shared<Socket>(std::move(descriptor), false)).first;
            } catch (const std::exception&) {
                return -1;
            }
        }
        it->second->wanted = what;
        self->watch(it->second, fd);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        if (self->closing) return 0;
        if (timeout_ms < 0) {
            self->timer.cancel();
            return 0;
        }
        if (timeout_ms == 0) {
            // "Act now" (every new transfer asks for it): a zero timer would cost a timer-fd
            // update and a trip through the reactor, often on another thread. curl must not be
            // re-entered from its own callback, so the action runs right after this handler, or
            // right after the add that asked for it.
            self->timer.cancel();
            if (self->adding) {
                self->act_now = true;
                return 0;
            }
            asio::defer(self->strand, [weak = self->weak_from_this()] {
                if (auto self = weak.lock(); self && !self->closing) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static void forget(Socket& socket)
    {
        socket.gone = true;
        boost::system::error_code ec;
        socket.descriptor.cancel(ec);
        if (socket.owned) {
            socket.descriptor.close(ec);
        } else {
            socket.descriptor.release();
        }
    }

    void watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd)
    {
        if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                asio::bind_executor(strand, [weak = weak_from_this(), socket, fd](boost::system::error_code ec) {
                    socket->reading = false;
                    auto self = weak.lock();
                    if (!self || socket->gone) return;
                    if (ec && ec != asio::error::operation_aborted) {
                        self->socket_action(fd, CURL_CSELECT_ERR);
                    } else if (!ec && (socket->wanted & CURL_POLL_IN)) {
                        self->socket_action(fd, CURL_CSELECT_IN);
                    }
                    if (!socket->gone) self->watch(socket, fd);
                }));
        }
        if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                asio::bind_executor(strand, [weak = weak_from_this(), socket, fd](boost::system::error_code ec) {
                    socket->writing = false;
                    auto self = weak.lock();
                    if (!self || socket->gone) return;
                    if (ec && ec != asio::error::operation_aborted) {
                        self->socket_action(fd, CURL_CSELECT_ERR);
                    } else if (!ec && (socket->wanted & CURL_POLL_OUT)) {
                        self->socket_action(fd, CURL_CSELECT_OUT);
                    }
                    if (!socket->gone) self->watch(socket, fd);
                }));
        }
    }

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
