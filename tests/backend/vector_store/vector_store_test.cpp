// The vector store in temporary folders: what a new store writes (nothing), the mapping file's
// exact form, restore round trips, every mapping fault with its text, the reserve pattern, wrong
// lengths, k bounds, filtered search, saves beside readers under a downgraded writer's hold, and
// saves that fail half-way or are killed leaving loadable files.
#include "vector_store/vector_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using zelvo::AsyncMutex;
using zelvo::VectorMatch;
using zelvo::VectorStore;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// An open store whose mutex is held for the whole test.
class HeldStore {
public:
    explicit HeldStore(std::shared_ptr<AsyncMutex<VectorStore>> mutex) : mutex_(std::move(mutex))
    {
        asio::io_context io;
        asio::co_spawn(
            io, [this]() -> asio::awaitable<void> { guard_.emplace(co_await mutex_->lock()); }, asio::detached);
        io.run();
    }
    VectorStore* operator->() { return &**guard_; }
    VectorStore& operator*() { return **guard_; }

private:
    std::shared_ptr<AsyncMutex<VectorStore>> mutex_;
    std::optional<AsyncMutex<VectorStore>::Guard> guard_;
};

class VectorStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelvo-vector-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        index_path = (dir / "vector_index.usearch").string();
        mapping_path = index_path + ".mapping.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    HeldStore open(std::uint64_t dimensions = 3)
    {
        auto store = VectorStore::open(dimensions, index_path);
        EXPECT_TRUE(store.has_value()) << store.error();
        return HeldStore(std::move(*store));
    }
    std::string open_error(std::uint64_t dimensions = 3)
    {
        auto store = VectorStore::open(dimensions, index_path);
        return store ? std::string("<opened>") : store.error();
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> ids(const std::vector<VectorMatch>& matches)
    {
        std::vector<std::string> out;
        for (const auto& m : matches)
            out.push_back(m.chunk_id);
        return out;
    }

    fs::path dir;
    std::string index_path;
    std::string mapping_path;
};

using Vec = std::vector<float>;

} // namespace

TEST_F(VectorStoreTest, NewStoreWritesNothingAndFindsNothing)
{
    auto store = open(3);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(store->next_key(), 1u);
    EXPECT_EQ(store->dimensions(), 3u);
    auto matches = store->search(Vec{1, 0, 0}, 5);
    ASSERT_TRUE(matches.has_value()) << matches.error();
    EXPECT_TRUE(matches->empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(VectorStoreTest, SaveOfAnEmptyStoreWritesBothFiles)
{
    auto store = open(3);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(files(), (std::vector<std::string>{"vector_index.usearch", "vector_index.usearch.mapping.json"}));
    EXPECT_EQ(read_file(mapping_path),
              "{\n  \"chunk_id_to_key\": {},\n  \"key_to_chunk_id\": {},\n  \"next_key\": 1\n}");
}

TEST_F(VectorStoreTest, MappingFileFormByteForByte)
{
    auto store = open(3);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(store->add(std::string(1, static_cast<char>('a' + i)), Vec{1, float(i), 0}).has_value());
    for (char c = 'c'; c <= 'i'; ++c)
        ASSERT_TRUE(store->remove(std::string(1, c)).has_value());
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(read_file(mapping_path), R"({
  "chunk_id_to_key": {
    "a": 1,
    "b": 2,
    "j": 10
  },
  "key_to_chunk_id": {
    "1": "a",
    "10": "j",
    "2": "b"
  },
  "next_key": 11
})");

    // Quotation marks, backslashes and control characters are escaped; other text stays as it is.
    ASSERT_TRUE(store->remove("a").has_value());
    ASSERT_TRUE(store->remove("b").has_value());
    ASSERT_TRUE(store->remove("j").has_value());
    ASSERT_TRUE(store->add("q\"\\\n\x01中", Vec{0, 0, 1}).has_value());
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(read_file(mapping_path), "{\n  \"chunk_id_to_key\": {\n    \"q\\\"\\\\\\n\\u0001中\": 11\n  },\n"
                                       "  \"key_to_chunk_id\": {\n    \"11\": \"q\\\"\\\\\\n\\u0001中\"\n  },\n"
                                       "  \"next_key\": 12\n}");
}

TEST_F(VectorStoreTest, ChunkIdThatIsNoTextCannotBeSerialized)
{
    auto store = open(3);
    ASSERT_TRUE(store->add("bad\xff", Vec{1, 0, 0}).has_value());
    auto saved = store->save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().rfind("Failed to serialize mapping: ", 0), 0u) << saved.error();
}

