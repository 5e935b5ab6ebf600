// Helpers of the knowledge-base and upload API tests: multipart bodies, direct looks into the
// backend's database file, and a watch that counts how often the vector files are written.
#pragma once

#include "support/backend_process.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::test {

struct FormPart {
    std::string name;
    std::optional<std::string> filename; // no filename parameter when absent
    std::string content;
};

inline constexpr const char* form_boundary = "zelvo-test-boundary-7MA4YWxkTrZu0gW";

inline std::string multipart_content_type()
{
    return std::string("multipart/form-data; boundary=") + form_boundary;
}

// The parts framed as multipart/form-data; with `closed` false the closing boundary is left off.
inline std::string multipart_body(const std::vector<FormPart>& parts, bool closed = true)
{
    std::string body;
    for (const auto& part : parts) {
        body += std::string("--") + form_boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += part.content;
        body += "\r\n";
    }
    if (closed) body += std::string("--") + form_boundary + "--\r\n";
    return body;
}

// Queries on the backend's database file from outside, as another tool would make them.
class DbFile {
public:
    explicit DbFile(const std::filesystem::path& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys = ON");
    }
    ~DbFile() { sqlite3_close(db_); }
    DbFile(const DbFile&) = delete;
    DbFile& operator=(const DbFile&) = delete;

    void exec(const std::string& sql)
    {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        std::string message = err ? err : "";
        sqlite3_free(err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << message;
    }

    // Every row, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql)
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string scalar(const std::string& sql)
    {
        auto all = rows(sql);
        return all.empty() || all[0].empty() ? "" : all[0][0];
    }

    std::set<std::string> column(const std::string& sql)
    {
        std::set<std::string> out;
        for (auto& row : rows(sql))
            out.insert(row.at(0));
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Counts completed writes of one file in a folder (a rename onto it or a close after writing),
// so a test can tell how many times the vector store saved.
class WriteWatch {
public:
    WriteWatch(const std::filesystem::path& folder, std::string file_name) : file_name_(std::move(file_name))
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0) << folder;
    }
    ~WriteWatch() { close(fd_); }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // The writes seen since the last call.
    int take()
    {
        int count = 0;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len > 0 && file_name_ == event->name) ++count;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int fd_ = -1;
    std::string file_name_;
};

// A backend of its own for each test, with the fake embeddings service behind it and three
// accounts signed in: the administrator and two ordinary users, alice and bob.
class KbApiTest : public ::testing::Test {
public:
    struct Account {
        std::int64_t id = 0;
        std::string token;
    };

protected:
    // embed_url: where the backend sends embedding requests; empty for the fake's own address.
    void start(const std::string& embed_url = "")
    {
        fake = std::make_unique<FakeOpenAi>();
        BackendOptions options;
        options.config_json = config_json(embed_url.empty() ? fake->base_url() : embed_url);
        backend = std::make_unique<Backend>(options);
        db = std::make_unique<DbFile>(dir() / "zelvo.db");
        // Accounts written straight into the file with a cheap bcrypt cost, so that signing in
        // does not cost a third of a second each time.
        const std::string hash = cheap_hash("pw");
        db->exec("UPDATE users SET password_hash = '" + hash + "' WHERE username = 'admin'");
        db->exec("INSERT INTO users (username, password_hash, role) VALUES ('alice', '" + hash + "', 'user')");
        db->exec("INSERT INTO users (username, password_hash, role) VALUES ('bob', '" + hash + "', 'user')");
        admin = sign_in("admin");
        alice = sign_in("alice");
        bob = sign_in("bob");
    }

    void SetUp() override { start(); }

    static std::string config_json(const std::string& embed_url)
    {
        return nlohmann::json{{"app_name", "Zelvo test"},
                              {"version", "1.0.0"},
                              {"db_file", "zelvo.db"},
                              {"data_dir", "data"},
                              {"upload_dir", "uploads"},
                              {"share_base_url", "http://127.0.0.1:8145"},
                              {"llm_api_url", embed_url},
                              {"llm_api_key", "llm-secret"},
                              {"llm_model", "chat-model"},
                              {"embed_api_url", embed_url},
                              {"embed_api_key", "embed-secret"},
                              {"embed_model", "embed-model"},
                              {"embed_dimensions", 8},
                              {"chunk_size", 500},
                              {"chunk_overlap", 50},
                              {"top_k", 5}}
            .dump();
    }

