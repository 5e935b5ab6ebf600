// The mapping file rendered from the chunk tables against the JSON library's rendering of the
// same tables (the way the file was written before, kept here as the reference): empty tables,
// keys whose texts sort apart from their numbers, chunk ids with every kind of character, tables
// that disagree with each other, keys named out of order and unnamed in bulk, texts larger than
// one piece, a chunk id that is not UTF-8, and a reader of pieces that stops early.
#include "vector_store/mapping_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

using zelvo::ChunkTables;

namespace {

using Rendered = boost::system::result<std::string, std::string>;

// How the file was written before: both tables copied into sorted maps, then the library's dump.
Rendered reference_render(const ChunkTables& tables)
{
    std::map<std::string, std::uint64_t> forward(tables.chunk_id_to_key.begin(), tables.chunk_id_to_key.end());
    std::map<std::string, std::string> backward;
    for (const auto& [key, chunk_id] : tables.key_to_chunk_id())
        backward.emplace(std::to_string(key), chunk_id);
    try {
        nlohmann::json root = nlohmann::json::object();
        root["chunk_id_to_key"] = nlohmann::json::object();
        for (const auto& [name, key] : forward)
            root["chunk_id_to_key"][name] = key;
        root["key_to_chunk_id"] = nlohmann::json::object();
        for (const auto& [name, chunk_id] : backward)
            root["key_to_chunk_id"][name] = chunk_id;
        root["next_key"] = tables.next_key;
        return Rendered(boost::system::in_place_value,
                        root.dump(2, ' ', false, nlohmann::json::error_handler_t::strict));
    } catch (const nlohmann::json::exception& e) {
        return Rendered(boost::system::in_place_error, e.what());
    }
}

Rendered render(const ChunkTables& tables, std::size_t* pieces = nullptr)
{
    std::string text;
    auto rendered = zelvo::render_mapping(tables, [&](std::string_view piece) {
        text.append(piece);
        if (pieces) ++*pieces;
        return true;
    });
    if (!rendered) return Rendered(boost::system::in_place_error, rendered.error());
    return Rendered(boost::system::in_place_value, std::move(text));
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A chunk id: most are UUIDs as the uploads make them, the rest any valid UTF-8, escapes and
// control characters (NUL and DEL included) and the empty text among them.
std::string random_chunk_id(std::mt19937_64& rng)
{
    static const char* hex = "0123456789abcdef";
    if (rng() % 4 != 0) {
        std::string id(36, '-');
        for (std::size_t i = 0; i < id.size(); ++i)
            if (i != 8 && i != 13 && i != 18 && i != 23) id[i] = hex[rng() % 16];
        return id;
    }
    static const std::vector<char32_t> odd = {0x00,   0x01,    0x08,    0x09,     0x0A, 0x0B, 0x0C,  0x0D,  0x1F,
                                              '"',    '\\',    '/',     0x7F,     0x80, 0xE9, 0x7FF, 0x800, 0x4E2D,
                                              0xFFFF, 0x10000, 0x1F600, 0x10FFFF, ' ',  'a',  'Z',   '0',   '9'};
    std::string id;
    for (std::size_t n = rng() % 8; n > 0; --n)
        append_utf8(id, odd[rng() % odd.size()]);
    return id;
}

// Keys near powers of ten, small ones, huge ones and 0, so that runs of every length meet.
std::uint64_t random_key(std::mt19937_64& rng)
{
    switch (rng() % 4) {
    case 0:
        return rng() % 30;
    case 1: {
        std::uint64_t power = 1;
        for (std::size_t digits = rng() % 20; digits > 0; --digits)
            power *= 10;
        return power - 2 + rng() % 4;
    }
    case 2:
        return std::numeric_limits<std::uint64_t>::max() - rng() % 3;
    default:
        return rng() % 5000;
    }
}

// Tables built the way the store changes them: named and unnamed in any order, the two tables
// left to disagree (as a failed removal or an odd restored file leaves them).
ChunkTables random_tables(std::uint64_t seed, std::size_t operations)
{
    std::mt19937_64 rng(seed);
    ChunkTables tables;
    std::vector<std::uint64_t> named;
    for (std::size_t i = 0; i < operations; ++i) {
        const auto what = rng() % 10;
        if (what < 6) {
            std::uint64_t key = random_key(rng);
            std::string id = random_chunk_id(rng);
            tables.chunk_id_to_key.insert_or_assign(id, rng() % 3 == 0 ? random_key(rng) : key);
            tables.name(key, id);
            named.push_back(key);
        } else if (what < 9 && !named.empty()) {
            tables.unname(named[rng() % named.size()]);
        } else if (!tables.chunk_id_to_key.empty()) {
            tables.chunk_id_to_key.erase(tables.chunk_id_to_key.begin());
        }
    }
    tables.next_key = rng() % 2 ? rng() : rng() % 100;
    return tables;
}

void expect_same_as_reference(const ChunkTables& tables, const std::string& what)
{
    auto expected = reference_render(tables);
    ASSERT_TRUE(expected.has_value()) << what << ": " << expected.error();
    auto rendered = render(tables);
    ASSERT_TRUE(rendered.has_value()) << what << ": " << rendered.error();
    EXPECT_EQ(*rendered, *expected) << what;
}

} // namespace

TEST(MappingFile, SmallTablesAsTheLibraryWritesThem)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uint64_t>> forward;
        std::vector<std::pair<std::uint64_t, std::string>> backward;
        std::uint64_t next_key;
    };
    const std::vector<Case> cases = {
        {"empty tables", {}, {}, 1},
        {"only chunk ids", {{"b", 2}, {"a", 1}}, {}, 0},
        {"only keys", {}, {{7, "x"}}, std::numeric_limits<std::uint64_t>::max()},
        {"key 10 before key 2", {{"a", 2}, {"b", 10}}, {{2, "a"}, {10, "b"}, {1, "c"}, {100, "d"}, {19, "e"}}, 101},
        {"key 0 and the largest key",
         {},
         {{0, "z"}, {std::numeric_limits<std::uint64_t>::max(), "m"}, {1, "o"}, {18446744073709551606ull, "n"}},
         5},
        {"escapes and characters as they are",
         {{"q\"\\\n\x01中", 11}, {std::string("\0\x1f\x7f", 3), 3}, {"\b\f\r\t/", 4}, {"", 5}},
         {{11, "q\"\\\n\x01中"}, {12, "😀\u00e9"}, {3, ""}},
         12},
    };
    for (const Case& c : cases) {
        ChunkTables tables;
        for (const auto& [id, key] : c.forward)
            tables.chunk_id_to_key.insert_or_assign(id, key);
        for (const auto& [key, id] : c.backward)
            tables.name(key, id);
        tables.next_key = c.next_key;
        expect_same_as_reference(tables, c.what);
    }
}

