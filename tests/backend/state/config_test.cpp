// Config::load in a temporary working directory: defaults, both file forms, every misfit, the
// environment overrides, and the start-up rendering.
#include "state/config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

namespace zelvo {
namespace {

const char* const full_object = R"({
  "app_name": "Kb", "version": "2.0", "db_file": "k.db", "data_dir": "d", "upload_dir": "u",
  "share_base_url": "http://s", "llm_api_url": "http://l/v1", "llm_api_key": "lk", "llm_model": "lm",
  "embed_api_url": "http://e/v1", "embed_api_key": "ek", "embed_model": "em",
  "embed_dimensions": 8, "chunk_size": 100, "chunk_overlap": 10, "top_k": 3
})";

// The same sixteen settings by position, in the member order of the object form.
const char* const full_array =
    R"(["Kb", "2.0", "k.db", "d", "u", "http://s", "http://l/v1", "lk", "lm", "http://e/v1", "ek", "em", 8, 100, 10, 3])";

class ConfigLoad : public ::testing::Test {
protected:
    // Config::load reads config.json from the working directory, so each test moves into its own
    // temporary one. Both key variables are cleared so values from the outer environment cannot
    // override the keys.
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        ::unsetenv("DASHSCOPE_API_KEY");
        ::unsetenv("SILICONFLOW_API_KEY");
    }
    // Steps back out before dir_ is destroyed, and clears the variables the test set so they
    // cannot reach later tests.
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        ::unsetenv("DASHSCOPE_API_KEY");
        ::unsetenv("SILICONFLOW_API_KEY");
    }

    // Writes text as config.json and expects the load to fail. An unexpected success returns an
    // empty string, so the caller's find checks fail as well.
    std::string load_error(const std::string& text)
    {
        dir_.write("config.json", text);
        auto c = Config::load();
        EXPECT_FALSE(c) << text;
        return c ? std::string() : c.error();
    }

    test::TempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(ConfigLoad, MissingFileGivesTheDefaults)
{
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->app_name, "Quorvel - 本地AI知识库");
    EXPECT_EQ(c->db_file, "zelvo.db");
    EXPECT_EQ(c->data_dir, "data");
    EXPECT_EQ(c->upload_dir, "uploads");
    EXPECT_EQ(c->llm_api_url, "https://api.openai.com/v1");
    // With no file, the embedding endpoint is the same address as the chat endpoint.
    EXPECT_EQ(c->embed_api_url, c->llm_api_url);
    EXPECT_EQ(c->llm_model, "gpt-3.5-turbo");
    EXPECT_EQ(c->embed_model, "text-embedding-3-small");
    EXPECT_EQ(c->llm_api_key, "");
    EXPECT_EQ(c->embed_dimensions, 1536u);
    EXPECT_EQ(c->chunk_size, 500u);
    EXPECT_EQ(c->chunk_overlap, 50u);
    EXPECT_EQ(c->top_k, 5u);
    // share_base_url: a web address without a path.
    EXPECT_TRUE(c->share_base_url.starts_with("http"));
    EXPECT_EQ(c->share_base_url.find('/', c->share_base_url.find("//") + 2), std::string::npos);
}

TEST_F(ConfigLoad, EnvironmentReplacesTheKeys)
{
    ::setenv("DASHSCOPE_API_KEY", "from-env", 1);
    auto c = Config::load();
    ASSERT_TRUE(c);
    // With no file, DASHSCOPE_API_KEY fills only llm_api_key; embed_api_key stays at its empty
    // default.
    EXPECT_EQ(c->llm_api_key, "from-env");
    EXPECT_EQ(c->embed_api_key, "");

    dir_.write("config.json", full_object);
    ::setenv("DASHSCOPE_API_KEY", "", 1);
    ::setenv("SILICONFLOW_API_KEY", "s", 1);
    // SILICONFLOW_API_KEY replaces the file's embed key "ek", and an empty DASHSCOPE_API_KEY still
    // replaces "lk".
    c = Config::load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->llm_api_key, ""); // present but empty: empty
    EXPECT_EQ(c->embed_api_key, "s");
    EXPECT_EQ(c->llm_model, "lm"); // nothing else changes
}

TEST_F(ConfigLoad, NonUnicodeEnvironmentValueIsIgnored)
{
    dir_.write("config.json", full_object);
    ::setenv("DASHSCOPE_API_KEY", "\xff", 1);
    // "\xff" is not valid UTF-8, so the variable is passed over and the file's "lk" stays.
    auto c = Config::load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->llm_api_key, "lk");
}

TEST_F(ConfigLoad, ObjectAndArrayFormsLoadAlike)
{
    // The third text puts an unknown field with nested content at the front, which the load must
    // skip.
    for (const std::string& text : {std::string(full_object), std::string(full_array),
                                    std::string(full_object).insert(1, "\"unknown\": {\"deep\": [1, null]},\n")}) {
        dir_.write("config.json", text);
        auto c = Config::load();
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->app_name, "Kb");
        EXPECT_EQ(c->embed_api_key, "ek");
        EXPECT_EQ(c->embed_dimensions, 8u);
        EXPECT_EQ(c->top_k, 3u);
    }
}

