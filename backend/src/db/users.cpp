// Statement groups on the users table.
#include "db/db.hpp"
#include "db/statement.hpp"

#include <sqlite3.h>

namespace zelvo::db {
namespace {

// Columns are read by position, so every SELECT below must list its five columns in this order,
// matching User's fields; a mismatched column type fails the row through finish.
Result<User> read_user(RowReader& r)
{
    return r.finish(User{r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4)});
}

} // namespace

Result<std::vector<User>> get_all_users(Connection& conn)
{
    // No parameters are bound, and users come newest first by created_at.
    return query_all<User>(conn,
                           "SELECT id, username, password_hash, role, created_at FROM users ORDER BY created_at DESC",
                           {}, read_user);
}

Result<std::optional<User>> get_user_by_id(Connection& conn, std::int64_t id)
{
    // The result is empty, not an error, when no user has this id.
    return query_first<User>(conn, "SELECT id, username, password_hash, role, created_at FROM users WHERE id = ?",
                             {integer(id)}, read_user);
}

Result<std::optional<User>> get_user_by_username(Connection& conn, std::string_view username)
{
    return query_first<User>(conn, "SELECT id, username, password_hash, role, created_at FROM users WHERE username = ?",
                             {text(username)}, read_user);
}

Result<std::int64_t> insert_user(Connection& conn, std::string_view username, std::string_view password_hash,
                                 std::string_view role)
{
    auto r = execute(conn, "INSERT INTO users (username, password_hash, role) VALUES (?, ?, ?)",
                     {text(username), text(password_hash), text(role)});
    if (!r) return r.error();
    // The new id is read from the same connection right after the insert, so no other insert may
    // run on this connection in between.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.get()));
}

Result<void> update_user_role(Connection& conn, std::int64_t id, std::string_view role)
{
    // An id that matches no row still succeeds, because SQLite simply reports the statement as
    // done.
    return execute(conn, "UPDATE users SET role = ? WHERE id = ?", {text(role), decimal(id)});
}

Result<void> update_user_password(Connection& conn, std::int64_t id, std::string_view password_hash)
{
    return execute(conn, "UPDATE users SET password_hash = ? WHERE id = ?", {text(password_hash), decimal(id)});
}

Result<void> delete_user(Connection& conn, std::int64_t id)
{
    return execute(conn, "DELETE FROM users WHERE id = ?", {integer(id)});
}

} // namespace zelvo::db
