// ChatClient: the client of the OpenAI-compatible chat-completions service.
//
// It sends one prompt as the only user message and answers either whole (complete) or as the
// pieces the service streams (stream). Like the embeddings client, one ChatClient is built at
// start-up, rebuilt when the chat settings change, and shared by every chat request without a
// lock; it keeps one HTTP client for its whole life, so connections to the service are reused.
// Every failure is a value: the error texts below are the ones chat shows to its caller.
#pragma once

#include "chat_client/stream_decoder.hpp"
#include "http_client/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

inline constexpr std::string_view chat_user_agent = "tavrin-agent/1.0";

// The body of a streamed answer, read as answer pieces. Dropping it ends the transfer to the
// service at once, so a caller that goes away leaves nothing running.
class ChatAnswerStream {
public:
    explicit ChatAnswerStream(std::unique_ptr<http_client::Stream> body);

    // The pieces that the next chunk of the service's body yields, in order (often none); nullopt
    // once the answer has ended: at "data: [DONE]", at the end of the body, or when the transfer
    // breaks off.
    boost::asio::awaitable<std::optional<std::vector<std::string>>> next_pieces();

private:
    std::unique_ptr<http_client::Stream> body_;
    LlmStreamDecoder decoder_;
};

class ChatClient {
public:
    // Builds the one shared HTTP client, with the User-Agent chat_user_agent, on the given executor
    // (one worker's io_context: every chat transfer runs on that worker's loop, whichever thread
    // asks). The error is the HTTP client's own text.
    static boost::system::result<std::shared_ptr<ChatClient>, std::string>
    create(boost::asio::any_io_executor executor, std::string api_url, std::string api_key, std::string model);

    ChatClient(std::string api_url, std::string api_key, std::string model,
               std::shared_ptr<http_client::Client> client);

    // The chat-completions request for one prompt; the streamed one adds "stream": true.
    http_client::Request request(std::string_view prompt, bool streamed) const;

    // The answer text, or one of the error texts that chat wraps into "LLM调用失败: {}".
    boost::asio::awaitable<boost::system::result<std::string, std::string>> complete(std::string prompt) const;

    // The answer as the service produces it, once a 2xx response head is in. The error is the one
    // text a streamed answer shows in place of its pieces: "LLM API请求失败: {}" when the request
    // could not be sent, "LLM API错误: {}" with the status line otherwise (that body is not read).
    boost::asio::awaitable<boost::system::result<std::unique_ptr<ChatAnswerStream>, std::string>>
    stream(std::string prompt) const;

    const std::string& api_url() const { return api_url_; }
    const std::string& api_key() const { return api_key_; }
    const std::string& model() const { return model_; }

private:
    std::string api_url_;
    std::string api_key_;
    std::string model_;
    std::shared_ptr<http_client::Client> client_;
};

} // namespace zelvo