TEST_F(VectorStoreTest, RestoreRoundTripKeepsVectorsMapsAndFileDimensions)
{
    {
        auto store = open(3);
        ASSERT_TRUE(store->add("x", Vec{1, 0, 0}).has_value());
        ASSERT_TRUE(store->add("y", Vec{0, 1, 0}).has_value());
        ASSERT_TRUE(store->add("z", Vec{0, 0, 1}).has_value());
        ASSERT_TRUE(store->remove("z").has_value());
        ASSERT_TRUE(store->save().has_value());
    }
    auto store = open(1536); // the file's dimensions win
    EXPECT_EQ(store->dimensions(), 3u);
    EXPECT_EQ(store->size(), 2u);
    EXPECT_EQ(store->next_key(), 4u);
    EXPECT_TRUE(store->contains("x"));
    EXPECT_FALSE(store->contains("z"));
    auto matches = store->search(Vec{0.9f, 0.1f, 0}, 10);
    ASSERT_TRUE(matches.has_value()) << matches.error();
    EXPECT_EQ(ids(*matches), (std::vector<std::string>{"x", "y"}));
    EXPECT_NEAR((*matches)[0].distance, 1 - 0.9 / std::sqrt(0.82), 1e-5);
    // Adds go on after a restore, growing the restored index.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(store->add("n" + std::to_string(i), Vec{1, 1, float(i)}).has_value());
    EXPECT_EQ(store->size(), 7u);
}

// A process ended between the index file's write and the mapping file's: the index holds keys
// the mapping does not know. The store then starts past them, so no add meets a held key.
TEST_F(VectorStoreTest, ReopenedOnHeldKeysHandsOutOnlyFreeKeys)
{
    struct Case {
        const char* name;
        int known;         // adds that the mapping left on disk knows
        int held;          // adds after it, in the index file only
        bool drop_mapping; // no mapping file at all
        std::uint64_t next_key;
    };
    const Case cases[] = {
        {"no mapping file", 0, 2, true, 3},
        {"older mapping", 2, 3, false, 6},
        {"mapping past the held keys", 3, 0, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            auto store = open(3);
            for (int i = 0; i < c.known; ++i)
                ASSERT_TRUE(store->add("k" + std::to_string(i), Vec{1, float(i), 0}));
            ASSERT_TRUE(store->save().has_value());
            fs::copy_file(mapping_path, mapping_path + ".older");
            for (int i = 0; i < c.held; ++i)
                ASSERT_TRUE(store->add("h" + std::to_string(i), Vec{0, 1, float(i)}));
            ASSERT_TRUE(store->save().has_value());
        }
        fs::rename(mapping_path + ".older", mapping_path);
        if (c.drop_mapping) fs::remove(mapping_path);

        auto store = open(3);
        EXPECT_EQ(store->size(), std::size_t(c.known));
        EXPECT_EQ(store->index_size(), std::size_t(c.known + c.held));
        EXPECT_EQ(store->next_key(), c.next_key);
        EXPECT_TRUE(store->search(Vec{0, 1, 0}, 10).has_value());
        std::vector<std::string> fresh = {"n0", "n1", "n2", "n3"};
        std::vector<Vec> vectors = {Vec{1, 1, 0}, Vec{0, 1, 1}, Vec{1, 0, 1}, Vec{1, 1, 1}};
        for (const auto& status : store->add_batch(fresh, vectors))
            EXPECT_TRUE(status.has_value()) << status.error();
        EXPECT_TRUE(store->add("n4", Vec{2, 1, 0}).has_value());
        EXPECT_EQ(store->next_key(), c.next_key + 5);
        EXPECT_EQ(store->size(), std::size_t(c.known + 5));
        EXPECT_EQ(ids(*store->search(Vec{1, 0, 1}, 1)), (std::vector<std::string>{"n2"}));
        // The held vectors have no chunk id, so they are never a match.
        for (const auto& match : *store->search(Vec{0, 1, 0}, 20))
            EXPECT_NE(match.chunk_id.front(), 'h');
    }
}

// Many vectors in one batch: the pairs are taken in order as one add after another would take
// them (keys in order, each failure at its own position with add's text, a chunk named twice
// keeping the later vector), and what lands is what a restart reads back.
TEST_F(VectorStoreTest, ABatchAddsInChunkOrderAndSurvivesARestart)
{
    constexpr std::size_t count = 3000, dims = 16;
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<std::string> chunk_ids;
    std::vector<Vec> vectors;
    for (std::size_t i = 0; i < count; ++i) {
        chunk_ids.push_back("c" + std::to_string(i));
        Vec v(dims);
        for (float& x : v)
            x = normal(random);
        vectors.push_back(std::move(v));
    }
    // Faults at known positions: wrong lengths, and chunk c10 named again by the last pair.
    const std::set<std::size_t> wrong = {0, 1234, count - 2};
    for (std::size_t i : wrong)
        vectors[i].resize(dims - 1);
    chunk_ids.back() = "c10";
    {
        auto store = open(dims);
        ASSERT_TRUE(store->add("before", Vec(dims, 1.0f)).has_value());
        auto statuses = store->add_batch(chunk_ids, vectors);
        ASSERT_EQ(statuses.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            if (wrong.contains(i)) {
                ASSERT_FALSE(statuses[i].has_value()) << i;
                EXPECT_EQ(statuses[i].error(), "Failed to add vector: Vector length must match index dimensionality");
            } else {
                EXPECT_TRUE(statuses[i].has_value()) << i << ": " << statuses[i].error();
            }
        }
        EXPECT_EQ(store->next_key(), 2 + count);
        EXPECT_EQ(store->size(), 1 + count - wrong.size() - 1);
        EXPECT_EQ(store->index_size(), store->size());
        ASSERT_TRUE(store->save().has_value());
    }
    auto store = open(dims);
    EXPECT_EQ(store->size(), 1 + count - wrong.size() - 1);
    EXPECT_EQ(store->index_size(), store->size());
    EXPECT_EQ(store->next_key(), 2 + count);
    const auto mapping = nlohmann::json::parse(read_file(mapping_path));
    std::set<std::uint64_t> keys;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::string& id = chunk_ids[i];
        if (wrong.contains(i) || id == "c10") continue;
        // Pair i took key 2 + i: the one add before the batch had key 1.
        ASSERT_TRUE(mapping["chunk_id_to_key"].contains(id)) << id;
        EXPECT_EQ(mapping["chunk_id_to_key"][id].get<std::uint64_t>(), 2 + i) << id;
        keys.insert(mapping["chunk_id_to_key"][id].get<std::uint64_t>());
        EXPECT_EQ(mapping["key_to_chunk_id"][std::to_string(2 + i)], id);
    }
    EXPECT_EQ(keys.size(), count - wrong.size() - 2);
    EXPECT_EQ(mapping["chunk_id_to_key"]["c10"].get<std::uint64_t>(), 1 + count);
    // Each vector is its own nearest neighbour under the chunk id it was added for.
    for (std::size_t i : {std::size_t(5), std::size_t(999), std::size_t(2500), count - 1}) {
        auto found = store->search(vectors[i], 1);
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().chunk_id, chunk_ids[i]);
        EXPECT_NEAR(found->front().distance, 0.0, 1e-5);
    }
}

