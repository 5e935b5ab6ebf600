// A backend ended between the save of the vector index and the save of its mapping file: the
// index then holds keys that the mapping does not know. Uploads after the restart must still
// store every chunk's vector.
#include "kb_test_support.hpp"

#include <filesystem>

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

TEST(VectorRecovery, UploadsAfterAnInterruptedSaveKeepTheirVectors)
{
    FakeOpenAi fake;
    BackendOptions options;
    auto config = nlohmann::json::parse(R"({"app_name":"t","version":"1","db_file":"zelvo.db","data_dir":"data",
        "upload_dir":"uploads","share_base_url":"http://127.0.0.1:8145","llm_api_url":"","llm_api_key":"",
        "llm_model":"m","embed_api_url":"","embed_api_key":"","embed_model":"e","embed_dimensions":8,
        "chunk_size":500,"chunk_overlap":50,"top_k":5})");
    config["llm_api_url"] = config["embed_api_url"] = fake.base_url();
    options.config_json = config.dump();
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

} // namespace
} // namespace zelvo::test
