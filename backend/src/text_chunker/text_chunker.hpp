// The text chunker: cuts a document's text into the chunks that are stored and embedded one by
// one. A chunk spans at most chunk_size characters (Unicode scalar values, never bytes);
// neighbouring chunks share about chunk_overlap characters; a cut falls, where it can, right
// after a sentence end or line break among the last 100 characters of the window, else after a
// space there, else at the window's end.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelvo {

struct TextChunker {
    std::uint64_t chunk_size;
    std::uint64_t chunk_overlap;

    // The chunks in text order, each trimmed of White_Space; empty chunks are left out. A text of
    // at most chunk_size characters comes back whole and untrimmed. Each chunk is a view into
    // `text` (so valid while it is): a large document's thousands of chunks cost no allocation of
    // their own, and nothing lies scattered through the heap while they wait for their rows or
    // their embeddings. Runs in time linear in the text.
    std::vector<std::string_view> chunk_text(std::string_view text) const;
};

} // namespace zelvo