// What start-up gives back: the entries of chunks without a row, with their vectors, and the
// vectors no entry names; the chunks that have rows keep theirs.
TEST_F(VectorStoreTest, ReclaimDropsEntriesWithoutRowsAndVectorsWithoutEntries)
{
    {
        auto store = open(3);
        for (const char* id : {"keep1", "gone1", "keep2", "gone2"})
            ASSERT_TRUE(store->add(id, Vec{1, float(id[4]), 0}));
        ASSERT_TRUE(store->save().has_value());
        fs::copy_file(mapping_path, mapping_path + ".older");
        ASSERT_TRUE(store->add("unnamed", Vec{0, 0, 1}).has_value());
        ASSERT_TRUE(store->save().has_value());
    }
    fs::rename(mapping_path + ".older", mapping_path);
    auto store = open(3);
    ASSERT_EQ(store->index_size(), 5u);
    const std::set<std::string> rows = {"keep1", "keep2", "unnamed"};
    auto has_row = [&](std::string_view id) { return rows.contains(std::string(id)); };
    auto reclaimed = store->reclaim(has_row);
    ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
    EXPECT_EQ(reclaimed->mapping_entries, 2u);
    EXPECT_EQ(reclaimed->index_keys, 1u);
    EXPECT_EQ(store->size(), 2u);
    EXPECT_EQ(store->index_size(), 2u);
    EXPECT_FALSE(store->contains("gone1"));
    EXPECT_EQ(ids(*store->search(Vec{0, 0, 1}, 10)).size(), 2u);
    // Nothing is left for a second pass, and a new add reuses no key.
    reclaimed = store->reclaim(has_row);
    EXPECT_EQ(reclaimed->mapping_entries + reclaimed->index_keys, 0u);
    ASSERT_TRUE(store->add("new", Vec{0, 0, 1}).has_value());
    EXPECT_EQ(ids(*store->search(Vec{0, 0, 1}, 1)), (std::vector<std::string>{"new"}));
    ASSERT_TRUE(store->save().has_value());
    const auto mapping = nlohmann::json::parse(read_file(mapping_path));
    EXPECT_EQ(mapping["chunk_id_to_key"].size(), 3u);
    EXPECT_EQ(mapping["key_to_chunk_id"].size(), 3u);
    EXPECT_EQ(mapping["chunk_id_to_key"]["new"].get<std::uint64_t>(), 6u);
}

