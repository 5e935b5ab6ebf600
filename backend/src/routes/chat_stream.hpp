// The streamed chat answer: server-sent events carrying first the sources, then each piece of the
// model's answer as the chat-completions service produces it. A streamed answer is never stored.
#pragma once

#include "http/message.hpp"
#include "main/config.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::routes {

// "data: {json}\n\n" events; the JSON never holds a raw line break.
std::string sse_sources_event(const nlohmann::json& sources);
std::string sse_content_event(std::string_view piece);

// Turns the service's own event stream into answer pieces. Chunks may split lines (and UTF-8
// sequences) anywhere; only whole lines are decoded.
class LlmStreamDecoder {
public:
    // The pieces that the complete lines of this chunk yield, in order.
    std::vector<std::string> feed(std::string_view chunk);
    // True once "data: [DONE]" was seen: everything after it is dropped.
    bool done() const { return done_; }

private:
    void handle_line(std::string_view line, std::vector<std::string>& pieces);

    std::string buffer_;
    bool done_ = false;
};

// The 200 text/event-stream answer. The chat service is contacted only after the sources event
// has been written, and the request to it ends as soon as the caller goes away.
http::Response chat_event_stream(std::shared_ptr<const Config> config, std::string prompt, nlohmann::json sources);

} // namespace zelvo::routes
