// Prepared statements kept for reuse: they must hold no read of the database between uses, follow
// schema changes made by others, and stay bounded in number.
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "db/statement_cache.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zelvo::db::test {
namespace {

// Every call passes the same SQL text, and query_first stops after the first row, so repeated
// calls can be served by one kept statement that was left with rows unread.
Result<std::optional<std::string>> name_of(Connection& conn, std::int64_t id)
{
    return query_first<std::string>(conn, "SELECT name FROM t WHERE id = ?", {integer(id)},
                                    [](RowReader& r) { return r.finish(r.text(0)); });
}

class StatementCacheTest : public ::testing::Test {
protected:
    // The database is a file in the temporary directory, so the raw sqlite3 handles opened later
    // in these tests reach the same data; the two rows let a query stop before the end.
    void SetUp() override
    {
        auto opened = Connection::open(dir_.file("cache.db"));
        ASSERT_TRUE(opened) << opened.error().describe();
        conn_.emplace(std::move(*opened));
        exec_raw(*conn_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')");
    }

    TempDir dir_;
    std::optional<Connection> conn_;
};

TEST_F(StatementCacheTest, ARepeatedTextRunsOneKeptStatementThatHoldsNoRead)
{
    // A query that stops after its first row leaves the rest unread: the statement must still
    // be reset, or it would keep its read transaction open and block other writers.
    for (std::int64_t id : {1, 2, 1}) {
        auto name = name_of(*conn_, id);
        ASSERT_TRUE(name) << name.error().describe();
        EXPECT_EQ(**name, id == 1 ? "a" : "b");
    }
    auto first = query_first<std::string>(*conn_, "SELECT name FROM t ORDER BY id", {},
                                          [](RowReader& r) { return r.finish(r.text(0)); });
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, "a");

    // Only two distinct texts ran: name_of's three times and the ORDER BY query once, so two
    // statements are held. None is mid-step, which is what lets the second handle below take an
    // exclusive lock.
    EXPECT_EQ(held_statements(*conn_), 2);
    EXPECT_EQ(running_statements(*conn_), 0);

    // A second, raw handle on the same file: BEGIN EXCLUSIVE succeeds only if no statement of
    // conn_ still holds a read, and reading 'z' afterwards shows the kept statement sees the
    // committed write.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("cache.db").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(other, "BEGIN EXCLUSIVE; UPDATE t SET name = 'z' WHERE id = 1; COMMIT", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(**name_of(*conn_, 1), "z");
}

TEST_F(StatementCacheTest, AKeptStatementFollowsSchemaChangesOfAnotherConnection)
{
    // The statement is prepared and kept against the first shape of t before another handle
    // replaces the table.
    ASSERT_TRUE(name_of(*conn_, 1));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("cache.db").c_str(), &other), SQLITE_OK);
    // The new table lists its columns in the other order; getting 'new' back shows the kept
    // statement reads the new layout, not the one it was prepared against.
    ASSERT_EQ(sqlite3_exec(other,
                           "DROP TABLE t; CREATE TABLE t (name TEXT, id INTEGER PRIMARY KEY); "
                           "INSERT INTO t VALUES ('new', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(**name_of(*conn_, 1), "new");

    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE t", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the table is gone, the same text fails with SQLite's own message instead of returning a
    // result from the dropped table.
    auto gone = name_of(*conn_, 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "no such table: t");
}

TEST_F(StatementCacheTest, KeepsABoundedNumberOfShortTexts)
{
    // max_entries + 20 distinct texts, each run once, overflow the cache; the held count still
    // ends at exactly max_entries.
    for (std::size_t i = 0; i < StatementCache::max_entries + 20; ++i)
        ASSERT_TRUE(execute(*conn_, "SELECT " + std::to_string(i)));
    EXPECT_EQ(held_statements(*conn_), static_cast<int>(StatementCache::max_entries));

    // The text is max_sql_length + 8 characters long, past the length bound; it still runs, and
    // the held count stays at max_entries.
    std::string long_text = "SELECT 1" + std::string(StatementCache::max_sql_length, ' ');
    ASSERT_TRUE(execute(*conn_, long_text));
    EXPECT_EQ(held_statements(*conn_), static_cast<int>(StatementCache::max_entries));
}

TEST_F(StatementCacheTest, TwoUsesOfOneTextAtOnceEachHaveTheirOwn)
{
    // outer is stepped once and left open on its first row while inner, with the identical text,
    // is prepared and run to its second row.
    auto outer = Statement::prepare(*conn_, "SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(outer);
    ASSERT_TRUE(*outer->step());
    {
        auto inner = Statement::prepare(*conn_, "SELECT name FROM t ORDER BY id");
        ASSERT_TRUE(inner);
        ASSERT_TRUE(*inner->step());
        EXPECT_EQ(*inner->read_text(0), "a");
        ASSERT_TRUE(*inner->step());
        EXPECT_EQ(*inner->read_text(0), "b");
    }
    // outer resumes at its own second row, 'b', so inner neither shared nor reset the statement
    // outer is using.
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(*outer->read_text(0), "b");
}

} // namespace
} // namespace zelvo::db::test