TEST_F(VectorStoreTest, MappingFileFaultsAndNextKeyRules)
{
    {
        auto store = open(3);
        ASSERT_TRUE(store->save().has_value());
    }
    const std::string ok_maps = R"("chunk_id_to_key":{},"key_to_chunk_id":{})";
    struct Case {
        std::string mapping;
        std::string error_prefix; // empty: opens
        std::uint64_t next_key = 1;
    };
    const Case cases[] = {
        {"not json", "Failed to parse mapping file: "},
        {"{} x", "Failed to parse mapping file: "},
        {"", "Failed to parse mapping file: "},
        {"{\"chunk_id_to_key\":{\"\xff\":1}}", "Failed to read mapping file: "},
        {R"({"key_to_chunk_id":{},"next_key":1})", "Failed to parse chunk_id_to_key: "},
        {R"([])", "Failed to parse chunk_id_to_key: "},
        {R"({"chunk_id_to_key":null,"key_to_chunk_id":{}})", "Failed to parse chunk_id_to_key: "},
        {R"({"chunk_id_to_key":[],"key_to_chunk_id":{}})", "Failed to parse chunk_id_to_key: "},
        {R"({"chunk_id_to_key":{"a":-1},"key_to_chunk_id":{}})", "Failed to parse chunk_id_to_key: "},
        {R"({"chunk_id_to_key":{"a":1.5},"key_to_chunk_id":{}})", "Failed to parse chunk_id_to_key: "},
        {R"({"chunk_id_to_key":{"a":"1"},"key_to_chunk_id":{}})", "Failed to parse chunk_id_to_key: "},
        {R"({"chunk_id_to_key":{"a":18446744073709551616},"key_to_chunk_id":{}})", "Failed to parse chunk_id_to_key: "},
        {R"({"chunk_id_to_key":{}})", "Failed to parse key_to_chunk_id: "},
        {R"({"chunk_id_to_key":{},"key_to_chunk_id":{"x":"a"}})", "Failed to parse key_to_chunk_id: "},
        {R"({"chunk_id_to_key":{},"key_to_chunk_id":{"-1":"a"}})", "Failed to parse key_to_chunk_id: "},
        {R"({"chunk_id_to_key":{},"key_to_chunk_id":{"":"a"}})", "Failed to parse key_to_chunk_id: "},
        {R"({"chunk_id_to_key":{},"key_to_chunk_id":{"18446744073709551616":"a"}})",
         "Failed to parse key_to_chunk_id: "},
        {R"({"chunk_id_to_key":{},"key_to_chunk_id":{"1":1}})", "Failed to parse key_to_chunk_id: "},
        {"{" + ok_maps + "}", "", 1},
        {"{" + ok_maps + R"(,"next_key":-5})", "", 1},
        {"{" + ok_maps + R"(,"next_key":2.5})", "", 1},
        {"{" + ok_maps + R"(,"next_key":"7"})", "", 1},
        {"{" + ok_maps + R"(,"next_key":0})", "", 0},
        {"{" + ok_maps + R"(,"next_key":18446744073709551615})", "", std::numeric_limits<std::uint64_t>::max()},
        {" {" + ok_maps +
             R"(,"next_key":42,"other":true} )"
             "\n",
         "", 42},
    };
    for (const auto& c : cases) {
        write_file(mapping_path, c.mapping);
        auto store = VectorStore::open(3, index_path);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(store.has_value()) << c.mapping << ": " << store.error();
            EXPECT_EQ(HeldStore(*store)->next_key(), c.next_key) << c.mapping;
        } else {
            ASSERT_FALSE(store.has_value()) << c.mapping;
            EXPECT_EQ(store.error().rfind(c.error_prefix, 0), 0u) << c.mapping << " gave " << store.error();
            EXPECT_GT(store.error().size(), c.error_prefix.size()) << c.mapping;
        }
    }
}

TEST_F(VectorStoreTest, UnreadableIndexFilesFailToRestore)
{
    for (std::string content : {std::string(), std::string("garbage that is not an index"), std::string(4096, '\0')}) {
        write_file(index_path, content);
        std::string error = open_error();
        EXPECT_EQ(error.rfind("Failed to restore index: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("Failed to restore index: ").size());
    }
}

TEST_F(VectorStoreTest, CapacityGrowsByDoubling)
{
    auto store = open(3);
    EXPECT_EQ(store->index_capacity(), 0u);
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(store->add("c" + std::to_string(i), Vec{1, float(i), 2}).has_value());
        capacities.push_back(store->index_capacity());
    }
    // The 1st, 2nd, 3rd and 5th adds reserve room for 1, 2, 4 and 8 vectors; the 4th reserves none.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{1, 2, 4, 4, 8}));
}

TEST_F(VectorStoreTest, WrongLengthVectorsAreRefusedWithTheLibraryText)
{
    auto store = open(3);
    ASSERT_TRUE(store->add("ok", Vec{1, 0, 0}).has_value());
    for (const Vec& wrong : {Vec{1, 0}, Vec{1, 0, 0, 0}, Vec{}}) {
        auto added = store->add("w", wrong);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error(), "Failed to add vector: Vector length must match index dimensionality");
        auto found = store->search(wrong, 3);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), "Search failed: Vector length must match index dimensionality");
    }
    // Keys were used up all the same; the store is unchanged otherwise.
    EXPECT_EQ(store->next_key(), 5u);
    EXPECT_EQ(store->size(), 1u);
    EXPECT_FALSE(store->contains("w"));
}

TEST_F(VectorStoreTest, KIsBoundedByTheIndexSize)
{
    auto store = open(3);
    ASSERT_TRUE(store->add("far", Vec{-1, 0.1f, 0}).has_value());
    ASSERT_TRUE(store->add("near", Vec{1, 0.1f, 0}).has_value());
    ASSERT_TRUE(store->add("mid", Vec{0, 1, 0}).has_value());
    EXPECT_TRUE(store->search(Vec{1, 0, 0}, 0)->empty());
    for (std::uint64_t k : {std::uint64_t{3}, std::uint64_t{4}, std::numeric_limits<std::uint64_t>::max()}) {
        auto matches = store->search(Vec{1, 0, 0}, k);
        ASSERT_TRUE(matches.has_value()) << matches.error();
        EXPECT_EQ(ids(*matches), (std::vector<std::string>{"near", "mid", "far"})) << k;
        EXPECT_LE((*matches)[0].distance, (*matches)[1].distance);
        EXPECT_LE((*matches)[1].distance, (*matches)[2].distance);
    }
    EXPECT_EQ(ids(*store->search(Vec{1, 0, 0}, 1)), (std::vector<std::string>{"near"}));
}

