// The fixture of the accounts API tests: a real zelvo-backend in a fresh working directory on
// port 8145, restartable on the same database file (optionally with a config.json and extra
// environment), requests with header bytes exactly as given, and the database file itself.
#pragma once

#include "api/kb_test_support.hpp"
#include "support/backend_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::test {

struct Answer {
    unsigned status = 0;
    HeaderList headers;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ServerSetup {
    std::optional<std::string> config_json; // written as config.json when given
    std::map<std::string, std::string> env; // added to the runner's cleaned environment
};

class AccountsApi : public ::testing::Test {
protected:
    void SetUp() override { restart(); }

    // Stops the backend (if running) and starts it again in the same working directory.
    void restart(ServerSetup setup = {});
    // Everything the running backend wrote to standard output and standard error.
    std::string server_output() const;
    const std::filesystem::path& workdir() const { return dir_.path(); }
    DbFile& db() { return *db_; }

    Answer send(const std::string& method, const std::string& target, const HeaderList& headers,
                const std::string& body);
    // Content-Type application/json when the body is not empty, and "Authorization: Bearer
    // <token>" when the token is not empty.
    Answer send_json(const std::string& method, const std::string& target, const std::string& body,
                     const std::string& token);
    Answer get(const std::string& target, const std::string& token = "") { return send_json("GET", target, "", token); }
    Answer post_json(const std::string& target, const std::string& body, const std::string& token = "")
    {
        return send_json("POST", target, body, token);
    }
    // Signs in and returns the token; a failed sign-in fails the test.
    std::string login(const std::string& username, const std::string& password);

    static std::string upper(std::string text);

private:
    TempDir dir_;
    std::optional<DbFile> db_;
    std::unique_ptr<Backend> backend_;
};

// Every key of the configuration at its default, as a config.json text.
inline std::string default_config_json()
{
    return nlohmann::json{
        {"app_name", "Quorvel - 本地AI知识库"},
        {"version", "1.0.0"},
        {"db_file", "zelvo.db"},
        {"data_dir", "data"},
        {"upload_dir", "uploads"},
        {"share_base_url", "http://localhost:8145"},
        {"llm_api_url", "http://127.0.0.1:9/v1"},
        {"llm_api_key", ""},
        {"llm_model", "gpt-3.5-turbo"},
        {"embed_api_url", "http://127.0.0.1:9/v1"},
        {"embed_api_key", ""},
        {"embed_model", "text-embedding-3-small"},
        {"embed_dimensions", 1536},
        {"chunk_size", 500},
        {"chunk_overlap", 50},
        {"top_k", 5},
    }
        .dump();
}

inline void AccountsApi::restart(ServerSetup setup)
{
    db_.reset();
    backend_.reset();
    BackendOptions options;
    options.config_json = setup.config_json;
    for (auto& [name, value] : setup.env)
        options.env.emplace_back(name, value);
    backend_ = std::make_unique<Backend>(dir_, options);
    db_.emplace(dir_.path() / "zelvo.db");
}

inline std::string AccountsApi::server_output() const
{
    return backend_->stdout_text() + backend_->stderr_text();
}

inline Answer AccountsApi::send(const std::string& method, const std::string& target, const HeaderList& headers,
                                const std::string& body)
{
    try {
        auto r = http_request(method, target, headers, body);
        return {static_cast<unsigned>(r.status), std::move(r.headers), std::move(r.body)};
    } catch (const std::exception& e) {
        ADD_FAILURE() << method << " " << target << ": " << e.what();
        return {};
    }
}

inline Answer AccountsApi::send_json(const std::string& method, const std::string& target, const std::string& body,
                                     const std::string& token)
{
    HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return send(method, target, headers, body);
}

inline std::string AccountsApi::login(const std::string& username, const std::string& password)
{
    auto answer = post_json("/api/login", nlohmann::json{{"username", username}, {"password", password}}.dump());
    EXPECT_EQ(answer.status, 200u) << "login of " << username << ": " << answer.body;
    if (answer.status != 200) return "";
    return answer.json().at("data").at("token");
}

inline std::string AccountsApi::upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace zelvo::test
