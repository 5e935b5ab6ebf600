// A small blocking HTTP/2 client (prior knowledge, over nghttp2's client session) for tests that
// need several streams on one connection: Debian's curl 7.88.1 fails ("Error in the HTTP2 framing
// layer") when it reuses a prior-knowledge connection, so it only serves one request per run.
//
//   zelvo::test::H2Client client(port);
//   auto a = client.submit("GET", "/health");
//   auto b = client.submit("POST", "/api/login", {{"content-type", "application/json"}}, body);
//   client.run_until_done();                   // until every submitted stream has closed (or 30 s)
//   client.result(a).status, .headers (lower case, in order), .body, .reset_code, .finished_at
//   client.run_until([&] { return !client.result(a).body.empty(); });   // part of a stream
#pragma once

#include "backend/http/h2_raw.hpp"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::test {

// Everything one stream delivered: header fields other than :status in arrival order, the body as
// concatenated DATA chunks, and how and when the stream closed.
struct H2Result {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t reset_code = 0; // the stream's error code when it closed (0: NO_ERROR)
    int finished_order = -1;      // 0 for the first stream to close, 1 for the next, ...

    // Returns the first field with exactly this name, compared byte for byte, so look names up in
    // lower case.
    std::optional<std::string> header(const std::string& name) const
    {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

class H2Client {
public:
    // connection_ is opened before the session exists, and the callbacks get this as user data.
    // The SETTINGS frame queued here goes out with the connection preface on the first flush.
    explicit H2Client(std::uint16_t port) : connection_(port)
    {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    // The session is deleted in the destructor body, while uploads_ is still alive for any data
    // source the session refers to.
    ~H2Client() { nghttp2_session_del(session_); }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    std::int32_t submit(const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& fields = {}, std::string body = {})
    {
        std::vector<std::pair<std::string, std::string>> all = {
            {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1:8145"}};
        all.insert(all.end(), fields.begin(), fields.end());
        // nv points into the strings of all, which stays alive until nghttp2_submit_request has
        // returned.
        std::vector<nghttp2_nv> nv;
        for (auto& [n, v] : all)
            nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                          n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        auto upload = std::make_unique<Upload>();
        upload->bytes = std::move(body);
        nghttp2_data_provider provider{};
        provider.source.ptr = upload.get();
        provider.read_callback = read_upload;
        // An empty body means no data provider, so the request ends with its HEADERS frame.
        const bool has_body = !upload->bytes.empty();
        const auto id =
            nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), has_body ? &provider : nullptr, nullptr);
        if (id < 0) throw std::runtime_error("nghttp2_submit_request failed");
        // The upload must outlive this call because read_upload reads it later, during flush. The
        // empty result entry makes run_until_done wait for this stream.
        uploads_[id] = std::move(upload);
        results_[id];
        return id;
    }

    // operator[] inserts a default entry for an unknown id, which run_until_done then waits on as
    // if it were an open stream.
    const H2Result& result(std::int32_t id) { return results_[id]; }

    // Sends and receives until `done` holds; false when the time ran out or the server closed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        // Each round sends everything queued before testing done, then waits for input only as
        // long as the deadline allows. Received bytes may queue replies, which the next round's
        // flush sends.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!flush()) return false;
            if (done()) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto got = connection_.read_some(left);
            // When read_some gives nothing, the result is whatever done says at that moment.
            if (!got) return done();
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(got->data()), got->size()) < 0)
                return false;
        }
    }

    bool run_until_done(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        // With no streams submitted the condition holds at once.
        return run_until(
            [&] {
                for (const auto& [id, r] : results_)
                    if (!r.closed) return false;
                return true;
            },
            timeout);
    }

private:
    struct Upload {
        std::string bytes;
        std::size_t sent = 0;
    };

    // Drains the session's output, writing each buffer from nghttp2_session_mem_send before
    // calling it again; a zero length means nothing is left.
    bool flush()
    {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return false;
            if (n == 0) return true;
            if (!connection_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n))))
                return false;
        }
    }

    // Copies up to length bytes from where the last call stopped and flags EOF once the whole body
    // is out. With 5 bytes and length 3, it sends 3, then 2 with EOF.
    static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*)
    {
        auto& u = *static_cast<Upload*>(source->ptr);
        const std::size_t n = std::min(length, u.bytes.size() - u.sent);
        std::memcpy(buf, u.bytes.data() + u.sent, n);
        u.sent += n;
        if (u.sent == u.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user)
    {
        auto& self = *static_cast<H2Client*>(user);
        // Results are keyed by the frame's stream id. :status is parsed into status, and every
        // other field, trailers included, is appended in order.
        auto& r = self.results_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            r.status = std::stoi(v);
        } else {
            r.headers.emplace_back(std::move(n), std::move(v));
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user)
    {
        // DATA chunks are appended as they arrive, so a partly received body is visible to
        // run_until.
        static_cast<H2Client*>(user)->results_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user)
    {
        auto& self = *static_cast<H2Client*>(user);
        auto& r = self.results_[id];
        r.closed = true;
        r.reset_code = code;
        // The shared counter gives each closing stream the next finish position, and code is the
        // error the stream closed with.
        r.finished_order = self.closed_count_++;
        return 0;
    }

    h2::RawConnection connection_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
    std::map<std::int32_t, H2Result> results_;
    int closed_count_ = 0;
};

} // namespace zelvo::test
