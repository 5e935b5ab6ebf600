// The administrative read-outs through the real backend: status, snippet, the configuration and
// its update by an administrator, the audit log with its limits, and the two API keys, which no
// answer and no log line may carry.
#include "api/accounts_fixture.hpp"
#include "support/fake_openai.hpp"

namespace zelvo::test {
namespace {

using nlohmann::json;

class AccountsAdmin : public AccountsApi {};

TEST_F(AccountsAdmin, StatusAndSnippetNeedNoSignIn)
{
    auto status = get("/api/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.body, R"({"code":0,"data":{"status":"running","total_users":1,"version":"1.0.0"}})");
    for (int i = 0; i < 2; ++i) {
        auto snippet = get("/api/embed/snippet");
        EXPECT_EQ(snippet.body,
                  R"({"code":0,"data":{"snippet":"<script>console.log('Zelvo Knowledge Base');</script>"}})");
    }
}

TEST_F(AccountsAdmin, ConfigIsReadOpenlyAndChangedOnlyByAnAdministrator)
{
    auto shown = get("/api/config");
    ASSERT_EQ(shown.status, 200u);
    auto data = shown.json().at("data");
    std::vector<std::string> keys;
    for (const auto& item : data.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "chunk_overlap", "chunk_size", "embed_api_url",
                                              "embed_dimensions", "embed_model", "llm_api_url", "llm_model",
                                              "share_base_url", "top_k", "version"}));
    EXPECT_EQ(data.at("llm_model"), "gpt-3.5-turbo");

    const std::string update = R"({"llm_model":"model-b","top_k":7,"chunk_size":-5,"embed_dimensions":64})";
    EXPECT_EQ(post_json("/api/config", update).status, 401u);
    auto user = post_json("/api/users/create", R"({"username":"uma","password":"p"})", login("admin", "lorvex58"));
    ASSERT_EQ(user.status, 200u);
    auto refused = post_json("/api/config", update, login("uma", "p"));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(get("/api/config").json().at("data").at("llm_model"), "gpt-3.5-turbo");

    auto accepted = post_json("/api/config", update, login("admin", "lorvex58"));
    EXPECT_EQ(accepted.body, R"({"code":0,"message":"Config updated successfully"})");
    auto after = get("/api/config").json().at("data");
    EXPECT_EQ(after.at("llm_model"), "model-b");
    EXPECT_EQ(after.at("top_k"), 7);
    EXPECT_EQ(after.at("chunk_size"), 500);
    EXPECT_EQ(after.at("embed_dimensions"), 1536);