TEST(MappingFile, RandomTablesAsTheLibraryWritesThem)
{
    for (std::uint64_t seed = 1; seed <= 200; ++seed)
        expect_same_as_reference(random_tables(seed, seed % 50 * 7), "seed " + std::to_string(seed));
}

// Unnaming most of a large table compacts the keys' order, a restore sorts it anew, and keys
// named below the largest (a restored file whose next key lags) slot in.
TEST(MappingFile, KeyOrderSurvivesCompactionRestoreAndLateKeys)
{
    ChunkTables tables;
    for (std::uint64_t key = 1; key <= 5000; ++key)
        tables.name(key, "c" + std::to_string(key));
    for (std::uint64_t key = 1; key <= 5000; ++key)
        if (key % 7 != 0) tables.unname(key);
    expect_same_as_reference(tables, "after compaction");

    tables.name(3, "late");
    tables.name(14, "again");
    tables.name(6000, "after");
    expect_same_as_reference(tables, "late keys");

    ChunkTables::KeyToChunkId restored = tables.key_to_chunk_id();
    restored.emplace(100000, "far");
    tables.set_key_to_chunk_id(std::move(restored));
    tables.unname(14);
    tables.name(20, "after restore");
    expect_same_as_reference(tables, "after a restore");
}

TEST(MappingFile, ATextOfManyPiecesIsWholeAndInOrder)
{
    ChunkTables tables;
    std::mt19937_64 rng(5);
    for (std::uint64_t key = 1; key <= 40000; ++key) {
        std::string id = random_chunk_id(rng) + std::to_string(key);
        tables.chunk_id_to_key.insert_or_assign(id, key);
        tables.name(key, id);
    }
    tables.next_key = 40001;
    std::size_t pieces = 0;
    auto rendered = render(tables, &pieces);
    auto expected = reference_render(tables);
    ASSERT_TRUE(rendered.has_value() && expected.has_value());
    EXPECT_GT(pieces, 2u);
    EXPECT_TRUE(*rendered == *expected);
}

TEST(MappingFile, AChunkIdThatIsNotUtf8FailsWithTheLibrarysText)
{
    const std::vector<std::string> bad = {"bad\xff", "\xc3", "ok\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"};
    for (const std::string& id : bad) {
        for (bool in_keys_only : {false, true}) {
            ChunkTables tables;
            if (!in_keys_only) tables.chunk_id_to_key.insert_or_assign(id, 1);
            tables.name(1, id);
            auto expected = reference_render(tables);
            ASSERT_FALSE(expected.has_value());
            auto rendered = render(tables);
            ASSERT_FALSE(rendered.has_value());
            EXPECT_EQ(rendered.error(), expected.error());
        }
    }
}

TEST(MappingFile, AReaderThatStopsGetsNoMorePieces)
{
    ChunkTables tables = random_tables(9, 0);
    for (std::uint64_t key = 1; key <= 60000; ++key)
        tables.name(key, std::string(40, 'x') + std::to_string(key));
    std::size_t calls = 0;
    auto rendered = zelvo::render_mapping(tables, [&](std::string_view) { return ++calls < 2; });
    EXPECT_TRUE(rendered.has_value());
    EXPECT_EQ(calls, 2u);
}
