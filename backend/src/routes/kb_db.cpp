// Statements of the knowledge-base routes beyond the shared data layer.
#include "routes/kb_db.hpp"

#include "db/statement.hpp"

namespace zelvo::routes::kb_db {

db::Result<void> set_permission(db::Connection& conn, std::string_view kb_id, std::int64_t user_id,
                                std::string_view permission, std::string_view new_id)
{
    // The count is read through query_first, which can return no row at all; value_or(0) below
    // treats that case as zero.
    auto existing = db::query_first<std::int64_t>(
        conn, "SELECT COUNT(*) FROM kb_permissions WHERE kb_id = ? AND user_id = ?",
        {db::text(kb_id), db::integer(user_id)}, [](db::RowReader& row) { return row.finish(row.int64(0)); });
    if (!existing) return existing.error();
    // On an existing row only the permission text changes; new_id goes unused, and the row keeps
    // its first id and created_at.
    if (existing->value_or(0) > 0) {
        return db::execute(conn, "UPDATE kb_permissions SET permission = ? WHERE kb_id = ? AND user_id = ?",
                           {db::text(permission), db::text(kb_id), db::integer(user_id)});
    }
    return db::execute(conn, "INSERT INTO kb_permissions (id, kb_id, user_id, permission) VALUES (?, ?, ?, ?)",
                       {db::text(new_id), db::text(kb_id), db::integer(user_id), db::text(permission)});
}

db::Result<std::vector<Permission>> list_permissions(db::Connection& conn, std::string_view kb_id)
{
    // The inner join leaves out any grant whose user row is gone.
    return db::query_all<Permission>(conn,
                                     "SELECT kp.id, kp.kb_id, kp.user_id, u.username, kp.permission, kp.created_at "
                                     "FROM kb_permissions kp JOIN users u ON u.id = kp.user_id "
                                     "WHERE kp.kb_id = ? ORDER BY kp.created_at DESC, kp.rowid DESC",
                                     {db::text(kb_id)}, [](db::RowReader& row) {
                                         // The fields are read by position, so the order of the
                                         // Permission members must follow the SELECT list.
                                         return row.finish(Permission{row.text(0), row.text(1), row.int64(2),
                                                                      row.text(3), row.text(4), row.text(5)});
                                     });
}

db::Result<void> delete_permission(db::Connection& conn, std::string_view kb_id, std::string_view perm_id)
{
    // Because the id must also match kb_id, a perm_id that belongs to another knowledge base
    // matches nothing and nothing is deleted.
    return db::execute(conn, "DELETE FROM kb_permissions WHERE id = ? AND kb_id = ?",
                       {db::text(perm_id), db::text(kb_id)});
}

db::Result<std::int64_t> count_conversations(db::Connection& conn, std::string_view kb_id)
{
    auto count = db::query_first<std::int64_t>(conn, "SELECT COUNT(*) FROM conversations WHERE kb_id = ?",
                                               {db::text(kb_id)},
                                               [](db::RowReader& row) { return row.finish(row.int64(0)); });
    if (!count) return count.error();
    // When no row comes back, the count is 0.
    return count->value_or(0);
}

} // namespace zelvo::routes::kb_db
