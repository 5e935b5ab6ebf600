// Statement groups on the grants of kb_permissions: set, list, revoke.
#include "db/db.hpp"
#include "db/statement.hpp"

namespace zelvo::db {
namespace {

Result<Permission> read_permission(RowReader& r)
{
    // username comes from the joined users row, column 3.
    return r.finish(Permission{r.text(0), r.text(1), r.int64(2), r.text(3), r.text(4), r.text(5)});
}

} // namespace

Result<void> set_permission(Connection& conn, std::string_view kb_id, std::int64_t user_id, std::string_view permission,
                            std::string_view new_id)
{
    // Count-then-write relies on the caller's database mutex so no other insert slips between the
    // two statements. Example: with a row (kb1, 7, 'read') present, set_permission(kb1, 7,
    // "write", id) runs the UPDATE and leaves new_id unused.
    auto existing =
        query_first<std::int64_t>(conn, "SELECT COUNT(*) FROM kb_permissions WHERE kb_id = ? AND user_id = ?",
                                  {text(kb_id), integer(user_id)}, [](RowReader& r) { return r.finish(r.int64(0)); });
    if (!existing) return existing.error();
    // value_or(0) treats an absent row as no grant.
    if (existing->value_or(0) > 0) {
        return execute(conn, "UPDATE kb_permissions SET permission = ? WHERE kb_id = ? AND user_id = ?",
                       {text(permission), text(kb_id), integer(user_id)});
    }
    return execute(conn, "INSERT INTO kb_permissions (id, kb_id, user_id, permission) VALUES (?, ?, ?, ?)",
                   {text(new_id), text(kb_id), integer(user_id), text(permission)});
}

Result<std::vector<Permission>> list_permissions(Connection& conn, std::string_view kb_id)
{
    // The inner join leaves out grants whose user row no longer exists. rowid DESC puts the later
    // insert first among grants created in the same second.
    return query_all<Permission>(conn,
                                 "SELECT kp.id, kp.kb_id, kp.user_id, u.username, kp.permission, kp.created_at "
                                 "FROM kb_permissions kp JOIN users u ON u.id = kp.user_id "
                                 "WHERE kp.kb_id = ? ORDER BY kp.created_at DESC, kp.rowid DESC",
                                 {text(kb_id)}, read_permission);
}

Result<void> delete_permission(Connection& conn, std::string_view kb_id, std::string_view perm_id)
{
    // Matching on kb_id as well means a perm_id of another knowledge base deletes nothing, which
    // is not an error.
    return execute(conn, "DELETE FROM kb_permissions WHERE id = ? AND kb_id = ?", {text(perm_id), text(kb_id)});
}

} // namespace zelvo::db