TEST_F(ConfigLoad, EachSettingReachesItsOwnMember)
{
    for (const char* text : {full_object, full_array}) {
        dir_.write("config.json", text);
        auto c = Config::load();
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(std::tuple(c->app_name, c->version, c->db_file, c->data_dir, c->upload_dir, c->share_base_url),
                  std::tuple("Kb", "2.0", "k.db", "d", "u", "http://s"))
            << text;
        EXPECT_EQ(std::tuple(c->llm_api_url, c->llm_api_key, c->llm_model, c->embed_api_url, c->embed_api_key,
                             c->embed_model),
                  std::tuple("http://l/v1", "lk", "lm", "http://e/v1", "ek", "em"))
            << text;
        EXPECT_EQ(std::tuple(c->embed_dimensions, c->chunk_size, c->chunk_overlap, c->top_k),
                  std::tuple(8u, 100u, 10u, 3u))
            << text;
        // The rendering lists every member except the two API keys, in member order.
        EXPECT_EQ(render_for_log(*c),
                  R"(Config { app_name: "Kb", version: "2.0", db_file: "k.db", data_dir: "d", upload_dir: "u", )"
                  R"(share_base_url: "http://s", llm_api_url: "http://l/v1", llm_model: "lm", )"
                  R"(embed_api_url: "http://e/v1", embed_model: "em", embed_dimensions: 8, chunk_size: 100, )"
                  R"(chunk_overlap: 10, top_k: 3 })");
    }
}

TEST_F(ConfigLoad, FaultsAreNamedWithLineAndColumn)
{
    EXPECT_NE(load_error("{}").find("missing field `app_name`"), std::string::npos);
    std::string twice(full_object);
    twice.insert(twice.rfind('}'), ", \"top_k\": 4");
    const auto dup = load_error(twice);
    EXPECT_NE(dup.find("duplicate field `top_k`"), std::string::npos) << dup;
    EXPECT_NE(dup.find("line 6"), std::string::npos) << dup;
    for (const char* bad : {"\"500\"", "-1", "500.0", "18446744073709551616", "null"}) {
        std::string text(full_object);
        text.replace(text.find("100"), 3, bad);
        const auto e = load_error(text);
        EXPECT_NE(e.find("expected u64"), std::string::npos) << e;
        EXPECT_NE(e.find("line 5"), std::string::npos) << e;
    }
    std::string fifteen(full_array);
    // Replacing the final ", 3]" with "]" leaves fifteen elements, one short of sixteen.
    fifteen.replace(fifteen.rfind(", 3]"), 4, "]");
    EXPECT_NE(load_error(fifteen).find("invalid length 15, expected struct Config with 16 elements"),
              std::string::npos);
    std::string seventeen(full_array);
    // One element too many must also fail; only some message is required.
    seventeen.replace(seventeen.rfind("]"), 1, ", 4]");
    EXPECT_FALSE(load_error(seventeen).empty());
    EXPECT_NE(load_error("\"text\"").find("expected struct Config"), std::string::npos);
    // Text after the complete object must be refused.
    EXPECT_NE(load_error(std::string(full_object) + " x").find("trailing characters"), std::string::npos);
    // An empty file, a file of white space only, and a file led by a UTF-8 byte order mark each
    // fail with a position in the message.
    for (const std::string& text :
         {std::string(), std::string(" \n\t\r "), "\xEF\xBB\xBF" + std::string(full_object)}) {
        const auto e = load_error(text);
        EXPECT_NE(e.find("line "), std::string::npos) << e;
    }
    // A control character outside the ones JSON allows as white space.
    EXPECT_FALSE(load_error("\f" + std::string(full_object)).empty());
}

TEST_F(ConfigLoad, BytesThatAreNotUtf8AreAnError)
{
    std::string text(full_object);
    // Puts the byte 0xFF into a string value; that byte never occurs in UTF-8.
    text.replace(text.find("Kb"), 2, "K\xff");
    EXPECT_NE(load_error(text).find("UTF-8"), std::string::npos);
}

TEST_F(ConfigLoad, AFolderInPlaceOfTheFileIsAnError)
{
    // A folder named config.json cannot be read as the file, and the error must name it.
    std::filesystem::create_directory(dir_.path() / "config.json");
    auto c = Config::load();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("config.json"), std::string::npos) << c.error();
}

TEST(ConfigRendering, LeavesOutTheKeysAndEscapesText)
{
    auto c = Config::defaults();
    c.llm_api_key = "secret-llm";
    c.embed_api_key = "secret-embed";
    const auto text = render_for_log(c);
    EXPECT_TRUE(text.starts_with("Config { app_name: \"Quorvel - 本地AI知识库\", version: \"1.0.0\", db_file: "
                                 "\"zelvo.db\", data_dir: \"data\", upload_dir: \"uploads\", "))
        << text;
    EXPECT_TRUE(text.ends_with("embed_dimensions: 1536, chunk_size: 500, chunk_overlap: 50, top_k: 5 }")) << text;
    // Neither the key values nor the key member names may appear.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("api_key"), std::string::npos);
    EXPECT_NE(text.find(", llm_api_url: \"https://api.openai.com/v1\", llm_model: \"gpt-3.5-turbo\", "),
              std::string::npos);

    c.app_name = std::string("a\"b\\c\td\ne\rf") + '\0' + "g\x01h\x7f";
    EXPECT_NE(render_for_log(c).find(R"(app_name: "a\"b\\c\td\ne\rf\0g\u{1}h\u{7f}")"), std::string::npos)
        << render_for_log(c);
}

} // namespace
} // namespace zelvo