    // Any well-formed body is answered alike; nothing reaches config.json.
    for (const char* body : {"[]", "42", "null"}) {
        EXPECT_EQ(post_json("/api/config", body, login("admin", "lorvex58")).status, 200u) << body;
    }
    EXPECT_FALSE(std::filesystem::exists(workdir() / "config.json"));
    restart();
    EXPECT_EQ(get("/api/config").json().at("data").at("llm_model"), "gpt-3.5-turbo");
}

TEST_F(AccountsAdmin, ConfigUpdateReachesTheModelServicesOnTheNextRequest)
{
    FakeOpenAi service;
    json file = json::parse(default_config_json());
    file["llm_api_url"] = service.base_url();
    file["embed_api_url"] = service.base_url();
    file["embed_dimensions"] = 8;
    restart({.config_json = file.dump(), .env = {}});
    const std::string admin = login("admin", "lorvex58");
    auto kb = post_json("/api/kb", R"({"name":"notes"})", admin);
    ASSERT_EQ(kb.status, 200u) << kb.body;
    const std::string chat_path = "/api/kb/" + kb.json().at("data").at("id").get<std::string>() + "/chat";

    // The request of each service that the last chat made.
    auto last_call = [&](std::string_view tail) {
        std::optional<RecordedRequest> found;
        for (auto& r : service.requests())
            if (r.target.ends_with(tail)) found = r;
        return found;
    };
    auto chat = [&] {
        service.clear_requests();
        auto answer = post_json(chat_path, R"({"message":"hello"})", admin);
        EXPECT_EQ(answer.status, 200u) << answer.body;
    };

    chat();
    auto before = last_call("/chat/completions");
    ASSERT_TRUE(before);
    EXPECT_EQ(json::parse(before->body).at("model"), "gpt-3.5-turbo");

    ASSERT_EQ(
        post_json(
            "/api/config",
            R"({"llm_model":"model-b","llm_api_key":"llm-new","embed_model":"embed-b","embed_api_key":"embed-new"})",
            admin)
            .status,
        200u);
    chat();
    auto completion = last_call("/chat/completions");
    ASSERT_TRUE(completion);
    EXPECT_EQ(json::parse(completion->body).at("model"), "model-b");
    EXPECT_EQ(completion->header("Authorization"), "Bearer llm-new");
    // The embeddings client was rebuilt with the new model and key.
    auto embedding = last_call("/embeddings");
    ASSERT_TRUE(embedding);
    EXPECT_EQ(json::parse(embedding->body).at("model"), "embed-b");
    EXPECT_EQ(embedding->header("Authorization"), "Bearer embed-new");
}

TEST_F(AccountsAdmin, AuditLogNewestFirstWithItsLimits)
{
    const std::string admin = login("admin", "lorvex58");
    EXPECT_EQ(get("/api/audit/logs").status, 401u);
    EXPECT_EQ(get("/api/audit/stats").status, 401u);
    auto user = post_json("/api/users/create", R"({"username":"ann","password":"p"})", admin);
    ASSERT_EQ(user.status, 200u);
    const std::string ann = login("ann", "p");
    EXPECT_EQ(get("/api/audit/logs", ann).status, 403u);
    EXPECT_EQ(get("/api/audit/stats", ann).status, 403u);

    EXPECT_EQ(get("/api/audit/logs", admin).body, R"({"code":0,"data":[]})");
    EXPECT_EQ(get("/api/audit/stats", admin).body, R"({"code":0,"data":{"today_logs":0,"total_logs":0}})");

    // 104 entries on past days, one apart each, and one of today.
    std::string insert = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 104) "
                         "INSERT INTO audit_logs (user_id, action, resource_type, resource_id, details, created_at) "
                         "SELECT 1, 'action-' || i, 'kb', 'r' || i, 'd', datetime('2024-01-01', '+' || i || ' hours') "
                         "FROM n";
    db().exec(insert);
    db().exec("INSERT INTO audit_logs (user_id, action, resource_type, resource_id, details) "
              "VALUES (1, 'today', 'user', '1', 'signed in')");

    auto all = get("/api/audit/logs?limit=-1", admin).json().at("data");
    ASSERT_EQ(all.size(), 105u);
    EXPECT_EQ(all[0].at("action"), "today");
    EXPECT_EQ(all[1].at("action"), "action-104");
    EXPECT_EQ(all[104].at("action"), "action-1");
    EXPECT_EQ(all[1].dump(), R"({"action":"action-104","created_at":"2024-01-05 08:00:00","details":"d","id":104,)"
                             R"("resource_id":"r104","resource_type":"kb","user_id":1})");

    auto first_hundred = get("/api/audit/logs", admin).json().at("data");
    ASSERT_EQ(first_hundred.size(), 100u);
    EXPECT_EQ(first_hundred[99].at("action"), "action-6");
    EXPECT_EQ(get("/api/audit/logs?limit=0", admin).body, R"({"code":0,"data":[]})");
    EXPECT_EQ(get("/api/audit/logs?limit=%2B3&other=x", admin).json().at("data").size(), 3u);
    EXPECT_EQ(get("/api/audit/stats", admin).body, R"({"code":0,"data":{"today_logs":1,"total_logs":105}})");

    for (const char* bad : {"abc", "", "2147483648", "-2147483649", "1.5"}) {
        auto answer = get(std::string("/api/audit/logs?limit=") + bad, admin);
        EXPECT_EQ(answer.status, 400u) << bad;
        EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << bad << ": " << answer.body;
    }
    EXPECT_EQ(get("/api/audit/logs?limit=1&limit=2", admin).status, 400u);
    // The query is read before the caller is checked.
    EXPECT_EQ(get("/api/audit/logs?limit=abc").status, 400u);
}

TEST_F(AccountsAdmin, UnreadableRowsAreDatabaseFailures)
{
    const std::string admin = login("admin", "lorvex58");
    // Rows another tool wrote that break the reading rules fail the whole read, answered bare 500.
    db().exec("INSERT INTO users (username, password_hash, role) VALUES ('ghost', 'x', NULL)");
    db().exec("INSERT INTO audit_logs (user_id, action) VALUES (NULL, 'anonymous')");
    for (const char* path : {"/api/status", "/api/users/list", "/api/audit/logs"}) {
        auto answer = get(path, admin);
        EXPECT_EQ(answer.status, 500u) << path;
        EXPECT_EQ(answer.body, "") << path;
    }
    EXPECT_EQ(get("/api/audit/stats", admin).body, R"({"code":0,"data":{"today_logs":1,"total_logs":1}})");
    EXPECT_EQ(get("/api/me", admin).status, 200u);
}

