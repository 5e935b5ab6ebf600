// The streamed chat answer: server-sent events carrying first the sources, then each piece of the
// model's answer as the chat-completions service produces it. A streamed answer is never stored.
#pragma once

#include "chat_client/chat_client.hpp"
#include "http/message.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zelvo::routes {

// "data: {json}\n\n" events; the JSON never holds a raw line break.
std::string sse_sources_event(const nlohmann::json& sources);
std::string sse_content_event(std::string_view piece);

// The 200 text/event-stream answer. The chat service is contacted only after the sources event
// has been written, and the request to it ends as soon as the caller goes away.
http::Response chat_event_stream(std::shared_ptr<const ChatClient> chat, std::string prompt, nlohmann::json sources);

} // namespace zelvo::routes
