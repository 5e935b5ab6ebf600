// The accounts and administration handlers called directly on an in-memory database: the bearer
// token check byte by byte, sign-out, and the running configuration that POST /api/config
// replaces (visible to every later reader, the embeddings and chat clients each rebuilt only when
// their own settings change, the keys never shown).
#include "chat_client/chat_client.hpp"
#include "db/db.hpp"
#include "embedder/embedder.hpp"
#include "http/message.hpp"
#include "routes/auth.hpp"
#include "routes/handlers.hpp"
#include "state/app_state.hpp"
#include "support/requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace zelvo {
namespace {

using nlohmann::json;
using test::run;

Config test_config()
{
    Config c;
    c.app_name = "Zelvo test";
    c.version = "9.9.9";
    c.db_file = "secret-path.db";
    c.data_dir = "secret-data";
    c.upload_dir = "secret-uploads";
    c.share_base_url = "http://share.example";
    c.llm_api_url = "http://llm.example/v1";
    c.llm_api_key = "llm-key-that-must-stay-hidden";
    c.llm_model = "model-a";
    c.embed_api_url = "http://embed.example/v1";
    c.embed_api_key = "embed-key-that-must-stay-hidden";
    c.embed_model = "embed-a";
    c.embed_dimensions = 1536;
    c.chunk_size = 500;
    c.chunk_overlap = 50;
    c.top_k = 5;
    return c;
}

class AccountsRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto conn = db::Connection::open(":memory:");
        ASSERT_TRUE(conn) << conn.error().describe();
        // The default administrator (id 1) comes from the schema step; one ordinary user beside it.
        ASSERT_TRUE(db::create_tables(*conn));
        auto id = db::insert_user(*conn, "alice", "not-a-hash", "user");
        ASSERT_TRUE(id);
        alice_id = *id;
        raw_db = conn->get();
        auto guarded = std::make_shared<AsyncMutex<db::Connection>>(std::move(*conn));
        auto built = Embedder::create(io.get_executor(), "http://embed.example/v1", "embed-key-that-must-stay-hidden",
                                      "embed-a");
        ASSERT_TRUE(built) << built.error();
        embedder = *built;
        auto built_chat =
            ChatClient::create(io.get_executor(), "http://llm.example/v1", "llm-key-that-must-stay-hidden", "model-a");
        ASSERT_TRUE(built_chat) << built_chat.error();
        chat = *built_chat;
        state = std::make_shared<AppState>(guarded, test_config(), embedder, chat, nullptr);
        state->login_tokens.add(admin_token, 1);
        state->login_tokens.add(alice_token, alice_id);
    }

    void exec(const char* sql)
    {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(raw_db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    }

    test::TestRequest& request(std::string method, std::vector<std::pair<std::string, std::string>> headers = {},
                               std::string body = {})
    {
        requests.push_back(
            std::make_unique<test::TestRequest>(std::move(method), "/api/test", std::move(headers), std::move(body)));
        return *requests.back();
    }

    http::Response call(routes::Reply (*handler)(routes::State, http::Request&), test::TestRequest& r)
    {
        // On the fixture's own context, which outlives every embeddings client a handler builds.
        auto answer = boost::asio::co_spawn(io, handler(state, r.request), boost::asio::use_future);
        io.restart();
        io.run();
        return answer.get();
    }

    http::Response update_config(const std::string& token, std::string body)
    {
        return call(routes::update_config,
                    request("POST", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                            std::move(body)));
    }

    boost::asio::io_context io;
    sqlite3* raw_db = nullptr;
    std::int64_t alice_id = 0;
    std::shared_ptr<Embedder> embedder;
    std::shared_ptr<const ChatClient> chat;
    std::shared_ptr<AppState> state;
    const std::string admin_token = "0f0e0d0c-0b0a-4999-8888-777766665555";
    const std::string alice_token = "11111111-2222-4333-8444-555555555555";
    std::vector<std::unique_ptr<test::TestRequest>> requests;
};

struct HeaderCase {
    const char* label;
    std::vector<http::Field> headers;
    bool accepted;
};

