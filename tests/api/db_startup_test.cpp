// Start-up steps of the database through the real binary: an unopenable db_file and a file that
// is not a database end start-up with their message and status 101 before data_dir exists, and
// a fresh start creates the default administrator with the configured initial password.
#include "security/password.hpp"
#include "support/backend_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string>

namespace zelvo::test {
namespace {

// The model URLs point at port 9 on the loopback address and the keys are empty, so only the
// database and directory steps matter here.
std::string config_with(const std::string& db_file)
{
    nlohmann::json c = {{"app_name", "Zelvo"},
                        {"version", "1.0.0"},
                        {"db_file", db_file},
                        {"data_dir", "data"},
                        {"upload_dir", "uploads"},
                        {"share_base_url", "http://127.0.0.1:8145"},
                        {"llm_api_url", "http://127.0.0.1:9/v1"},
                        {"llm_api_key", ""},
                        {"llm_model", "m"},
                        {"embed_api_url", "http://127.0.0.1:9/v1"},
                        {"embed_api_key", ""},
                        {"embed_model", "e"},
                        {"embed_dimensions", 8},
                        {"chunk_size", 500},
                        {"chunk_overlap", 50},
                        {"top_k", 5}};
    return c.dump();
}

// The database step does not create parent folders. It fails with SQLite's open error, and neither
// that folder nor data_dir appears afterwards.
TEST(DbStartup, DbFileInMissingFolderEndsBeforeDataDir)
{
    TempDir dir;
    BackendOptions options;
    options.config_json = config_with("no-such-folder/zelvo.db");
    ExitResult e = run_backend_to_exit(dir, options);
    EXPECT_EQ(e.status, 101) << e.err;
    EXPECT_NE(e.err.find("Failed to initialize database: unable to open database file"), std::string::npos) << e.err;
    EXPECT_FALSE(dir.exists("no-such-folder"));
    EXPECT_FALSE(dir.exists("data"));
}

// 4096 bytes of 'z' open as a file but fail at table creation with SQLite code 26. The file is
// then compared byte for byte, which shows that the failed start-up did not overwrite it.
TEST(DbStartup, FileThatIsNotADatabaseFailsAtCreateTables)
{
    TempDir dir;
    dir.write("zelvo.db", std::string(4096, 'z'));
    BackendOptions options;
    options.config_json = config_with("zelvo.db");
    ExitResult e = run_backend_to_exit(dir, options);
    EXPECT_EQ(e.status, 101) << e.err;
    EXPECT_NE(e.err.find("Failed to create tables: file is not a database (code 26)"), std::string::npos) << e.err;
    EXPECT_FALSE(dir.exists("data"));
    EXPECT_EQ(dir.read("zelvo.db"), std::string(4096, 'z'));
}

// admin_hash opens the database read-only and returns the password_hash of the row whose username
// and role are both admin. It returns an empty string if opening, preparing or stepping fails, or
// if there is no such row.
std::string admin_hash(const TempDir& dir)
{
    sqlite3* db = nullptr;
    std::string hash;
    const std::string path = (dir.path() / "zelvo.db").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT password_hash FROM users WHERE username = 'admin' AND role = 'admin'", -1,
                               &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            hash = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // sqlite3_finalize and sqlite3_close both accept a null handle. They run on every path, so
        // a failed open or prepare is released as well.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return hash;
}

TEST(DbStartup, DefaultAdministratorTakesTheInitialPassword)
{
    struct Case {
        std::optional<std::string> env;
        std::string password;
    };
    // The first case sets ADMIN_INITIAL_PASSWORD and expects that value. The second leaves it
    // unset and expects the built-in default.
    for (const Case& c : {Case{"from-the-env-9", "from-the-env-9"}, Case{std::nullopt, "lorvex58"}}) {
        TempDir dir;
        BackendOptions options;
        if (c.env) options.env = {{"ADMIN_INITIAL_PASSWORD", *c.env}};
        {
            // The Backend is destroyed at the end of this scope, before the database file is read
            // from outside.
            Backend backend(dir, options);
        }
        const std::string hash = admin_hash(dir);
        // A stored hash is expected to be 60 characters; an empty string means the admin row was
        // not found.
        ASSERT_EQ(hash.size(), 60u) << c.password;
        // verify_password returns either an error or whether the password matched, so both layers
        // are checked.
        auto ok = security::verify_password(c.password, hash);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_TRUE(*ok) << c.password;
        EXPECT_TRUE(dir.exists("data"));
    }
}

} // namespace
} // namespace zelvo::test
