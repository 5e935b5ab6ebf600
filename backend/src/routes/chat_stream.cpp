// The streamed chat answer; see chat_stream.hpp.
#include "routes/chat_stream.hpp"

#include "http_client/client.hpp"
#include "routes/chat_llm.hpp"
#include "text_chunker/utf8.hpp"

#include <boost/asio/this_coro.hpp>

namespace zelvo::routes {
namespace {

std::string event(const nlohmann::json& value)
{
    return "data: " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

std::string_view trim(std::string_view text) { return utf8::trim_white_space(text); }

boost::asio::awaitable<void> stream_llm_answer(std::shared_ptr<const Config> config, std::string prompt,
                                               nlohmann::json sources, http::ResponseStream& out)
{
    if (!co_await out.write(sse_sources_event(sources))) co_return;

    auto executor = co_await boost::asio::this_coro::executor;
    auto client = http_client::Client::create(executor, {std::string(llm_user_agent)});
    if (!client) client = http_client::Client::create(executor, {});
    if (!client) {
        co_await out.write(sse_content_event("LLM API请求失败: " + client.error()));
        co_return;
    }

    auto stream = co_await (*client)->post_streamed(build_llm_request(*config, prompt, true));
    if (!stream) {
        co_await out.write(sse_content_event("LLM API请求失败: " + stream.error()));
        co_return;
    }
    if (!(*stream)->is_success()) {
        co_await out.write(sse_content_event("LLM API错误: " + http_client::status_line((*stream)->status())));
        co_return;
    }

    LlmStreamDecoder decoder;
    for (;;) {
        auto chunk = co_await (*stream)->next_chunk();
        if (!chunk || !*chunk) co_return;  // a broken transfer ends the stream like its end
        for (const auto& piece : decoder.feed(**chunk))
            if (!co_await out.write(sse_content_event(piece))) co_return;
        if (decoder.done()) co_return;
    }
}

} // namespace

std::string sse_sources_event(const nlohmann::json& sources)
{
    return event({{"data", sources}, {"type", "sources"}});
}

std::string sse_content_event(std::string_view piece)
{
    return event({{"data", piece}, {"type", "content"}});
}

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
        if (done_) {
            buffer_.clear();
            return pieces;
        }
    }
    buffer_.erase(0, start);
    return pieces;
}

void LlmStreamDecoder::handle_line(std::string_view raw, std::vector<std::string>& pieces)
{
    if (!utf8::is_valid(raw)) return;
    const std::string_view line = trim(raw);
    constexpr std::string_view prefix = "data: ";
    if (line.empty() || !line.starts_with(prefix)) return;
    const std::string_view data = trim(line.substr(prefix.size()));
    if (data == "[DONE]") {
        done_ = true;
        return;
    }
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
    if (!piece.empty()) pieces.push_back(std::move(piece));
}

http::Response chat_event_stream(std::shared_ptr<const Config> config, std::string prompt, nlohmann::json sources)
{
    http::Response response;
    response.status = 200;
    response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"},
                        {"Connection", "keep-alive"}};
    response.stream = [config = std::move(config), prompt = std::move(prompt),
                       sources = std::move(sources)](http::ResponseStream& out) -> boost::asio::awaitable<void> {
        return stream_llm_answer(config, prompt, sources, out);
    };
    return response;
}

} // namespace zelvo::routes
