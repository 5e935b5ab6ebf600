// create_tables on new, existing and older files: the schema text as the file keeps it, the
// access_level migration, and the default administrator with its initial password.
#include "db/db.hpp"
#include "db_fixture.hpp"
#include "security/password.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

namespace zelvo::db::test {
namespace {

// Sets or clears ADMIN_INITIAL_PASSWORD for one test and restores the previous state.
class ScopedAdminPassword {
public:
    // Saves the current value before changing it; nullptr unsets the variable.
    explicit ScopedAdminPassword(const char* value)
    {
        // Copied into a string, because a later setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Puts back the saved value, or unsets the variable if it was unset before.
    ~ScopedAdminPassword()
    {
        if (saved_)
            setenv(name, saved_->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    static constexpr const char* name = "ADMIN_INITIAL_PASSWORD";
    // Empty when the variable was unset at construction.
    std::optional<std::string> saved_;
};

// Everything a restart could change: the schema table and the users rows.
std::string snapshot(Connection& conn)
{
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    // coalesce is needed because SQLite's own indexes have NULL sql, and concatenating NULL gives
    // NULL for the whole row.
    const char* sql = "SELECT type || '|' || name || '|' || coalesce(sql, '') FROM sqlite_master "
                      "UNION ALL SELECT id || '|' || username || '|' || password_hash || '|' || role || '|' || "
                      "created_at FROM users";
    // EXPECT, because gtest's ASSERT macros only work in functions returning void.
    EXPECT_EQ(sqlite3_prepare_v2(conn.get(), sql, -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
}

Connection open_at(const std::string& path)
{
    auto conn = Connection::open(path);
    // Throws instead of returning an error, so callers get a Connection directly; gtest reports
    // the exception as a test failure.
    if (!conn) throw std::runtime_error(conn.error().describe());
    return std::move(*conn);
}

// A verification error counts as not verified.
bool hash_verifies(const std::string& password, const std::string& hash)
{
    auto r = security::verify_password(password, hash);
    return r && *r;
}

TEST(Schema, NewFileHoldsTheExactTablesAndOneAdministrator)
{
    // Unset, so the built-in initial password applies.
    ScopedAdminPassword unset(nullptr);
    TempDir dir;
    Connection conn = open_at(dir.file("zelvo.db"));
    auto r = create_tables(conn);
    ASSERT_TRUE(r) << r.error().describe();

    // Compares the CREATE text exactly as sqlite_master stores it, whitespace included.
    for (const auto& [table, sql] : expected_schema())
        EXPECT_EQ(scalar(conn, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'"), sql)
            << table;
    // rowid order in sqlite_master is creation order. SQLite creates sqlite_sequence with the
    // first AUTOINCREMENT table, so it follows users.
    EXPECT_EQ(
        scalar(conn, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                     "'table' ORDER BY rowid)"),
        "users,sqlite_sequence,knowledge_bases,documents,chunks,conversations,messages,kb_permissions,audit_logs");
    // No index besides SQLite's own for primary keys and UNIQUE (those have no SQL text) and the
    // two on the chunks' parent keys.
    EXPECT_EQ(scalar(conn, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                           "'index' AND sql IS NOT NULL ORDER BY name)"),
              "idx_chunks_doc_id,idx_chunks_kb_id");

    auto users = get_all_users(conn);
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    const User& admin = users->front();
    EXPECT_EQ(admin.id, 1);
    EXPECT_EQ(admin.username, "admin");
    EXPECT_EQ(admin.role, "admin");
    EXPECT_EQ(admin.created_at.size(), 19u);
    // The stored hash must carry this algorithm-and-cost prefix.
    EXPECT_EQ(admin.password_hash.substr(0, 7), "$2b$12$");
    EXPECT_TRUE(hash_verifies("lorvex58", admin.password_hash));
}

TEST(Schema, RestartChangesNothing)
{
    ScopedAdminPassword unset(nullptr);
    TempDir dir;
    const std::string path = dir.file("zelvo.db");
    std::string before;
    {
        Connection conn = open_at(path);
        ASSERT_TRUE(create_tables(conn));
        before = snapshot(conn);
    }
    // A different initial password later has no effect on the existing account.
    ScopedAdminPassword changed("changed-later");
    Connection conn = open_at(path);
    auto r = create_tables(conn);
    ASSERT_TRUE(r) << r.error().describe();
    // The snapshot includes the password hash, so an equal snapshot also shows that the admin
    // account was not seeded again.
    EXPECT_EQ(snapshot(conn), before);
}

TEST(Schema, InitialPasswordSetting)
{
    struct Case {
        const char* env;
        const char* verifies;
        const char* fails;
    };
    // A non-empty value is used as given. An empty value and an unset variable both fall back to
    // the default. Each case also checks that one other password fails, including "" in the empty
    // case.
    for (const Case& c : {Case{"s3cret-Pass", "s3cret-Pass", "lorvex58"}, Case{"", "lorvex58", ""},
                          Case{nullptr, "lorvex58", "s3cret-Pass"}}) {
        ScopedAdminPassword env(c.env);
        EXPECT_EQ(initial_admin_password(), c.verifies);
        // A fresh file per case, so each case seeds its own administrator.
        TempDir dir;
        Connection conn = open_at(dir.file("zelvo.db"));
        ASSERT_TRUE(create_tables(conn));
        auto admin = get_user_by_username(conn, "admin");
        ASSERT_TRUE(admin && *admin);
        EXPECT_TRUE(hash_verifies(c.verifies, (*admin)->password_hash)) << (c.env ? c.env : "(unset)");
        EXPECT_FALSE(hash_verifies(c.fails, (*admin)->password_hash)) << (c.env ? c.env : "(unset)");
    }
}

TEST(Schema, OlderFileGainsAccessLevel)
{
    TempDir dir;
    const std::string path = dir.file("old.db");
    Connection conn = open_at(path);
    // The first schema entry is the users table.
    const std::string& users = expected_schema().front().second;
    exec_raw(conn, users);
    exec_raw(conn, std::string("INSERT INTO users (username, password_hash, role) VALUES ('admin', '") +
                       seeded_admin_hash + "', 'admin')");
    // knowledge_bases as an older file has it, without access_level.
    exec_raw(conn, R"(CREATE TABLE knowledge_bases (
                id TEXT PRIMARY KEY,
                name TEXT NOT NULL,
                description TEXT DEFAULT '',
                owner_id INTEGER NOT NULL,
                created_at TEXT DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (owner_id) REFERENCES users(id)
            ))");
    exec_raw(conn, "INSERT INTO knowledge_bases (id, name, owner_id) VALUES ('kb-old', 'Old', 1)");

    auto r = create_tables(conn);
    ASSERT_TRUE(r) << r.error().describe();
    auto kbs = list_knowledge_bases(conn, 1, "admin");
    ASSERT_TRUE(kbs) << kbs.error().describe();
    ASSERT_EQ(kbs->size(), 1u);
    EXPECT_EQ(kbs->front().id, "kb-old");
    // The migration gives existing rows the access level "private".
    EXPECT_EQ(kbs->front().access_level, "private");
    EXPECT_EQ(kbs->front().created_at.size(), 19u);
    // The other tables are made as on a new file.
    EXPECT_EQ(scalar(conn, "SELECT sql FROM sqlite_master WHERE name = 'audit_logs'"), expected_schema().back().second);
    // A second start finds the column and alters nothing.
    const std::string after = snapshot(conn);
    // The second create_tables finds access_level present and changes nothing.
    ASSERT_TRUE(create_tables(conn));
    EXPECT_EQ(snapshot(conn), after);
}

TEST(Schema, UserNamedAdminWithRoleUserBlocksCreation)
{
    TempDir dir;
    Connection conn = open_at(dir.file("zelvo.db"));
    exec_raw(conn, expected_schema().front().second);
    exec_raw(conn, std::string("INSERT INTO users (username, password_hash, role) VALUES ('admin', '") +
                       seeded_admin_hash + "', 'user')");
    // Succeeds without adding a user: the existing "admin" row keeps role "user" and its hash.
    ASSERT_TRUE(create_tables(conn));
    auto users = get_all_users(conn);
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->front().role, "user");
    EXPECT_EQ(users->front().password_hash, seeded_admin_hash);
    // Reports 1 even though the only row has role "user".
    EXPECT_EQ(*count_admin_users(conn), 1);
}

TEST(Schema, DeletedAdministratorIsCreatedAgainWithANewId)
{
    ScopedAdminPassword unset(nullptr);
    TempDir dir;
    Connection conn = open_at(dir.file("zelvo.db"));
    ASSERT_TRUE(create_tables(conn));
    ASSERT_TRUE(delete_user(conn, 1));
    // With no administrator left, the next create_tables seeds one again.
    EXPECT_EQ(*count_admin_users(conn), 0);
    ASSERT_TRUE(create_tables(conn));
    auto admin = get_user_by_username(conn, "admin");
    ASSERT_TRUE(admin && *admin);
    // users uses AUTOINCREMENT, so sqlite_sequence remembers id 1 and the new row gets 2, even
    // though the table was empty.
    EXPECT_EQ((*admin)->id, 2);
    EXPECT_EQ((*admin)->role, "admin");
    EXPECT_TRUE(hash_verifies("lorvex58", (*admin)->password_hash));
}

// A failure part-way keeps the tables made before it.
TEST(Schema, FailingStatementStopsAndKeepsEarlierTables)
{
    TempDir dir;
    Connection conn = open_at(dir.file("zelvo.db"));
    // An old file whose knowledge_bases is a view: its CREATE finds the name taken, the column
    // is missing, and the ALTER that would add it fails.
    exec_raw(conn, "CREATE VIEW knowledge_bases AS SELECT 1 AS id");
    auto r = create_tables(conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_ERROR);
    EXPECT_EQ(r.error().message, "Cannot add a column to a view");
    // users was created before the failure and is kept.
    EXPECT_EQ(scalar(conn, "SELECT sql FROM sqlite_master WHERE name = 'users'"), expected_schema().front().second);
    // Tables that come after knowledge_bases were never created.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('documents', 'audit_logs')"), "0");
    // The administrator is inserted only after the tables, so none exists.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM users"), "0");
}

TEST(Schema, DefaultAdministratorInsert)
{
    TempDir dir;
    Connection conn = open_at(dir.file("zelvo.db"));
    exec_raw(conn, expected_schema().front().second);
    ASSERT_TRUE(insert_default_admin(conn, seeded_admin_hash));
    EXPECT_EQ(scalar(conn, "SELECT username || ',' || role || ',' || password_hash FROM users"),
              std::string("admin,admin,") + seeded_admin_hash);
    auto again = insert_default_admin(conn, seeded_admin_hash);
    ASSERT_FALSE(again);
    // The username is UNIQUE, so a second default administrator is rejected.
    EXPECT_EQ(again.error().code, SQLITE_CONSTRAINT_UNIQUE);
}

} // namespace
} // namespace zelvo::db::test
