// Statement groups on users: lookups, ids, the UNIQUE name, updates of missing rows and the
// foreign keys that keep an account while anything still names it.
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zelvo::db::test {
namespace {

// Users takes db, add_user, must, scalar and set_created_at from DbTest; the database starts with
// one administrator row at id 1, named admin.
class Users : public DbTest {};

TEST_F(Users, InsertGivesIncreasingIdsNeverReused)
{
    // alice gets 2 and bob 3; after bob is deleted, carol gets 4, not 3, so a deleted id is not
    // handed out again.
    std::int64_t a = add_user("alice");
    std::int64_t b = add_user("bob");
    EXPECT_EQ(a, 2); // 1 is the administrator
    EXPECT_EQ(b, 3);
    must(delete_user(db(), b));
    EXPECT_EQ(add_user("carol"), 4);
}

TEST_F(Users, DuplicateUsernameFailsAndKeepsTheFirstRow)
{
    // The second insert reuses the name with another hash and role; its error carries the UNIQUE
    // constraint's extended code and SQLite's message, and the first row is left exactly as it
    // was.
    std::int64_t id = must(insert_user(db(), "alice", "first-hash", "user"));
    auto again = insert_user(db(), "alice", "second-hash", "admin");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::sqlite);
    EXPECT_EQ(again.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(again.error().message, "UNIQUE constraint failed: users.username");
    auto row = must(get_user_by_username(db(), "alice"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, id);
    EXPECT_EQ(row->password_hash, "first-hash");
    EXPECT_EQ(row->role, "user");
    // Two rows: the administrator and the first alice only.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM users"), "2");
}

TEST_F(Users, LookupsAreExactAndReportNone)
{
    // A name with a space and a non-ASCII letter comes back unchanged; the hash compared is the
    // one add_user stores, equal to seeded_admin_hash.
    std::int64_t id = add_user("Alice Ünicode", "editor");
    auto by_id = must(get_user_by_id(db(), id));
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->username, "Alice Ünicode");
    EXPECT_EQ(by_id->role, "editor");
    EXPECT_EQ(by_id->password_hash, seeded_admin_hash);
    // 19 characters is the length of a 'YYYY-MM-DD HH:MM:SS' timestamp, the same form
    // set_created_at writes in the next test.
    EXPECT_EQ(by_id->created_at.size(), 19u);

    EXPECT_TRUE(must(get_user_by_username(db(), "admin")));
    // Username lookup is exact: a change of case, a trailing space and the empty name all miss,
    // and ids with no row, negative ones included, report none rather than an error.
    EXPECT_FALSE(must(get_user_by_username(db(), "Admin")));
    EXPECT_FALSE(must(get_user_by_username(db(), "admin ")));
    EXPECT_FALSE(must(get_user_by_username(db(), "")));
    EXPECT_FALSE(must(get_user_by_id(db(), 999)));
    EXPECT_FALSE(must(get_user_by_id(db(), -1)));
}

TEST_F(Users, AllUsersNewestFirst)
{
    add_user("old");
    add_user("new");
    // Creation times are set by hand so the order depends on created_at alone; with ids admin 1,
    // old 2, new 3, the expected order new, admin, old is neither ascending nor descending by id.
    set_created_at("users", "username = 'admin'", "2024-01-02 00:00:00");
    set_created_at("users", "username = 'old'", "2024-01-01 00:00:00");
    set_created_at("users", "username = 'new'", "2024-01-03 00:00:00");
    auto users = must(get_all_users(db()));
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].username, "new");
    EXPECT_EQ(users[1].username, "admin");
    EXPECT_EQ(users[2].username, "old");
}

TEST_F(Users, UpdatesChangeOneRowAndMissingIdsSucceed)
{
    std::int64_t id = add_user("alice");
    must(update_user_role(db(), id, "admin"));
    must(update_user_password(db(), id, "new-hash"));
    auto row = must(get_user_by_id(db(), id));
    EXPECT_EQ(row->role, "admin");
    EXPECT_EQ(row->password_hash, "new-hash");
    auto admin = must(get_user_by_id(db(), 1));
    EXPECT_EQ(admin->password_hash, seeded_admin_hash);

    // Every user's id, name, hash and role joined into one string before the calls on id 999; the
    // same string afterwards shows those calls succeed and touch no row.
    const std::string before = scalar(db(), "SELECT group_concat(id || username || password_hash || role) FROM users");
    EXPECT_TRUE(update_user_role(db(), 999, "admin"));
    EXPECT_TRUE(update_user_password(db(), 999, "x"));
    EXPECT_TRUE(delete_user(db(), 999));
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id || username || password_hash || role) FROM users"), before);
}

// Each row that names the user keeps the account in place.
TEST_F(Users, DeleteFailsWhileAnythingNamesTheUser)
{
    // Each case inserts one row pointing at the user; any knowledge base it needs is owned by the
    // administrator (id 1), so only the row under test names the new user.
    struct Case {
        const char* what;
        std::string reference_sql; // %U is the user's id
    };
    const std::vector<Case> cases = {
        {"owns a knowledge base", "INSERT INTO knowledge_bases (id, name, owner_id) VALUES ('kb-x', 'x', %U)"},
        {"created a conversation", "INSERT INTO knowledge_bases (id, name, owner_id) VALUES ('kb-a', 'a', 1);"
                                   "INSERT INTO conversations (id, kb_id, user_id) VALUES ('c-1', 'kb-a', %U)"},
        {"holds a grant", "INSERT INTO knowledge_bases (id, name, owner_id) VALUES ('kb-b', 'b', 1);"
                          "INSERT INTO kb_permissions (id, kb_id, user_id) VALUES ('p-1', 'kb-b', %U)"},
    };
    // n gives each case its own username, so the UNIQUE name never interferes; rows from earlier
    // cases stay, each naming only its own user.
    int n = 0;
    for (const Case& c : cases) {
        std::int64_t id = add_user("user" + std::to_string(n++));
        std::string sql = c.reference_sql;
        // Every %U is replaced, searching again from the start after each replacement.
        for (auto pos = sql.find("%U"); pos != std::string::npos; pos = sql.find("%U"))
            sql.replace(pos, 2, std::to_string(id));
        exec_raw(db(), sql);
        // The delete must fail with the FOREIGN KEY constraint's extended code and message, and
        // the user row must still be there afterwards.
        auto r = delete_user(db(), id);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_FOREIGNKEY) << c.what;
        EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed") << c.what;
        EXPECT_TRUE(must(get_user_by_id(db(), id))) << c.what;
    }
}

} // namespace
} // namespace zelvo::db::test
