// The event-stream decoder of the chat service; see stream_decoder.hpp.
#include "chat_client/stream_decoder.hpp"

#include "utf8/utf8.hpp"

#include <nlohmann/json.hpp>

namespace zelvo {

// Appends the chunk to the bytes left over from earlier calls and decodes every line that ends in
// '\n'. Whatever follows the last newline waits in buffer_ for the next chunk. For example,
// feeding "data: {...}\ndat" decodes one line and keeps "dat".
std::vector<std::string> LlmStreamDecoder::feed(std::string_view chunk)
{
    std::vector<std::string> pieces;
    if (done_) return pieces;
    buffer_.append(chunk);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = buffer_.find('\n', start);
        if (end == std::string::npos) break;
        handle_line(std::string_view(buffer_).substr(start, end - start), pieces);
        start = end + 1;
        // After [DONE], the rest of this chunk and any partial line are thrown away. Every later
        // feed returns an empty vector.
        if (done_) {
            buffer_.clear();
            return pieces;
        }
    }
    // The decoded lines are erased in one step per call rather than once per line, so the buffer
    // is not shifted again for each line.
    buffer_.erase(0, start);
    return pieces;
}

void LlmStreamDecoder::handle_line(std::string_view raw, std::vector<std::string>& pieces)
{
    // Only whole lines get here, so a UTF-8 sequence split across chunks has already been joined.
    // A line that is still invalid is dropped whole.
    if (!utf8::is_valid(raw)) return;
    const std::string_view line = utf8::trim_white_space(raw);
    constexpr std::string_view prefix = "data: ";
    if (line.empty() || !line.starts_with(prefix)) return;
    const std::string_view data = utf8::trim_white_space(line.substr(prefix.size()));
    if (data == "[DONE]") {
        done_ = true;
        return;
    }
    // Parsing without exceptions gives a discarded value for malformed JSON, so a bad line is
    // skipped instead of ending the stream.
    const auto value = nlohmann::json::parse(data, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    const auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return;
    const auto& first = (*choices)[0];
    const auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return;
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return;
    auto piece = content->get<std::string>();
    // A delta whose content is an empty string yields no piece.
    if (!piece.empty()) pieces.push_back(std::move(piece));
}

} // namespace zelvo
