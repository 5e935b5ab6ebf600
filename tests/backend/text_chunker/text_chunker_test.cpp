// The chunker's cuts, counted in characters: the worked cases of its rules as a table, checked
// against the exact character ranges each chunk must cover.
#include "text_chunker/text_chunker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A text of n ASCII letters with the given characters placed at the given positions.
std::string letters(std::size_t n, std::vector<std::pair<std::size_t, char>> marks = {})
{
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    for (auto [pos, c] : marks)
        text[pos] = c;
    return text;
}

// Characters [from, to] inclusive of an ASCII text.
std::string range(const std::string& text, std::size_t from, std::size_t to)
{
    return text.substr(from, to - from + 1);
}

std::vector<std::string> copies(const std::vector<std::string_view>& chunks)
{
    return {chunks.begin(), chunks.end()};
}

struct ChunkCase {
    const char* what;
    zelvo::TextChunker chunker;
    std::string text;
    std::vector<std::string> chunks;
};

class ChunkText : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkText, CutsWhereTheRulesSay)
{
    const auto& c = GetParam();
    EXPECT_EQ(copies(c.chunker.chunk_text(c.text)), c.chunks) << c.what;
}

const std::string plain = letters(1200);
const std::string dot_449 = letters(1200, {{449, '.'}});
// "。" at 460 and a later space at 480, both within the last 100 characters of the first window.
const std::string stop_then_space = [] {
    std::string t;
    for (std::size_t i = 0; i < 700; ++i)
        t += i == 460 ? "。" : i == 480 ? " " : "字";
    return t;
}();
const std::string spaces_only_in_reach = letters(1200, {{420, ' '}, {470, ' '}});
const std::string break_out_of_reach = letters(1200, {{350, '!'}});
const std::string break_and_space_out_of_reach = letters(1200, {{350, '!'}, {430, ' '}});
const std::string white_window = std::string(20, 'x') + std::string(30, ' ') + std::string(20, 'y');

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkText,
    testing::Values(
        ChunkCase{"empty text", {500, 50}, "", {}},
        ChunkCase{"short text stays whole and untrimmed", {500, 50}, "  Hello\n\n", {"  Hello\n\n"}},
        ChunkCase{"whitespace only within one window", {500, 50}, "   ", {"   "}},
        ChunkCase{"exactly chunk_size characters", {500, 50}, letters(500), {letters(500)}},
        ChunkCase{"chunk_size 0 gives nothing", {0, 50}, "some text", {}},
        ChunkCase{"1,200 letters without breaks",
                  {500, 50},
                  plain,
                  {range(plain, 0, 499), range(plain, 450, 949), range(plain, 900, 1199)}},
        ChunkCase{"a '.' at 449 ends the first chunk",
                  {500, 50},
                  dot_449,
                  {range(dot_449, 0, 449), range(dot_449, 400, 899), range(dot_449, 850, 1199)}},
        ChunkCase{"a '。' wins over a later space",
                  {500, 50},
                  stop_then_space,
                  // 461 characters of three bytes each, then from 411 to the end.
                  {stop_then_space.substr(0, 461 * 3), stop_then_space.substr(411 * 3)}},
        ChunkCase{"without a break the last space in reach cuts",
                  {500, 50},
                  spaces_only_in_reach,
                  {range(spaces_only_in_reach, 0, 469), range(spaces_only_in_reach, 421, 920),
                   range(spaces_only_in_reach, 871, 1199)}},
        ChunkCase{"a break 150 characters back is out of reach",
                  {500, 50},
                  break_out_of_reach,
                  {range(break_out_of_reach, 0, 499), range(break_out_of_reach, 450, 949),
                   range(break_out_of_reach, 900, 1199)}},
        ChunkCase{"out of reach break, space in reach",
                  {500, 50},
                  break_and_space_out_of_reach,
                  {range(break_and_space_out_of_reach, 0, 429), range(break_and_space_out_of_reach, 381, 880),
                   range(break_and_space_out_of_reach, 831, 1199)}},
        ChunkCase{"overlap 0: chunks follow each other",
                  {500, 0},
                  plain,
                  {range(plain, 0, 499), range(plain, 500, 999), range(plain, 1000, 1199)}},
        ChunkCase{"a window of whitespace only is dropped",
                  {20, 0},
                  white_window,
                  {std::string(20, 'x'), std::string(20, 'y')}},
        // The cut after the line feed pulls the next windows back until the one-character
        // step moves them past it; the window holding only the line feed is dropped.
        ChunkCase{
            "a break near the start with overlap", {10, 2}, "abcd\nefghijklmnop", {"abcd", "d", "efghijklmn", "mnop"}},
        ChunkCase{"a look-back shorter than 100 for a small chunk_size", {5, 0}, "ab.cdefgh", {"ab.", "cdefg", "h"}}));

TEST(ChunkText, OverlapAtLeastTheChunkMovesOneCharacterAtATime)
{
    const std::string text = letters(510);
    const auto chunks = zelvo::TextChunker{500, 600}.chunk_text(text);
    ASSERT_EQ(chunks.size(), 11u); // windows start at 0, 1, ..., 10; the last reaches the end
    for (std::size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(chunks[i], text.substr(i, 500)) << i;
}

TEST(ChunkText, CountsCharactersNotBytes)
{
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "汉";
    const auto chunks = zelvo::TextChunker{500, 50}.chunk_text(text);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], text.substr(0, 500 * 3));
    EXPECT_EQ(chunks[1], text.substr(450 * 3));
}

TEST(ChunkText, TrimsUnicodeWhiteSpaceButNotOtherCharacters)
{
    // U+3000 and U+00A0 are White_Space; U+200B (zero-width space) is not.
    const std::string text = "\xE3\x80\x80"
                             "abc\xE2\x80\x8B"
                             "\xC2\xA0"
                             "defghij";
    const auto chunks = zelvo::TextChunker{6, 0}.chunk_text(text);
    EXPECT_EQ(copies(chunks), (std::vector<std::string>{"abc\xE2\x80\x8B", "defghi", "j"}));
}

TEST(ChunkText, KeepsIllFormedBytesAsCharactersOfTheirOwn)
{
    const std::string text = "ab\xFF"
                             "cd\xC3"
                             "ef";
    const auto chunks = zelvo::TextChunker{3, 0}.chunk_text(text);
    EXPECT_EQ(copies(chunks), (std::vector<std::string>{"ab\xFF", "cd\xC3", "ef"}));
}

TEST(ChunkText, EveryCharacterLiesInSomeWindowWithDefaults)
{
    // Sentences of varying length: every chunk is a piece of the text (a view into it, so the
    // callers' texts must outlive their chunks), and together with their trimmed white space the
    // chunks cover the text from its first to its last character.
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += std::string(static_cast<std::size_t>(i % 37 + 1), 'w') + (i % 5 == 0 ? ".\n" : " ");
    const auto chunks = zelvo::TextChunker{500, 50}.chunk_text(text);
    ASSERT_FALSE(chunks.empty());
    std::size_t covered = 0;
    for (const auto& chunk : chunks) {
        EXPECT_LE(chunk.size(), 500u);
        EXPECT_TRUE(chunk.data() >= text.data() && chunk.data() + chunk.size() <= text.data() + text.size());
        const auto at = text.find(chunk, covered > 60 ? covered - 60 : 0);
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(at, covered) << "a gap before the chunk at " << at;
        covered = at + chunk.size();
    }
    EXPECT_EQ(text.find_first_not_of(" \n", covered), std::string::npos);
}

} // namespace