    // bcrypt of "pw" at cost 4 (a valid hash; verifying it takes about a millisecond).
    static std::string cheap_hash(const std::string&)
    {
        return "$2b$04$rZvO9KLNWMBdnd3x.cQm1uqhDXq/n7Z0NEIvLCHXCq9a4FBlBPNx.";
    }

    Account sign_in(const std::string& name)
    {
        auto r = json_request("POST", "/api/login", nlohmann::json{{"username", name}, {"password", "pw"}}.dump());
        if (r.status != 200) throw std::runtime_error("login of " + name + " answered " + std::to_string(r.status));
        auto body = nlohmann::json::parse(r.body);
        return Account{body["data"]["user"]["id"].get<std::int64_t>(), body["data"]["token"].get<std::string>()};
    }

    const std::filesystem::path& dir() const { return backend->dir().path(); }

    // A request with the caller's token; a body is sent as JSON.
    static HttpResponse call(std::string_view method, const std::string& target, const Account& caller,
                             const std::string& json_body = "")
    {
        HeaderList headers{{"Authorization", "Bearer " + caller.token}};
        if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
        return http_request(method, target, headers, json_body);
    }

    // Each chunk row is its own committed statement, so a file of thousands of chunks may take a
    // while on a busy disk: the answer is awaited for up to two minutes.
    static HttpResponse upload(const std::string& target, const Account& caller, const std::vector<FormPart>& parts,
                               bool closed = true)
    {
        HttpConnection connection(backend_port, std::chrono::minutes(2));
        return connection.request(
            "POST", target, {{"Authorization", "Bearer " + caller.token}, {"Content-Type", multipart_content_type()}},
            multipart_body(parts, closed));
    }

    static nlohmann::json data_of(const HttpResponse& r)
    {
        auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body["code"], 0) << r.body;
        return body["data"];
    }

    std::string create_kb(const Account& owner, const std::string& name, const std::string& access_level)
    {
        auto r = call(
            "POST", "/api/kb", owner,
            nlohmann::json{{"name", name}, {"description", "about " + name}, {"access_level", access_level}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return data_of(r)["id"].get<std::string>();
    }

    // The ids of the knowledge bases the caller's list shows, in its order.
    std::vector<std::string> listed_kbs(const Account& caller)
    {
        auto r = call("GET", "/api/kb", caller);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> ids;
        for (const auto& item : data_of(r))
            ids.push_back(item["id"].get<std::string>());
        return ids;
    }

    // One text file uploaded; its document id.
    std::string upload_text(const Account& caller, const std::string& kb_id, const std::string& name,
                            const std::string& text)
    {
        auto r = upload("/api/kb/" + kb_id + "/upload", caller, {{"file", name, text}});
        EXPECT_EQ(r.status, 200) << r.body;
        return data_of(r)["id"].get<std::string>();
    }

    // The chunk ids that the vector store's mapping file holds.
    std::set<std::string> mapped_chunks()
    {
        const auto path = dir() / "data" / "vector_index.usearch.mapping.json";
        if (!std::filesystem::exists(path)) return {};
        auto mapping = nlohmann::json::parse(backend->dir().read("data/vector_index.usearch.mapping.json"));
        std::set<std::string> ids;
        for (const auto& item : mapping["chunk_id_to_key"].items())
            ids.insert(item.key());
        return ids;
    }

    std::set<std::string> chunk_rows(const std::string& where)
    {
        return db->column("SELECT id FROM chunks WHERE " + where);
    }

    std::unique_ptr<FakeOpenAi> fake;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<DbFile> db;
    Account admin, alice, bob;
};

} // namespace zelvo::test
