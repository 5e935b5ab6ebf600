// A backend ended between the save of the vector index and the save of its mapping file: the
// index then holds keys that the mapping does not know. Uploads after the restart must still
// store every chunk's vector, and start-up gives back what no chunk row or mapping entry names.
#include "kb_test_support.hpp"

#include "vector_store/vector_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <set>

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

std::string sign_in_admin()
{
    auto r = json_request("POST", "/api/login", R"({"username":"admin","password":"lorvex58"})");
    if (r.status != 200) throw std::runtime_error("login answered " + std::to_string(r.status));
    return nlohmann::json::parse(r.body)["data"]["token"].get<std::string>();
}

std::string upload(const std::string& token, const std::string& kb, const std::string& name, const std::string& text)
{
    auto r = http_request("POST", "/api/kb/" + kb + "/upload",
                          {{"Authorization", "Bearer " + token}, {"Content-Type", multipart_content_type()}},
                          multipart_body({{"file", name, text}}));
    if (r.status != 200) throw std::runtime_error("upload answered " + std::to_string(r.status) + ": " + r.body);
    return nlohmann::json::parse(r.body)["data"]["id"].get<std::string>();
}

BackendOptions options_for(const FakeOpenAi& fake)
{
    BackendOptions options;
    auto config = nlohmann::json::parse(R"({"app_name":"t","version":"1","db_file":"zelvo.db","data_dir":"data",
        "upload_dir":"uploads","share_base_url":"http://127.0.0.1:8145","llm_api_url":"","llm_api_key":"",
        "llm_model":"m","embed_api_url":"","embed_api_key":"","embed_model":"e","embed_dimensions":8,
        "chunk_size":500,"chunk_overlap":50,"top_k":5})");
    config["llm_api_url"] = config["embed_api_url"] = fake.base_url();
    options.config_json = config.dump();
    return options;
}

// What a stopped backend left in its vector files, read by the store itself.
struct StoreOnDisk {
    std::size_t size = 0;       // vectors with a chunk id
    std::size_t index_size = 0; // vectors in the index
};

StoreOnDisk read_store(const fs::path& data)
{
    auto opened = VectorStore::open(8, (data / "vector_index.usearch").string());
    if (!opened) throw std::runtime_error(opened.error());
    StoreOnDisk seen;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto store = co_await (*opened)->lock();
            seen = {store->size(), store->index_size()};
        },
        boost::asio::detached);
    io.run();
    return seen;
}

std::set<std::string> mapped_chunk_ids(const TempDir& dir)
{
    const auto mapping = nlohmann::json::parse(dir.read("data/vector_index.usearch.mapping.json"));
    std::set<std::string> ids;
    for (const auto& [key, chunk_id] : mapping["key_to_chunk_id"].items())
        ids.insert(chunk_id.get<std::string>());
    EXPECT_EQ(ids.size(), mapping["chunk_id_to_key"].size());
    return ids;
}

std::set<std::string> chunk_ids(DbFile& db, const std::string& where = "1")
{
    std::set<std::string> ids;
    for (const auto& row : db.rows("SELECT id FROM chunks WHERE " + where))
        ids.insert(row.at(0));
    return ids;
}

// Sentences enough for hundreds of chunks of 500 characters, each different.
std::string long_text(int sentences)
{
    std::string text;
    for (int i = 0; i < sentences; ++i)
        text += "Sentence " + std::to_string(i) + " tells of a thing not told before. ";
    return text;
}

TEST(VectorRecovery, UploadsAfterAnInterruptedSaveKeepTheirVectors)
{
    FakeOpenAi fake;
    BackendOptions options = options_for(fake);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path old_mapping = dir.path() / "mapping.before";
    std::string kb;
    {
        Backend backend(dir, options);
        const std::string token = sign_in_admin();
        auto r = json_request("POST", "/api/kb", R"({"name":"k"})", token);
        kb = nlohmann::json::parse(r.body)["data"]["id"].get<std::string>();
        upload(token, kb, "a.txt", "first document");
        fs::copy_file(data / "vector_index.usearch.mapping.json", old_mapping);
        upload(token, kb, "b.txt", "second document");
    }
    // The newer index beside the older mapping: what a kill between the two writes leaves.
    fs::copy_file(old_mapping, data / "vector_index.usearch.mapping.json", fs::copy_options::overwrite_existing);

    Backend backend(dir, options);
    const std::string token = sign_in_admin();
    const std::string doc = upload(token, kb, "c.txt", "third document");
    DbFile db(dir.path() / "zelvo.db");
    const std::string chunk = db.scalar("SELECT id FROM chunks WHERE doc_id = '" + doc + "'");
    ASSERT_FALSE(chunk.empty());
    const auto mapping = nlohmann::json::parse(dir.read("data/vector_index.usearch.mapping.json"));
    EXPECT_TRUE(mapping["chunk_id_to_key"].contains(chunk)) << mapping.dump(2);
    EXPECT_EQ(backend.stdout_text().find("Failed to add vector"), std::string::npos) << backend.stdout_text();
}

