// HTTP/2 without TLS (prior knowledge) on the backend's listener, through nghttp2: the session
// (h2_session.cpp) and what each stream's answer does (h2_stream.cpp).
//
// A connection that opens with the HTTP/2 connection preface is handed here by the server
// (server.cpp) once it has read the first bytes. Every stream becomes one http::Request for the
// same Handler (CORS layer and router) that serves HTTP/1.1, and its http::Response goes back as
// HEADERS and DATA frames: one code path for requests, two framings.
//
// What this framing guarantees:
// - Streams of one connection run concurrently, each stream's handler on a coroutine of its own.
// - Request bodies are read through flow control: the client may send only as much as the
//   handler has consumed plus one window, so a body limit of the extractors holds per request.
// - A streamed response (Response::stream) leaves as DATA frames as its pieces are written.
// - Header names go out in lower case; connection-specific fields (Connection, Keep-Alive,
//   Transfer-Encoding, ...) that HTTP/2 forbids are left out.
// - A malformed connection (bad preface, bad frames, floods of streams, settings or pings) is
//   closed with GOAWAY and the protocol's error code; other connections never notice.
// - The client bounds hold here too (client_watch.hpp): a connection with no stream open is
//   ended with GOAWAY after the idle bound; one whose socket takes no byte for the send bound is
//   closed; a stream whose answer waits on a closed window for the send bound, or whose handler
//   waits for body bytes for the body bound, is reset with CANCEL.
// - What a connection holds for its client is capped (ClientBounds::h2_buffered): answer bytes
//   its windows have not let out, with the records and request fields of its open streams. A
//   stream's handler starts at once while the connection has room for one more answer as large as
//   the largest it has made; a handler that waits (on a model service, say) holds nothing, so
//   streams waiting on a model never hold up a request whose answer is small. A stream that finds
//   no room is refused with REFUSED_STREAM before its handler runs (with windows wide enough it
//   waits for the held bytes to leave instead); a whole answer that would still pass the cap is
//   reset with ENHANCE_YOUR_CALM. The first answer always goes, and a streamed piece that leaves
//   at once is never refused.
#pragma once

#include "http/client_watch.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::http {

inline constexpr std::string_view h2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class PrefaceMatch {
    need_more, // the bytes so far agree with the preface: read more before deciding
    http1,     // not HTTP/2: serve as HTTP/1.1
    http2,     // HTTP/2 (or a broken attempt at it, which the session rejects with its error)
};

// Decides from the first bytes of a connection. "PRI " is no HTTP/1.1 method a client sends, so a
// connection that starts with it and then strays from the preface is a bad HTTP/2 preface.
PrefaceMatch match_h2_preface(std::string_view first_bytes);

// Serves one HTTP/2 connection until it ends. `received` holds the bytes already read from the
// socket (at least the preface).
boost::asio::awaitable<void> serve_h2_connection(boost::asio::ip::tcp::socket socket, std::string received,
                                                 std::shared_ptr<const Handler> handler, ClientBounds bounds = {});

} // namespace zelvo::http