TEST_F(VectorStoreTest, AddingAChunkAgainReplacesItsVectorUnderANewKey)
{
    auto store = open(3);
    ASSERT_TRUE(store->add("a", Vec{1, 0, 0}).has_value());
    ASSERT_TRUE(store->add("b", Vec{0, 0, 1}).has_value());
    ASSERT_TRUE(store->add("a", Vec{0, 1, 0}).has_value());
    EXPECT_EQ(store->next_key(), 4u);
    EXPECT_EQ(store->size(), 2u);
    EXPECT_EQ(store->index_size(), 2u);
    auto matches = store->search(Vec{0, 1, 0}, 10);
    ASSERT_EQ(matches->size(), 2u);
    EXPECT_EQ((*matches)[0].chunk_id, "a");
    EXPECT_NEAR((*matches)[0].distance, 0.0, 1e-6);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_NE(read_file(mapping_path).find("\"a\": 3"), std::string::npos);
}

TEST_F(VectorStoreTest, RemovingAnUnknownChunkChangesNothing)
{
    auto store = open(3);
    ASSERT_TRUE(store->add("a", Vec{1, 0, 0}).has_value());
    ASSERT_TRUE(store->remove("missing").has_value());
    EXPECT_EQ(store->size(), 1u);
    ASSERT_TRUE(store->remove("a").has_value());
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(store->search(Vec{1, 0, 0}, 5)->empty());
}

TEST_F(VectorStoreTest, FilteredSearchFindsTheNearestAcceptedChunksBehindNearerOthers)
{
    auto store = open(8);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.05f);
    // "a" chunks crowd around the query; "b" chunks lie on the other side.
    std::map<std::string, Vec> vectors;
    for (int i = 0; i < 300; ++i) {
        bool a = i % 10 != 0;
        Vec v(8);
        for (auto& x : v)
            x = noise(random);
        v[0] += a ? 1.0f : -1.0f;
        v[1] += a ? 0.0f : 0.3f * float(i % 7);
        std::string id = (a ? "a" : "b") + std::to_string(i);
        vectors[id] = v;
        ASSERT_TRUE(store->add(id, v).has_value());
    }
    Vec query{1, 0, 0, 0, 0, 0, 0, 0};
    auto cosine_distance = [&](const Vec& v) {
        double dot = 0, nv = 0;
        for (std::size_t i = 0; i < v.size(); ++i)
            dot += v[i] * query[i], nv += v[i] * v[i];
        return 1 - dot / std::sqrt(nv);
    };
    auto is_b = [](std::string_view id) { return id.front() == 'b'; };
    std::vector<std::pair<double, std::string>> b_by_distance;
    for (const auto& [id, v] : vectors) {
        if (is_b(id)) b_by_distance.emplace_back(cosine_distance(v), id);
    }
    std::sort(b_by_distance.begin(), b_by_distance.end());

    auto matches = store->search_filtered(query, 5, is_b);
    ASSERT_TRUE(matches.has_value()) << matches.error();
    ASSERT_EQ(matches->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ((*matches)[i].chunk_id, b_by_distance[i].second) << i;
    // A plain search sees only the crowd.
    for (const auto& m : *store->search(query, 5))
        EXPECT_EQ(m.chunk_id.front(), 'a');

    // Fewer accepted chunks than k: all of them, nearest first.
    std::set<std::string> two{b_by_distance[3].second, b_by_distance[0].second};
    auto few = store->search_filtered(query, 5, [&](std::string_view id) { return two.count(std::string(id)) > 0; });
    ASSERT_TRUE(few.has_value());
    EXPECT_EQ(ids(*few), (std::vector<std::string>{b_by_distance[0].second, b_by_distance[3].second}));
    // A predicate that throws rejects instead of escaping.
    auto thrown = store->search_filtered(query, 5, [](std::string_view) -> bool { throw std::runtime_error("x"); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_TRUE(thrown->empty());
    EXPECT_EQ(store->search_filtered(Vec{1}, 5, is_b).error(),
              "Search failed: Vector length must match index dimensionality");
}

namespace {

double cosine_distance(const Vec& a, const Vec& b)
{
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        dot += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
    return 1 - dot / std::sqrt(na * nb);
}

// The ids of `vectors` nearest first to `query`.
std::vector<std::string> nearest(const std::map<std::string, Vec>& vectors, const Vec& query, std::size_t k)
{
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& [id, v] : vectors)
        scored.emplace_back(cosine_distance(v, query), id);
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::min(k, scored.size()); ++i)
        ids.push_back(scored[i].second);
    return ids;
}

// Random vectors, each added to the store in its knowledge base and kept for the true distances.
struct KbVectors {
    VectorStore& store;
    std::size_t dims;
    std::mt19937 random;
    std::normal_distribution<float> normal{0, 1};
    std::map<std::string, std::map<std::string, Vec>> kbs{};

    // Scattered around `centre` on the first axis, `spread` wide on every axis.
    Vec draw(float centre = 0, float spread = 1)
    {
        Vec v(dims);
        for (auto& x : v)
            x = spread * normal(random);
        v[0] += centre;
        return v;
    }
    void add(const std::string& kb, std::size_t count, float centre = 0, float spread = 1)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const Vec v = draw(centre, spread);
            const std::string id = kb + "-" + std::to_string(i);
            ASSERT_TRUE(store.add(id, v).has_value());
            ASSERT_TRUE(store.assign(id, kb));
            kbs[kb][id] = v;
        }
    }
};

