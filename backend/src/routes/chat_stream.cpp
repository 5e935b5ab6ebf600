// The streamed chat answer; see chat_stream.hpp.
#include "routes/chat_stream.hpp"

namespace zelvo::routes {
namespace {

std::string event(const nlohmann::json& value)
{
    // No indentation keeps the JSON on one line, so a line break cannot end the event early. The
    // replace handler substitutes invalid UTF-8 instead of throwing, so one malformed piece cannot
    // abort the stream.
    return "data: " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

boost::asio::awaitable<void> stream_llm_answer(std::shared_ptr<const ChatClient> chat, std::string prompt,
                                               nlohmann::json sources, http::ResponseStream& out)
{
    // A failed write means the caller has gone. In that case the chat service is never contacted.
    if (!co_await out.write(sse_sources_event(sources))) co_return;

    auto answer = co_await chat->stream(std::move(prompt));
    if (!answer) {
        // A failure to start the answer reaches the client as an ordinary content event that
        // carries the error text.
        co_await out.write(sse_content_event(answer.error()));
        co_return;
    }
    // Once the caller has gone, returning drops the answer stream and with it the request to the
    // service.
    while (auto pieces = co_await (*answer)->next_pieces())
        for (const auto& piece : *pieces)
            if (!co_await out.write(sse_content_event(piece))) co_return;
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

http::Response chat_event_stream(std::shared_ptr<const ChatClient> chat, std::string prompt, nlohmann::json sources)
{
    http::Response response;
    response.status = 200;
    response.headers = {
        {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}};
    response.stream = [chat = std::move(chat), prompt = std::move(prompt),
                       sources = std::move(sources)](http::ResponseStream& out) -> boost::asio::awaitable<void> {
        // The captured values are passed as lvalues into by-value parameters. They are therefore
        // copied, and the captures stay intact for each call.
        return stream_llm_answer(chat, prompt, sources, out);
    };
    return response;
}

} // namespace zelvo::routes