TEST_F(AccountsRoutes, BearerHeaderIsCheckedByteForByte)
{
    // Tokens the registry may hold though login never issues them, to reach each rule alone.
    state->login_tokens.add("tab\tinside", alice_id);
    state->login_tokens.add("del\x7f", alice_id);
    state->login_tokens.add(" " + alice_token, alice_id);
    const std::string t = alice_token;
    const std::vector<HeaderCase> cases = {
        {"exact", {{"Authorization", "Bearer " + t}}, true},
        {"header name in lower case", {{"authorization", "Bearer " + t}}, true},
        {"a tab is text", {{"Authorization", "Bearer tab\tinside"}}, true},
        {"no header", {}, false},
        {"lower-case scheme", {{"Authorization", "bearer " + t}}, false},
        {"a second blank stays part of the token", {{"Authorization", "Bearer  " + t}}, true},
        {"trailing blank is part of the token", {{"Authorization", "Bearer " + t + " "}}, false},
        {"tab instead of the blank", {{"Authorization", "Bearer\t" + t}}, false},
        {"nothing after the prefix", {{"Authorization", "Bearer "}}, false},
        {"shorter than the prefix", {{"Authorization", "Bear"}}, false},
        {"token alone", {{"Authorization", t}}, false},
        {"DEL byte", {{"Authorization", "Bearer del\x7f"}}, false},
        {"byte above 0x7E", {{"Authorization", "Bearer " + t + "\xc3\xa9"}}, false},
        {"unknown token", {{"Authorization", "Bearer 00000000-0000-4000-8000-000000000000"}}, false},
        {"only the first header counts", {{"Authorization", "Basic abc"}, {"Authorization", "Bearer " + t}}, false},
        {"a later bad header is not read", {{"Authorization", "Bearer " + t}, {"Authorization", "junk"}}, true},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& f : c.headers)
            headers.add(f.name, f.value);
        auto user = run(routes::AuthUser::extract(*state, headers));
        if (c.accepted) {
            ASSERT_TRUE(user) << c.label;
            EXPECT_EQ(user->username, "alice") << c.label;
        } else {
            ASSERT_FALSE(user) << c.label;
            EXPECT_EQ(user.error().status, 401u) << c.label;
            EXPECT_TRUE(user.error().body.empty()) << c.label;
        }
    }
}

TEST_F(AccountsRoutes, TheUserRowIsReadOnEveryRequest)
{
    http::Headers headers;
    headers.add("Authorization", "Bearer " + alice_token);
    EXPECT_EQ(run(routes::require_admin(*state, headers)).error().status, 403u);

    exec("UPDATE users SET role = 'admin' WHERE username = 'alice'");
    auto promoted = run(routes::require_admin(*state, headers));
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->role, "admin");

    exec("UPDATE users SET role = 'Admin' WHERE username = 'alice'");
    EXPECT_EQ(run(routes::require_admin(*state, headers)).error().status, 403u);

    exec("DELETE FROM users WHERE username = 'alice'");
    EXPECT_EQ(run(routes::AuthUser::extract(*state, headers)).error().status, 401u);
}

TEST_F(AccountsRoutes, DatabaseFailureWhileReadingTheCallerIs500)
{
    exec("ALTER TABLE users RENAME COLUMN role TO gone");
    http::Headers headers;
    headers.add("Authorization", "Bearer " + alice_token);
    auto user = run(routes::AuthUser::extract(*state, headers));
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().status, 500u);
    EXPECT_TRUE(user.error().body.empty());
}

TEST_F(AccountsRoutes, LogoutForgetsOnlyTheTokenItIsSent)
{
    state->login_tokens.add("second-token-of-alice", alice_id);
    const std::vector<std::vector<std::pair<std::string, std::string>>> harmless = {
        {},
        {{"Authorization", "bearer " + alice_token}},
        {{"Authorization", "Bearer " + alice_token + " "}},
        {{"Authorization", "Bearer no-such-token"}},
        {{"Authorization", "Bearer "}},
    };
    for (const auto& headers : harmless) {
        auto answer = call(routes::logout, request("POST", headers));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(json::parse(answer.body), json({{"code", 0}, {"message", "Logged out"}}));
        EXPECT_TRUE(state->login_tokens.look_up(alice_token));
    }
    call(routes::logout, request("POST", {{"Authorization", "Bearer " + alice_token}}));
    EXPECT_FALSE(state->login_tokens.look_up(alice_token));
    EXPECT_EQ(state->login_tokens.look_up("second-token-of-alice"), alice_id);
}

