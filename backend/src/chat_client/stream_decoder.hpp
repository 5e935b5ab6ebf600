// LlmStreamDecoder: turns the chat-completions service's own event stream into answer pieces.
//
// The service sends "data: {json}" lines; each carries at most one piece of the answer in
// choices[0].delta.content, and "data: [DONE]" ends the answer. Chunks may split lines (and UTF-8
// sequences) anywhere, so only whole lines are decoded; what is not a usable data line is skipped
// without a word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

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

} // namespace zelvo
