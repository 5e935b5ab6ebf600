// The curl multi-socket engine behind Client: curl's multi handle driven by Asio.
//
// Each Client owns one curl multi handle and a strand; every call into curl happens on that
// strand. curl opens its sockets through us (so Asio can watch them), tells us which readiness it
// wants (we arm async_wait) and when its next timeout falls (a steady_timer); each readiness or
// timeout is handed back through curl_multi_socket_action, and finished transfers are collected
// with curl_multi_info_read.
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
#include "http_client/engine.hpp"

#include <boost/asio/bind_executor.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace zelvo::http_client {

namespace {

// In curl's own form for its timeouts ("Timeout was reached: Connection timed out after N
// milliseconds"), so both read alike inside the routes' error texts.
std::string stall_text(std::chrono::milliseconds bound)
{
    return std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": Nothing received for " +
           std::to_string(bound.count()) + " milliseconds";
}

} // namespace

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::Impl::Impl(asio::any_io_executor executor, ClientOptions options)
    : executor(executor), strand(asio::make_strand(executor)), timer(strand), options(std::move(options))
{
}

Client::Impl::~Impl()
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

bool Client::Impl::init()
{
    multi = curl_multi_init();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
}

// On the strand.
void Client::Impl::start(const std::shared_ptr<Transfer>& transfer)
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
void Client::Impl::watch_stall(const std::shared_ptr<Transfer>& transfer, Clock::duration wait)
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

void Client::Impl::stop_stall_watch(Transfer& transfer)
{
    if (transfer.stall_timer) transfer.stall_timer->cancel();
}

// On the strand: the caller went away or cancelled; nothing of the transfer keeps running.
void Client::Impl::abandon(const std::shared_ptr<Transfer>& transfer)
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

void Client::Impl::collect_finished()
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

void Client::Impl::socket_action(curl_socket_t fd, int events)
{
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect_finished();
}

curl_socket_t Client::Impl::on_open_socket(void* user, curlsocktype, curl_sockaddr* address)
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

int Client::Impl::on_close_socket(void* user, curl_socket_t fd)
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

int Client::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*)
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

int Client::Impl::on_timer(CURLM*, long timeout_ms, void* user)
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

void Client::Impl::forget(Socket& socket)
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

void Client::Impl::watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd)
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

} // namespace zelvo::http_client
