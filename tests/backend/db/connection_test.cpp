// Opening the connection: where it may be opened, the settings it must carry from the first
// statement on, and what a file that is not a database does.
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>

namespace zelvo::db::test {
namespace {

// The code is compared on its low byte because SQLite may return an extended CANTOPEN code; the
// open must fail without creating the missing folder.
TEST(Connection, MissingFolderFailsAndIsNotCreated)
{
    TempDir dir;
    const auto folder = dir.path() / "no-such-folder";
    auto conn = Connection::open((folder / "zelvo.db").string());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(conn.error().message, "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(Connection, NameWithNulIsRefused)
{
    TempDir dir;
    const std::string prefix = dir.file("a.db");
    // Passed on as a C string, this name would end at the NUL and open a.db; the open refuses it
    // with plain SQLITE_CANTOPEN, and no a.db appears.
    auto conn = Connection::open(prefix + std::string("\0b", 2));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code, SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(prefix));
}

TEST(Connection, CreatesMissingFileWithForeignKeysOn)
{
    TempDir dir;
    const std::string path = dir.file("new.db");
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn) << conn.error().describe();
    EXPECT_NE(conn->get(), nullptr);
    // Foreign keys are already on before any table exists, so every statement on this connection
    // enforces them.
    EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), "1");
    ASSERT_TRUE(create_tables(*conn));
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(Connection, AcceptsFileUris)
{
    TempDir dir;
    const std::string path = dir.file("uri.db");
    // The query parameter is honoured and the file appears at the plain path, so "file:" names are
    // opened as URIs.
    auto conn = Connection::open("file:" + path + "?mode=rwc");
    ASSERT_TRUE(conn) << conn.error().describe();
    exec_raw(*conn, "CREATE TABLE t (x)");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(Connection, ErrorsCarrySqliteMessageAndCode)
{
    TempDir dir;
    auto conn = Connection::open(dir.file("x.db"));
    ASSERT_TRUE(conn);
    auto r = count_admin_users(*conn);
    ASSERT_FALSE(r);
    // The code is SQLite's primary result code, and describe() appends it to the message as "(code
    // 1)".
    EXPECT_EQ(r.error().code, SQLITE_ERROR);
    EXPECT_EQ(r.error().message, "no such table: users");
    EXPECT_EQ(r.error().describe(), "no such table: users (code 1)");
}

TEST(Connection, MoveLeavesOneOwner)
{
    TempDir dir;
    auto conn = Connection::open(dir.file("m.db"));
    ASSERT_TRUE(conn);
    sqlite3* raw = conn->get();
    // Move construction and move assignment both transfer the handle and leave the source holding
    // null, so only one object owns each handle.
    Connection moved(std::move(*conn));
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(conn->get(), nullptr);
    auto other = Connection::open(dir.file("n.db"));
    ASSERT_TRUE(other);
    moved = std::move(*other);
    EXPECT_NE(moved.get(), raw);
    EXPECT_EQ(other->get(), nullptr);
}

// A file that exists but holds something else opens; the first CREATE reports it.
TEST(Connection, NonDatabaseFileFailsAtFirstCreate)
{
    TempDir dir;
    const std::string path = dir.file("notes.db");
    {
        std::ofstream out(path, std::ios::binary);
        // 4096 bytes of 'x' do not form a database header, yet the open still succeeds, because
        // SQLite reads the header only when the first statement needs it.
        out << std::string(4096, 'x');
    }
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn) << conn.error().describe();
    auto r = create_tables(*conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::sqlite);
    EXPECT_EQ(r.error().code, SQLITE_NOTADB);
    EXPECT_EQ(r.error().message, "file is not a database");
}

// Another process's write lock is waited on for the busy timeout, then reported as busy.
TEST(Connection, BusyTimeoutThenDatabaseIsLocked)
{
    TempDir dir;
    const std::string path = dir.file("busy.db");
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(create_tables(*conn));

    sqlite3* other = nullptr;
    // A second raw handle takes an exclusive lock, as another process would, so the insert below
    // cannot write.
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto start = std::chrono::steady_clock::now();
    auto r = insert_user(*conn, "late", seeded_admin_hash, "user");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lock is released only after the elapsed time is taken, so the rollback cannot shorten
    // the wait being measured.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code & 0xff, SQLITE_BUSY);
    EXPECT_EQ(r.error().message, "database is locked");
    // The insert waited at least 4.5 seconds, so a busy timeout shorter than that would fail this
    // check.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
}

} // namespace
} // namespace zelvo::db::test