TEST_F(AccountsAdmin, AFailedStatementLogsItsStepAndCauseOnce)
{
    const std::string admin = login("admin", "lorvex58");
    // Another tool on the same file makes statements fail: writes refused by triggers, a table gone.
    db().exec("CREATE TRIGGER users_frozen BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'users are frozen'); END");
    db().exec("CREATE TRIGGER kbs_frozen BEFORE INSERT ON knowledge_bases "
              "BEGIN SELECT RAISE(ABORT, 'knowledge bases are frozen'); END");
    db().exec("DROP TABLE audit_logs");

    const std::string password = "pw-that-stays-out-of-the-log";
    struct Case {
        std::string method, path, body, line;
    };
    const Case cases[] = {
        {"POST", "/api/users/create", R"({"username":"bob","password":")" + password + R"("})",
         // 1811: SQLITE_CONSTRAINT_TRIGGER, the code of RAISE(ABORT, ...)
         " ERROR zelvo_backend::routes::users: Failed to create the user: users are frozen (code 1811)\n"},
        {"POST", "/api/kb", R"({"name":"kb"})",
         " ERROR zelvo_backend::routes::kb: Failed to create the knowledge base: knowledge bases are frozen (code "
         "1811)\n"},
        {"GET", "/api/audit/logs", "",
         " ERROR zelvo_backend::routes::audit: Failed to list the audit log: no such table: audit_logs (code 1)\n"},
        {"GET", "/api/audit/stats", "",
         " ERROR zelvo_backend::routes::audit: Failed to count the audit log: no such table: audit_logs (code 1)\n"},
    };
    for (const auto& c : cases) {
        auto answer = send_json(c.method, c.path, c.body, admin);
        EXPECT_EQ(answer.status, 500u) << c.path;
        EXPECT_EQ(answer.body, "") << c.path;
    }
    const std::string out = server_output();
    for (const auto& c : cases) {
        const auto at = out.find(c.line);
        EXPECT_NE(at, std::string::npos) << c.line << "in:\n" << out;
        if (at != std::string::npos) {
            EXPECT_EQ(out.find(c.line, at + 1), std::string::npos) << "twice: " << c.line;
        }
    }
    std::size_t errors = 0;
    for (auto at = out.find(" ERROR "); at != std::string::npos; at = out.find(" ERROR ", at + 1))
        ++errors;
    EXPECT_EQ(errors, std::size(cases)) << out;
    EXPECT_EQ(out.find(password), std::string::npos) << out;
    // What nothing broke goes on working.
    EXPECT_EQ(get("/api/me", admin).status, 200u);
}

TEST_F(AccountsAdmin, TheApiKeysAppearInNoAnswerAndNoLogLine)
{
    const std::vector<std::string> secrets = {"file-llm-7f3a9c",  "file-embed-2b8d1e", "env-llm-5c0f44",
                                              "env-embed-91ad3b", "posted-llm-e61c02", "posted-embed-0d9f7a"};
    json file = json::parse(default_config_json());
    file["llm_api_key"] = secrets[0];
    file["embed_api_key"] = secrets[1];
    restart({.config_json = file.dump(),
             .env = {{"DASHSCOPE_API_KEY", secrets[2]}, {"SILICONFLOW_API_KEY", secrets[3]}, {"ZELVO_LOG", "trace"}}});

    std::string answers;
    auto keep = [&](const Answer& a) {
        answers += a.body;
        for (const auto& [name, value] : a.headers)
            answers += name + ": " + value + "\n";
        return a;
    };
    const std::string admin =
        keep(post_json("/api/login", R"({"username":"admin","password":"lorvex58"})")).json().at("data").at("token");
    keep(get("/api/config"));
    keep(get("/api/status"));
    keep(get("/api/me", admin));
    keep(post_json("/api/config", R"({"llm_api_key":")" + secrets[4] + R"(","embed_api_key":")" + secrets[5] + R"("})",
                   admin));
    keep(get("/api/config"));
    keep(get("/api/users/list", admin));
    keep(post_json("/api/login", R"({"username":"admin","password":")" + secrets[0] + R"("})"));

    const std::string logs = server_output();
    EXPECT_NE(logs.find("Config loaded: "), std::string::npos) << logs;
    for (const auto& secret : secrets) {
        EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
}

} // namespace
} // namespace zelvo::test