// Checks the hits of a graph walk of one knowledge base: its own vectors only, under their true
// distances, nearest first. Answers how many of them are not among the true nearest.
int walk_misses_of(const std::vector<VectorMatch>& found, const std::map<std::string, Vec>& kb, const Vec& query)
{
    const auto truth = nearest(kb, query, found.size());
    int misses = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& m = found[i];
        auto own = kb.find(m.chunk_id);
        EXPECT_NE(own, kb.end()) << m.chunk_id;
        if (own == kb.end()) continue;
        EXPECT_NEAR(m.distance, cosine_distance(own->second, query), 1e-4);
        if (i > 0) {
            EXPECT_LE(found[i - 1].distance, m.distance);
        }
        if (std::find(truth.begin(), truth.end(), m.chunk_id) == truth.end()) ++misses;
    }
    return misses;
}

} // namespace

// Knowledge bases of 5 and 1,000 vectors among 20,000 of two others: the hits are exactly the
// nearest of the knowledge base, nearest first, whatever lies nearer elsewhere; the large one
// (through the graph walk) finds its own only, in order, and nearly always the true nearest.
TEST_F(VectorStoreTest, KnowledgeBaseSearchFindsItsOwnNearestAmongManyOthers)
{
    auto store = open(16);
    KbVectors vectors{*store, 16, std::mt19937(11)};
    auto& kbs = vectors.kbs;
    vectors.add("other-1", 7000);
    vectors.add("small", 5);
    vectors.add("other-2", 6000);
    vectors.add("mid", 1000);
    vectors.add("other-3", 7000);
    ASSERT_EQ(store->size(), 21005u);
    EXPECT_EQ(store->kb_size("mid"), 1000u);

    int walk_misses = 0;
    for (int q = 0; q < 20; ++q) {
        const Vec query = vectors.draw();
        for (const char* kb : {"small", "mid"}) {
            auto found = store->search_kb(query, 5, kb);
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_EQ(ids(*found), nearest(kbs[kb], query, 5)) << kb << " query " << q;
            for (const auto& m : *found)
                EXPECT_NEAR(m.distance, cosine_distance(kbs[kb][m.chunk_id], query), 1e-4) << kb;
        }
        auto big = store->search_kb(query, 5, "other-3");
        ASSERT_TRUE(big.has_value()) << big.error();
        ASSERT_EQ(big->size(), 5u);
        walk_misses += walk_misses_of(*big, kbs["other-3"], query);
    }
    EXPECT_LE(walk_misses, 5) << "of 100 hits of the graph walk";

    // k beyond the knowledge base: all of it, exactly ordered; k = 0: nothing.
    Vec query(16, 1.0f);
    auto all = store->search_kb(query, std::numeric_limits<std::uint64_t>::max(), "mid");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids(*all), nearest(kbs["mid"], query, 1000));
    EXPECT_TRUE(store->search_kb(query, 0, "mid")->empty());
    EXPECT_TRUE(store->search_kb(query, 5, "unknown")->empty());
    EXPECT_EQ(store->search_kb(Vec{1}, 5, "mid").error(),
              "Search failed: Vector length must match index dimensionality");
}

// A knowledge base that holds most of the index: its hits are its own, nearest first, nearly
// always the true nearest, also for a question whose neighbourhood is all another knowledge
// base's.
TEST_F(VectorStoreTest, AKnowledgeBaseHoldingMostOfTheIndexFindsItsOwnNearest)
{
    auto store = open(16);
    KbVectors vectors{*store, 16, std::mt19937(23)};
    vectors.add("most", 8000, 1.0f);
    vectors.add("rest", 2000, -8.0f, 0.2f);

    int walk_misses = 0;
    for (int q = 0; q < 20; ++q) {
        // Every other question lies among the other knowledge base's vectors.
        const Vec query = vectors.draw(q % 2 == 1 ? -8.0f : 0.0f);
        auto found = store->search_kb(query, 5, "most");
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_EQ(found->size(), 5u) << "query " << q;
        walk_misses += walk_misses_of(*found, vectors.kbs["most"], query);
    }
    EXPECT_LE(walk_misses, 5) << "of 100 hits of the graph walks";
}

