// The chunker works on an index of the text's characters: for each character its byte offset
// and whether it is a break or a space. Chunks are sliced from the original bytes through the
// offsets, so a cut never splits a multi-byte character and an ill-formed byte stays as it was
// (it counts as one character that is neither a break nor a space).
#include "text_chunker/text_chunker.hpp"

#include "utf8/utf8.hpp"

#include <algorithm>
#include <limits>

namespace zelvo {

namespace {

enum class Kind : std::uint8_t { other, break_char, space };

constexpr std::uint64_t look_back_span = 100;

Kind kind_of(char32_t c)
{
    switch (c) {
    case U'\n':
    case U'!':
    case U'.':
    case U'?':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF1F':
        return Kind::break_char;
    case U' ':
        return Kind::space;
    default:
        return Kind::other;
    }
}

template <class Offset> struct CharacterIndex {
    std::vector<Offset> offsets; // one per character, plus the text's end
    std::vector<Kind> kinds;

    explicit CharacterIndex(std::string_view text)
    {
        offsets.reserve(text.size() + 1);
        kinds.reserve(text.size());
        std::size_t pos = 0;
        while (pos < text.size()) {
            const auto d = utf8::decode_at(text, pos);
            offsets.push_back(static_cast<Offset>(pos));
            kinds.push_back(kind_of(d.code_point));
            pos += d.length;
        }
        offsets.push_back(static_cast<Offset>(pos));
    }
    std::uint64_t size() const { return kinds.size(); }
};

// Where the window [.., end) is cut: after the last break among its last `span` characters,
// else after the last space there, else at end.
template <class Offset>
std::uint64_t find_cut(const CharacterIndex<Offset>& index, std::uint64_t end, std::uint64_t span)
{
    for (Kind wanted : {Kind::break_char, Kind::space}) {
        for (std::uint64_t p = end; p > end - span; --p) {
            if (index.kinds[p - 1] == wanted) return p;
        }
    }
    return end;
}

template <class Offset>
std::vector<std::string_view> chunk_indexed(std::string_view text, const CharacterIndex<Offset>& index,
                                            std::uint64_t chunk_size, std::uint64_t chunk_overlap)
{
    const std::uint64_t n = index.size();
    const std::uint64_t span = std::min(chunk_size, look_back_span);
    std::vector<std::string_view> chunks;
    std::uint64_t start = 0;
    while (start < n) {
        // Written without start + chunk_size, which may overflow for a huge chunk_size.
        const bool reaches_end = chunk_size >= n - start;
        const std::uint64_t cut = reaches_end ? n : find_cut(index, start + chunk_size, span);
        const std::size_t from = index.offsets[start];
        const std::string_view chunk = utf8::trim_white_space(text.substr(from, index.offsets[cut] - from));
        if (!chunk.empty()) chunks.push_back(chunk);
        if (cut == n) break;
        // Each window starts at least one character after the previous one, so the loop ends.
        const std::uint64_t next = cut > chunk_overlap ? cut - chunk_overlap : 0;
        start = next > start ? next : start + 1;
    }
    return chunks;
}

// The number of characters, counted no further than limit + 1.
std::uint64_t character_count_at_most(std::string_view text, std::uint64_t limit)
{
    std::uint64_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count <= limit; ++count)
        pos += utf8::decode_at(text, pos).length;
    return count;
}

} // namespace

std::vector<std::string_view> TextChunker::chunk_text(std::string_view text) const
{
    if (text.empty()) return {};
    // A text that fits one window comes back unchanged, even when it is whitespace only. The
    // count stops early, so a long text is not decoded twice.
    if (character_count_at_most(text, chunk_size) <= chunk_size) return {text};
    if (chunk_size == 0) return {}; // every window is empty
    if (text.size() < std::numeric_limits<std::uint32_t>::max())
        return chunk_indexed(text, CharacterIndex<std::uint32_t>(text), chunk_size, chunk_overlap);
    return chunk_indexed(text, CharacterIndex<std::size_t>(text), chunk_size, chunk_overlap);
}

} // namespace zelvo
