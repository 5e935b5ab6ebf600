// The connection's prepared statements kept for reuse.
//
// Preparing a statement parses and plans its SQL, which costs about what running one of the
// backend's short statements costs; the data layer runs the same few texts over and over, so a
// finished statement is reset and kept under its text instead of being finalized. A statement is
// taken out while in use, so two uses of one text at once each get their own. The cache is
// bounded in entries and in text length, so statements built for one call (long IN lists) do not
// pile up; the least recently used one goes first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace zelvo::db {

class StatementCache {
public:
    static constexpr std::size_t max_entries = 64;
    static constexpr std::size_t max_sql_length = 4096;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache(); // finalizes what it holds

    // A kept statement for exactly this text, reset and without bindings; nullptr when none.
    sqlite3_stmt* take(std::string_view sql);

    // Keeps a finished statement for its text, or finalizes it when it is not worth keeping.
    void give_back(std::string_view sql, sqlite3_stmt* stmt);

private:
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    std::vector<Entry> entries_; // most recently used last
};

} // namespace zelvo::db
