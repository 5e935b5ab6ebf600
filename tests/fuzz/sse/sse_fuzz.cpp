// Fuzzes LlmStreamDecoder: the input is an event stream cut into chunks at places chosen by the
// first bytes. Feeding the same stream whole and in chunks must yield the same pieces (lines and
// UTF-8 sequences may be split anywhere), and nothing is yielded after "data: [DONE]".
#include "chat_client/stream_decoder.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    zelvo::LlmStreamDecoder whole;
    std::string joined_whole;
    for (auto& piece : whole.feed(stream))
        joined_whole += piece;

    zelvo::LlmStreamDecoder cut;
    std::string joined_cut;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const bool was_done = cut.done();
        auto pieces = cut.feed(stream.substr(at, step));
        if (was_done && !pieces.empty()) std::abort();
        for (auto& piece : pieces)
            joined_cut += piece;
    }
    if (joined_whole != joined_cut || whole.done() != cut.done()) std::abort();
    return 0;
}