TEST_F(AccountsRoutes, ConfigAnswerHoldsTheElevenPublicKeysOnly)
{
    auto answer = call(routes::get_config, request("GET"));
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.find("must-stay-hidden"), std::string::npos);
    EXPECT_EQ(answer.body.find("secret-"), std::string::npos);
    auto data = json::parse(answer.body).at("data");
    EXPECT_EQ(data, json({{"app_name", "Zelvo test"},
                          {"version", "9.9.9"},
                          {"share_base_url", "http://share.example"},
                          {"llm_api_url", "http://llm.example/v1"},
                          {"llm_model", "model-a"},
                          {"embed_api_url", "http://embed.example/v1"},
                          {"embed_model", "embed-a"},
                          {"embed_dimensions", 1536},
                          {"chunk_size", 500},
                          {"chunk_overlap", 50},
                          {"top_k", 5}}));
}

TEST_F(AccountsRoutes, ConfigUpdateNeedsAnAdministrator)
{
    auto before = state->config();
    EXPECT_EQ(update_config("no-such-token", R"({"llm_model":"x"})").status, 401u);
    auto refused = update_config(alice_token, R"({"llm_model":"x"})");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_EQ(state->config(), before);
    // The body is read before the caller: a bad body is the HTTP layer's rejection even unsigned.
    EXPECT_EQ(update_config("no-such-token", "{").status, 400u);
}

struct UpdateCase {
    const char* label;
    const char* body;
    Config (*expected)(Config);
};

TEST_F(AccountsRoutes, ConfigUpdateTakesOnlyListedKeysOfTheRightType)
{
    const std::vector<UpdateCase> cases = {
        {"array", "[]", [](Config c) { return c; }},
        {"number", "42", [](Config c) { return c; }},
        {"wrong types and fixed keys",
         R"({"chunk_size":-5,"top_k":"7","embed_dimensions":64,"app_name":"x","version":"0","db_file":"x",
             "data_dir":"x","upload_dir":"x","share_base_url":"x","llm_model":null})",
         [](Config c) { return c; }},
        {"fraction, exponent and 2^64 are not counts",
         R"({"chunk_size":500.0,"chunk_overlap":1e2,"top_k":18446744073709551616})", [](Config c) { return c; }},
        {"texts, also empty", R"({"llm_api_url":"","llm_api_key":"k2","llm_model":"model-b","extra":{"deep":[1,2]}})",
         [](Config c) {
             c.llm_api_url = "";
             c.llm_api_key = "k2";
             c.llm_model = "model-b";
             return c;
         }},
        {"counts up to 2^64-1", R"({"chunk_size":0,"chunk_overlap":18446744073709551615,"top_k":12})",
         [](Config c) {
             c.chunk_size = 0;
             c.chunk_overlap = 18446744073709551615u;
             c.top_k = 12;
             return c;
         }},
    };
    for (const auto& c : cases) {
        Config expected = c.expected(*state->config());
        auto answer = update_config(admin_token, c.body);
        ASSERT_EQ(answer.status, 200u) << c.label;
        EXPECT_EQ(json::parse(answer.body), json({{"code", 0}, {"message", "Config updated successfully"}})) << c.label;
        auto now = state->config();
        EXPECT_EQ(
            json(std::tuple{now->app_name, now->version, now->db_file, now->data_dir, now->upload_dir,
                            now->share_base_url, now->llm_api_url, now->llm_api_key, now->llm_model, now->embed_api_url,
                            now->embed_api_key, now->embed_model, now->embed_dimensions, now->chunk_size,
                            now->chunk_overlap, now->top_k}),
            json(std::tuple{expected.app_name, expected.version, expected.db_file, expected.data_dir,
                            expected.upload_dir, expected.share_base_url, expected.llm_api_url, expected.llm_api_key,
                            expected.llm_model, expected.embed_api_url, expected.embed_api_key, expected.embed_model,
                            expected.embed_dimensions, expected.chunk_size, expected.chunk_overlap, expected.top_k}))
            << c.label;
        // None of these touch the embedding settings: the client stays the one built at start.
        EXPECT_EQ(state->embedder(), embedder) << c.label;
    }
}

