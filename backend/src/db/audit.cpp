// Reading the audit log. Nothing in the backend writes it: its rows come from other tools
// working on the same file.
#include "db/db.hpp"
#include "db/statement.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::db {
namespace {

// The column indexes follow the SELECT in list_audit_logs: the first two columns are read as
// 64-bit integers and the other five as text. The RowReader's finish produces the Result for the
// row.
Result<AuditEntry> read_audit_entry(RowReader& r)
{
    return r.finish(AuditEntry{r.int64(0), r.int64(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)});
}

} // namespace

void to_json(nlohmann::json& j, const AuditEntry& entry)
{
    j = nlohmann::json{{"action", entry.action},           {"created_at", entry.created_at},
                       {"details", entry.details},         {"id", entry.id},
                       {"resource_id", entry.resource_id}, {"resource_type", entry.resource_type},
                       {"user_id", entry.user_id}};
}

void to_json(nlohmann::json& j, const AuditStats& stats)
{
    j = nlohmann::json{{"today_logs", stats.today_logs}, {"total_logs", stats.total_logs}};
}

Result<std::vector<AuditEntry>> list_audit_logs(Connection& conn, std::int32_t limit)
{
    // The newest entries come first, and at most limit rows are returned. The limit is bound as a
    // parameter, not written into the SQL.
    return query_all<AuditEntry>(conn,
                                 "SELECT id, user_id, action, resource_type, resource_id, details, created_at "
                                 "FROM audit_logs ORDER BY created_at DESC LIMIT ?",
                                 {integer(limit)}, read_audit_entry);
}

Result<AuditStats> get_audit_stats(Connection& conn)
{
    // These are two separate queries. A failure in the first one returns its error before the
    // second one runs.
    auto total = query_count64(conn, "SELECT COUNT(*) FROM audit_logs");
    if (!total) return total.error();
    // In SQLite, DATE('now') is the current UTC date. A row counts as today when the date part of
    // its created_at equals that date.
    auto today = query_count64(conn, "SELECT COUNT(*) FROM audit_logs WHERE DATE(created_at) = DATE('now')");
    if (!today) return today.error();
    return AuditStats{*total, *today};
}

} // namespace zelvo::db
