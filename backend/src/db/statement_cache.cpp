// Reuse of prepared statements; see statement_cache.hpp.
#include "db/statement_cache.hpp"

#include <sqlite3.h>

namespace zelvo::db {

StatementCache::~StatementCache()
{
    for (auto& e : entries_)
        sqlite3_finalize(e.stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql)
{
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->sql != sql) continue;
        sqlite3_stmt* stmt = it->stmt;
        entries_.erase(std::next(it).base());
        return stmt;
    }
    return nullptr;
}

void StatementCache::give_back(std::string_view sql, sqlite3_stmt* stmt)
{
    // The reset ends the statement's read of the database (its lock and read transaction); its
    // result repeats the last step's error, which the caller already has.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (sql.size() > max_sql_length) {
        sqlite3_finalize(stmt);
        return;
    }
    if (entries_.size() == max_entries) {
        sqlite3_finalize(entries_.front().stmt);
        entries_.erase(entries_.begin());
    }
    entries_.push_back({std::string(sql), stmt});
}

} // namespace zelvo::db