TEST_F(AccountsRoutes, ConfigUpdateAppliesToLaterReadersAndRebuildsTheEmbedder)
{
    auto held = state->config();
    ASSERT_EQ(update_config(admin_token, R"({"llm_model":"model-b","top_k":9})").status, 200u);
    // A reader that kept the old copy still sees it whole; the next reader sees the new one.
    EXPECT_EQ(held->llm_model, "model-a");
    EXPECT_EQ(state->config()->llm_model, "model-b");
    EXPECT_EQ(state->config()->top_k, 9u);
    auto shown = json::parse(call(routes::get_config, request("GET")).body).at("data");
    EXPECT_EQ(shown.at("llm_model"), "model-b");
    EXPECT_EQ(state->embedder(), embedder);

    // Same values as before: nothing to rebuild.
    ASSERT_EQ(update_config(admin_token, R"({"embed_model":"embed-a"})").status, 200u);
    EXPECT_EQ(state->embedder(), embedder);

    ASSERT_EQ(update_config(admin_token, R"({"embed_api_key":"new-embed-key"})").status, 200u);
    auto rebuilt = state->embedder();
    ASSERT_NE(rebuilt, embedder);
    EXPECT_EQ(rebuilt->api_key(), "new-embed-key");
    EXPECT_EQ(rebuilt->api_url(), "http://embed.example/v1");
    EXPECT_EQ(rebuilt->model(), "embed-a");

    ASSERT_EQ(
        update_config(admin_token, R"({"embed_api_url":"http://other.example/v1","embed_model":"embed-b"})").status,
        200u);
    EXPECT_EQ(state->embedder()->api_url(), "http://other.example/v1");
    EXPECT_EQ(state->embedder()->model(), "embed-b");
    EXPECT_EQ(state->embedder()->api_key(), "new-embed-key");

    auto shown_after = call(routes::get_config, request("GET")).body;
    EXPECT_EQ(shown_after.find("new-embed-key"), std::string::npos);
}

struct RebuildCase {
    const char* label;
    const char* body;
    bool embedder_rebuilt;
    bool chat_rebuilt;
};

TEST_F(AccountsRoutes, ConfigUpdateRebuildsEachClientOnlyForItsOwnSettings)
{
    const std::vector<RebuildCase> cases = {
        {"numbers only", R"({"top_k":3,"chunk_size":100})", false, false},
        {"chat settings unchanged", R"({"llm_api_url":"http://llm.example/v1","llm_model":"model-a"})", false, false},
        {"chat model", R"({"llm_model":"model-b"})", false, true},
        {"chat key", R"({"llm_api_key":"llm-key-2"})", false, true},
        {"chat address", R"({"llm_api_url":"http://llm2.example/v1"})", false, true},
        {"embedding model", R"({"embed_model":"embed-b"})", true, false},
        {"both", R"({"llm_model":"model-c","embed_api_key":"embed-key-2"})", true, true},
    };
    for (const auto& c : cases) {
        auto embedder_before = state->embedder();
        auto chat_before = state->chat_client();
        ASSERT_EQ(update_config(admin_token, c.body).status, 200u) << c.label;
        EXPECT_EQ(state->embedder() != embedder_before, c.embedder_rebuilt) << c.label;
        EXPECT_EQ(state->chat_client() != chat_before, c.chat_rebuilt) << c.label;
        // The chat client in use always speaks with the settings now in force.
        const auto now = state->config();
        EXPECT_EQ(state->chat_client()->api_url(), now->llm_api_url) << c.label;
        EXPECT_EQ(state->chat_client()->api_key(), now->llm_api_key) << c.label;
        EXPECT_EQ(state->chat_client()->model(), now->llm_model) << c.label;
    }
}

} // namespace
} // namespace zelvo
