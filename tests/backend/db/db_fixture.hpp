// Shared pieces of the data-layer tests: a temporary folder per test, the schema text the file
// must hold, and a fixture with a ready database (tables made by create_tables, the default
// administrator seeded with a fixed hash so no test pays for bcrypt unless it checks hashing).
#pragma once

#include "db/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::db::test {

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-db-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The text sqlite_master must hold for each table, in creation order.
inline const std::vector<std::pair<std::string, std::string>>& expected_schema()
{
    static const std::vector<std::pair<std::string, std::string>> tables = {
        {"users", R"(CREATE TABLE users (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                username TEXT UNIQUE NOT NULL,
                password_hash TEXT NOT NULL,
                role TEXT DEFAULT 'user',
                created_at TEXT DEFAULT CURRENT_TIMESTAMP
            ))"},
        {"knowledge_bases", R"(CREATE TABLE knowledge_bases (
                id TEXT PRIMARY KEY,
                name TEXT NOT NULL,
                description TEXT DEFAULT '',
                owner_id INTEGER NOT NULL,
                access_level TEXT DEFAULT 'private',
                created_at TEXT DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (owner_id) REFERENCES users(id)
            ))"},
        {"documents", R"(CREATE TABLE documents (
                id TEXT PRIMARY KEY,
                kb_id TEXT NOT NULL,
                filename TEXT NOT NULL,
                title TEXT NOT NULL,
                chunk_count INTEGER DEFAULT 0,
                file_size INTEGER DEFAULT 0,
                created_at TEXT DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id)
            ))"},
        {"chunks", R"(CREATE TABLE chunks (
                id TEXT PRIMARY KEY,
                doc_id TEXT NOT NULL,
                kb_id TEXT NOT NULL,
                chunk_index INTEGER NOT NULL,
                content TEXT NOT NULL,
                embedding TEXT,
                created_at TEXT DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (doc_id) REFERENCES documents(id),
                FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id)
            ))"},
        {"conversations", R"(CREATE TABLE conversations (
                id TEXT PRIMARY KEY,
                kb_id TEXT NOT NULL,
                user_id INTEGER NOT NULL,
                title TEXT DEFAULT '新对话',
                created_at TEXT DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id),
                FOREIGN KEY (user_id) REFERENCES users(id)
            ))"},
        {"messages", R"(CREATE TABLE messages (
                id TEXT PRIMARY KEY,
                conv_id TEXT NOT NULL,
                role TEXT NOT NULL,
                content TEXT NOT NULL,
                sources TEXT,
                created_at TEXT DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (conv_id) REFERENCES conversations(id)
            ))"},
        {"kb_permissions", R"(CREATE TABLE kb_permissions (
                id TEXT PRIMARY KEY,
                kb_id TEXT NOT NULL,
                user_id INTEGER NOT NULL,
                permission TEXT DEFAULT 'read',
                created_at TEXT DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id),
                FOREIGN KEY (user_id) REFERENCES users(id)
            ))"},
        {"audit_logs", R"(CREATE TABLE audit_logs (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                user_id INTEGER,
                action TEXT NOT NULL,
                resource_type TEXT,
                resource_id TEXT,
                details TEXT,
                created_at TEXT DEFAULT CURRENT_TIMESTAMP
            ))"},
    };
    return tables;
}

// A bcrypt-shaped stand-in; only the hashing tests compute real hashes.
inline constexpr const char* seeded_admin_hash = "$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// Runs raw SQL on the connection the way another tool would; fails the test on error.
inline void exec_raw(Connection& conn, const std::string& sql)
{
    char* err = nullptr;
    int rc = sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &err);
    std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

// How many statements the connection holds, kept for reuse or running.
inline int held_statements(Connection& conn, bool running_only = false)
{
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.get(), nullptr); s != nullptr; s = sqlite3_next_stmt(conn.get(), s))
        count += !running_only || sqlite3_stmt_busy(s) ? 1 : 0;
    return count;
}

// How many of the connection's statements are in the middle of a run (stepped, not reset): such a
// statement holds a read of the database. Statements kept prepared for reuse are not counted.
inline int running_statements(Connection& conn)
{
    return held_statements(conn, true);
}

// The first column of the first row as text ("NULL" for NULL, "" when there is no row).
inline std::string scalar(Connection& conn, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn.get());
        return {};
    }
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        out = t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(stmt);
    return out;
}

template <class T> T must(Result<T> r)
{
    if (!r) throw std::runtime_error("unexpected database error: " + r.error().describe());
    return std::move(*r);
}
inline void must(Result<void> r)
{
    if (!r) throw std::runtime_error("unexpected database error: " + r.error().describe());
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = Connection::open(dir.file("zelvo.db"));
        ASSERT_TRUE(opened) << opened.error().describe();
        conn.emplace(std::move(*opened));
        // The users table exactly as create_tables makes it, holding an administrator, so
        // create_tables below finds the account and hashes nothing.
        const std::string& users = expected_schema().front().second;
        exec_raw(db(), "CREATE TABLE IF NOT EXISTS " + users.substr(std::string("CREATE TABLE ").size()));
        exec_raw(db(), std::string("INSERT INTO users (username, password_hash, role) VALUES ('admin', '") +
                           seeded_admin_hash + "', 'admin')");
        auto created = create_tables(db());
        ASSERT_TRUE(created) << created.error().describe();
    }

    Connection& db() { return *conn; }

    std::int64_t add_user(const std::string& name, const std::string& role = "user")
    {
        return must(insert_user(db(), name, seeded_admin_hash, role));
    }
    void add_kb(const std::string& id, std::int64_t owner, const std::string& access = "private")
    {
        must(insert_knowledge_base(db(), id, "name of " + id, "", owner, access));
    }
    void add_doc(const std::string& id, const std::string& kb, const std::string& filename = "file.txt")
    {
        must(insert_document(db(), id, kb, filename, filename, 0, 0));
    }
    void add_chunk(const std::string& id, const std::string& doc, const std::string& kb, std::int32_t index,
                   const std::string& content)
    {
        must(insert_chunk(db(), id, doc, kb, index, content));
    }
    // Gives rows distinct, ordered creation times (CURRENT_TIMESTAMP has one-second resolution).
    void set_created_at(const std::string& table, const std::string& where, const std::string& ts)
    {
        exec_raw(db(), "UPDATE " + table + " SET created_at = '" + ts + "' WHERE " + where);
    }

    TempDir dir;
    std::optional<Connection> conn;
};

} // namespace zelvo::db::test