TEST_F(VectorStoreTest, AVectorsKnowledgeBaseFollowsAddsRemovalsAndForgetting)
{
    auto store = open(3);
    ASSERT_TRUE(store->add("a1", Vec{1, 0, 0}).has_value());
    ASSERT_TRUE(store->add("a2", Vec{0.9f, 0.1f, 0}).has_value());
    ASSERT_TRUE(store->add("b1", Vec{1, 0, 0}).has_value());
    EXPECT_TRUE(store->assign("a1", "A"));
    EXPECT_TRUE(store->assign("a2", "A"));
    EXPECT_TRUE(store->assign("b1", "B"));
    EXPECT_FALSE(store->assign("no-vector", "A"));
    const Vec query{1, 0, 0};
    EXPECT_EQ(ids(*store->search_kb(query, 5, "A")), (std::vector<std::string>{"a1", "a2"}));

    // A vector added again stays in its knowledge base, under its new key.
    ASSERT_TRUE(store->add("a1", Vec{0, 0, 1}).has_value());
    EXPECT_EQ(store->kb_size("A"), 2u);
    EXPECT_EQ(ids(*store->search_kb(query, 5, "A")), (std::vector<std::string>{"a2", "a1"}));

    // So does one named twice in a batch, under the vector of its last pair.
    const std::vector<std::string> twice{"a1", "a1"};
    const std::vector<std::vector<float>> vectors{{0, 1, 0}, {1, 0, 0}};
    for (const auto& status : store->add_batch(twice, vectors))
        ASSERT_TRUE(status.has_value());
    EXPECT_EQ(store->kb_size("A"), 2u);
    auto nearest = store->search_kb(query, 5, "A");
    ASSERT_EQ(ids(*nearest), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_NEAR((*nearest)[0].distance, 0.0, 1e-6);

    ASSERT_TRUE(store->remove("a2").has_value());
    EXPECT_EQ(ids(*store->search_kb(query, 5, "A")), std::vector<std::string>{"a1"});

    // Forgetting a knowledge base keeps its vectors but finds none of them in it.
    store->forget_kb("B");
    EXPECT_TRUE(store->search_kb(query, 5, "B")->empty());
    EXPECT_EQ(store->size(), 2u);
    EXPECT_TRUE(store->contains("b1"));
    EXPECT_TRUE(store->assign("b1", "B"));
    EXPECT_EQ(ids(*store->search_kb(query, 5, "B")), std::vector<std::string>{"b1"});

    // The table is never saved: a reopened store knows no knowledge base until told again.
    ASSERT_TRUE(store->save().has_value());
    auto reopened = open(3);
    EXPECT_EQ(reopened->kb_size("A"), 0u);
    EXPECT_TRUE(reopened->search_kb(query, 5, "A")->empty());
    EXPECT_TRUE(reopened->assign("a1", "A"));
    EXPECT_EQ(ids(*reopened->search_kb(query, 5, "A")), std::vector<std::string>{"a1"});
}

// More threads than the index has search contexts, all searching one store at once (as shared
// holds allow): every search answers k hits of its knowledge base.
TEST_F(VectorStoreTest, ManySimultaneousKnowledgeBaseSearchesAllAnswer)
{
    constexpr std::size_t dims = 8;
    auto store = open(dims);
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0, 1);
    for (int i = 0; i < 6000; ++i) {
        Vec v(dims);
        for (auto& x : v)
            x = normal(random);
        const std::string kb = i % 3 ? "big" : (i < 300 ? "small" : "rest");
        const std::string id = kb + "-" + std::to_string(i);
        ASSERT_TRUE(store->add(id, v).has_value());
        store->assign(id, kb);
    }
    const VectorStore& shared = *store;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 2 * std::max(1u, std::thread::hardware_concurrency()); ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 own(t);
            std::normal_distribution<float> n(0, 1);
            for (int i = 0; i < 30; ++i) {
                Vec query(dims);
                for (auto& x : query)
                    x = n(own);
                const char* kb = i % 2 ? "big" : "small";
                auto found = shared.search_kb(query, 5, kb);
                if (!found || found->size() != 5) {
                    ++bad;
                    continue;
                }
                for (const auto& m : *found)
                    if (!m.chunk_id.starts_with(std::string(kb) + "-")) ++bad;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
}

// A writer's sequence: its adds under the exclusive hold, its save after downgrading. A reader
// comes in between the two and holds the store through the whole save; the next writer gets in
// only after both have let go.
TEST_F(VectorStoreTest, AReaderHoldsTheStoreWhileADowngradedWriterSaves)
{
    auto opened = VectorStore::open(3, index_path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::shared_ptr<AsyncMutex<VectorStore>> mutex = *opened;
    asio::io_context io;
    std::vector<std::string> events;
    bool reader_in = false, saved = false;
    auto until = [&](const bool& flag) -> asio::awaitable<void> {
        while (!flag)
            co_await asio::post(io, asio::use_awaitable);
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto store = co_await mutex->lock();
            EXPECT_TRUE(store->add("a", Vec{1, 0, 0}).has_value());
            auto reading = store.downgrade();
            events.push_back("downgraded");
            co_await until(reader_in);
            EXPECT_TRUE(reading->save().has_value());
            saved = true;
            events.push_back("saved");
            reading.unlock();
            events.push_back("writer done");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto store = co_await mutex->lock_shared();
            events.push_back("reader in");
            reader_in = true;
            co_await until(saved);
            auto found = store->search(Vec{1, 0, 0}, 1);
            EXPECT_TRUE(found.has_value() && found->size() == 1);
            store.unlock();
            events.push_back("reader done");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto store = co_await mutex->lock();
            events.push_back("next writer in");
            EXPECT_TRUE(store->add("b", Vec{0, 1, 0}).has_value());
        },
        asio::detached);
    io.run();
    auto at = [&](const char* event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
    ASSERT_EQ(events.size(), 6u);
    EXPECT_LT(at("downgraded"), at("reader in"));
    EXPECT_LT(at("reader in"), at("saved"));
    EXPECT_LT(at("writer done"), at("next writer in"));
    EXPECT_LT(at("reader done"), at("next writer in"));
    auto reopened = VectorStore::open(3, index_path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
}

// Writers that add and save while readers search, on several threads: every search answers
// from a whole store, and the files of the last save open with every vector.
TEST_F(VectorStoreTest, SearchesGoOnWhileWritersSave)
{
    constexpr std::size_t dims = 8;
    auto opened = VectorStore::open(dims, index_path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::shared_ptr<AsyncMutex<VectorStore>> mutex = *opened;
    asio::thread_pool pool(4);
    std::atomic<int> bad{0}, writers_left{3};
    auto vector_of = [](int i) {
        Vec v(dims, 0.1f);
        v[static_cast<std::size_t>(i) % dims] = 1.0f + float(i);
        return v;
    };
    for (int w = 0; w < 3; ++w) {
        asio::co_spawn(
            pool,
            [&, w]() -> asio::awaitable<void> {
                for (int round = 0; round < 5; ++round) {
                    auto store = co_await mutex->lock();
                    for (int i = 0; i < 40; ++i) {
                        const int n = (w * 5 + round) * 40 + i;
                        if (!store->add("c" + std::to_string(n), vector_of(n))) ++bad;
                    }
                    auto reading = store.downgrade();
                    if (!reading->save()) ++bad;
                }
                --writers_left;
            },
            asio::detached);
    }
    for (int r = 0; r < 6; ++r) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                while (writers_left > 0) {
                    auto store = co_await mutex->lock_shared();
                    auto found = store->search(vector_of(3), 3);
                    if (!found || found->size() != std::min<std::size_t>(3, store->size())) ++bad;
                    store.unlock();
                    co_await asio::post(pool, asio::use_awaitable);
                }
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(bad, 0);
    auto reopened = VectorStore::open(dims, index_path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    HeldStore store(std::move(*reopened));
    EXPECT_EQ(store->size(), 600u);
}

// A process that adds and saves without end, killed at a random moment (mostly inside a save,
// which is most of its time): the files it leaves open, and the mapping holds whole saves only.
TEST_F(VectorStoreTest, AKillAtAnyMomentOfASaveLeavesFilesThatOpen)
{
    constexpr std::size_t dims = 16, per_save = 50;
    auto vector_of = [](std::size_t i) {
        Vec v(dims, 0.5f);
        v[i % dims] = float(i);
        return v;
    };
    {
        auto store = open(dims);
        for (std::size_t i = 0; i < 2000; ++i)
            ASSERT_TRUE(store->add("c" + std::to_string(i), vector_of(i)).has_value());
        ASSERT_TRUE(store->save().has_value());
    }
    std::mt19937 random(17);
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto opened = VectorStore::open(dims, index_path);
            if (!opened) ::_exit(2);
            HeldStore store(std::move(*opened));
            for (std::size_t n = store->next_key();; ++n) {
                for (std::size_t i = 0; i < per_save; ++i)
                    if (!store->add("k" + std::to_string(n) + "-" + std::to_string(i), vector_of(n + i))) ::_exit(3);
                if (!store->save()) ::_exit(4);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 150));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

        auto reopened = VectorStore::open(dims, index_path);
        ASSERT_TRUE(reopened.has_value()) << "after kill " << round << ": " << reopened.error();
        HeldStore store(std::move(*reopened));
        EXPECT_EQ((store->size() - 2000) % per_save, 0u) << "after kill " << round;
        EXPECT_LE(store->size(), store->index_size());
        auto found = store->search(vector_of(3), 1);
        ASSERT_TRUE(found.has_value() && found->size() == 1);
    }
}

TEST_F(VectorStoreTest, SaveThatFailsHalfWayLeavesTheOldFilesLoadable)
{
    {
        auto store = open(3);
        ASSERT_TRUE(store->add("old", Vec{1, 0, 0}).has_value());
        ASSERT_TRUE(store->save().has_value());
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(store->add("new" + std::to_string(i), Vec{0, 1, float(i)}).has_value());

        // The disk fills up while the index is being written: the write itself fails part-way.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
        rlimit small = saved_limit;
        small.rlim_cur = 200;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto failed = store->save();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), "Failed to save index: File too large (os error 27)");
        EXPECT_EQ(files(), (std::vector<std::string>{"vector_index.usearch", "vector_index.usearch.mapping.json"}));

        // The mapping file cannot be replaced: the index is new, the mapping still the old one.
        fs::create_directory(mapping_path + ".tmp");
        auto mapping_failed = store->save();
        ASSERT_FALSE(mapping_failed.has_value());
        EXPECT_EQ(mapping_failed.error().rfind("Failed to write mapping file: ", 0), 0u) << mapping_failed.error();
        fs::remove(mapping_path + ".tmp");
    }
    // A process killed while writing leaves a torn temporary file behind; start-up ignores it.
    write_file(index_path + ".tmp", "torn");
    auto store = open(3);
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(ids(*store->search(Vec{1, 0, 0}, 5)), (std::vector<std::string>{"old"}));
    EXPECT_EQ(store->index_size(), 51u);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(files(), (std::vector<std::string>{"vector_index.usearch", "vector_index.usearch.mapping.json"}));
}