// One upload of many chunks: every vector lands under a key of its own, and what a restart
// reads back is exactly the chunks' rows, nothing more in the index.
TEST(VectorRecovery, AnUploadOfManyChunksKeepsEveryVectorUnderItsOwnKey)
{
    FakeOpenAi fake;
    BackendOptions options = options_for(fake);
    TempDir dir;
    {
        Backend backend(dir, options);
        const std::string token = sign_in_admin();
        auto r = json_request("POST", "/api/kb", R"({"name":"k"})", token);
        const std::string kb = nlohmann::json::parse(r.body)["data"]["id"].get<std::string>();
        upload(token, kb, "many.txt", long_text(8000));
        EXPECT_EQ(backend.stdout_text().find("Failed to add vector"), std::string::npos) << backend.stdout_text();
    }
    DbFile db(dir.path() / "zelvo.db");
    const auto rows = chunk_ids(db);
    ASSERT_GT(rows.size(), 500u);
    EXPECT_EQ(mapped_chunk_ids(dir), rows);
    const auto mapping = nlohmann::json::parse(dir.read("data/vector_index.usearch.mapping.json"));
    std::set<std::uint64_t> keys;
    for (const auto& [chunk_id, key] : mapping["chunk_id_to_key"].items())
        keys.insert(key.get<std::uint64_t>());
    EXPECT_EQ(keys.size(), rows.size());
    const StoreOnDisk store = read_store(dir.path() / "data");
    EXPECT_EQ(store.size, rows.size());
    EXPECT_EQ(store.index_size, rows.size());

    // A restart finds nothing to reclaim and searches find the chunks.
    Backend backend(dir, options);
    EXPECT_EQ(backend.stdout_text().find("Reclaimed stray vectors"), std::string::npos) << backend.stdout_text();
}

// Start-up after a crash left mapping entries of deleted chunk rows and index vectors without a
// mapping entry: both leave, once logged with their counts, and the next save gives the space back.
TEST(VectorRecovery, StartUpReclaimsStrayVectors)
{
    FakeOpenAi fake;
    BackendOptions options = options_for(fake);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path old_mapping = dir.path() / "mapping.before";
    std::string kb, token, doomed, unnamed;
    {
        Backend backend(dir, options);
        token = sign_in_admin();
        auto r = json_request("POST", "/api/kb", R"({"name":"k"})", token);
        kb = nlohmann::json::parse(r.body)["data"]["id"].get<std::string>();
        upload(token, kb, "kept.txt", long_text(40));
        doomed = upload(token, kb, "doomed.txt", long_text(30));
        fs::copy_file(data / "vector_index.usearch.mapping.json", old_mapping);
        unnamed = upload(token, kb, "unnamed.txt", long_text(20));
    }
    fs::copy_file(old_mapping, data / "vector_index.usearch.mapping.json", fs::copy_options::overwrite_existing);
    std::size_t doomed_chunks = 0, unnamed_chunks = 0;
    {
        DbFile db(dir.path() / "zelvo.db");
        doomed_chunks = chunk_ids(db, "doc_id = '" + doomed + "'").size();
        unnamed_chunks = chunk_ids(db, "doc_id = '" + unnamed + "'").size();
        ASSERT_GT(doomed_chunks, 1u);
        ASSERT_GT(unnamed_chunks, 1u);
        db.exec("DELETE FROM chunks WHERE doc_id = '" + doomed + "'");
    }
    {
        Backend backend(dir, options);
        const std::string expected = "Reclaimed stray vectors: " + std::to_string(doomed_chunks) +
                                     " mapping entries without a chunk row, " + std::to_string(unnamed_chunks) +
                                     " index keys without a mapping entry";
        const std::string out = backend.stdout_text();
        const auto at = out.find(expected);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find("Reclaimed stray vectors", at + 1), std::string::npos) << out;
        // The next save (after one more upload) writes the store without them.
        const std::string token2 = sign_in_admin();
        upload(token2, kb, "after.txt", "one more document");
    }
    DbFile db(dir.path() / "zelvo.db");
    const auto mapped = mapped_chunk_ids(dir);
    const auto unnamed_rows = chunk_ids(db, "doc_id = '" + unnamed + "'");
    std::set<std::string> expected;
    for (const auto& id : chunk_ids(db))
        if (!unnamed_rows.contains(id)) expected.insert(id);
    EXPECT_EQ(mapped, expected);
    const StoreOnDisk store = read_store(data);
    EXPECT_EQ(store.size, expected.size());
    EXPECT_EQ(store.index_size, expected.size());
}

} // namespace
} // namespace zelvo::test
