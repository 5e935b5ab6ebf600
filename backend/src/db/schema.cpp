// The schema of the backend's database file, its one migration and the default administrator.
//
// The CREATE statements are built from the definition lines below in a fixed layout (16 blanks
// before each definition, 12 before the closing parenthesis): SQLite keeps that text in
// sqlite_master, so the layout is part of the file format. The two indexes on the chunks' parent
// keys come after the tables; they change no table's text.
#include "db/db.hpp"
#include "db/statement.hpp"
#include "security/password.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace zelvo::db {
namespace {

struct TableSchema {
    std::string_view name;
    std::vector<std::string_view> definitions;
};

const TableSchema users_table{"users",
                              {"id INTEGER PRIMARY KEY AUTOINCREMENT", "username TEXT UNIQUE NOT NULL",
                               "password_hash TEXT NOT NULL", "role TEXT DEFAULT 'user'",
                               "created_at TEXT DEFAULT CURRENT_TIMESTAMP"}};

const TableSchema knowledge_bases_table{"knowledge_bases",
                                        {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "description TEXT DEFAULT ''",
                                         "owner_id INTEGER NOT NULL", "access_level TEXT DEFAULT 'private'",
                                         "created_at TEXT DEFAULT CURRENT_TIMESTAMP",
                                         "FOREIGN KEY (owner_id) REFERENCES users(id)"}};

const TableSchema documents_table{"documents",
                                  {"id TEXT PRIMARY KEY", "kb_id TEXT NOT NULL", "filename TEXT NOT NULL",
                                   "title TEXT NOT NULL", "chunk_count INTEGER DEFAULT 0",
                                   "file_size INTEGER DEFAULT 0", "created_at TEXT DEFAULT CURRENT_TIMESTAMP",
                                   "FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id)"}};

const TableSchema chunks_table{
    "chunks",
    {"id TEXT PRIMARY KEY", "doc_id TEXT NOT NULL", "kb_id TEXT NOT NULL", "chunk_index INTEGER NOT NULL",
     "content TEXT NOT NULL", "embedding TEXT", "created_at TEXT DEFAULT CURRENT_TIMESTAMP",
     "FOREIGN KEY (doc_id) REFERENCES documents(id)", "FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id)"}};

const TableSchema conversations_table{"conversations",
                                      {"id TEXT PRIMARY KEY", "kb_id TEXT NOT NULL", "user_id INTEGER NOT NULL",
                                       "title TEXT DEFAULT '新对话'", "created_at TEXT DEFAULT CURRENT_TIMESTAMP",
                                       "FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id)",
                                       "FOREIGN KEY (user_id) REFERENCES users(id)"}};

const TableSchema messages_table{"messages",
                                 {"id TEXT PRIMARY KEY", "conv_id TEXT NOT NULL", "role TEXT NOT NULL",
                                  "content TEXT NOT NULL", "sources TEXT", "created_at TEXT DEFAULT CURRENT_TIMESTAMP",
                                  "FOREIGN KEY (conv_id) REFERENCES conversations(id)"}};

const TableSchema kb_permissions_table{"kb_permissions",
                                       {"id TEXT PRIMARY KEY", "kb_id TEXT NOT NULL", "user_id INTEGER NOT NULL",
                                        "permission TEXT DEFAULT 'read'", "created_at TEXT DEFAULT CURRENT_TIMESTAMP",
                                        "FOREIGN KEY (kb_id) REFERENCES knowledge_bases(id)",
                                        "FOREIGN KEY (user_id) REFERENCES users(id)"}};

const TableSchema audit_logs_table{"audit_logs",
                                   {"id INTEGER PRIMARY KEY AUTOINCREMENT", "user_id INTEGER", "action TEXT NOT NULL",
                                    "resource_type TEXT", "resource_id TEXT", "details TEXT",
                                    "created_at TEXT DEFAULT CURRENT_TIMESTAMP"}};

std::string create_statement(const TableSchema& table)
{
    std::string sql = "CREATE TABLE IF NOT EXISTS ";
    sql += table.name;
    sql += " (";
    bool first = true;
    for (std::string_view definition : table.definitions) {
        if (!first) sql += ',';
        first = false;
        sql += '\n';
        sql.append(16, ' ');
        sql += definition;
    }
    sql += '\n';
    sql.append(12, ' ');
    sql += ')';
    return sql;
}

Result<void> create(Connection& conn, const TableSchema& table)
{
    return execute(conn, create_statement(table));
}

// The child keys of chunks. Without them every deletion by document or knowledge base scans the
// whole table, and so does the foreign-key check of every documents row deleted (SQLite looks for
// chunk rows that still name it): at hundreds of thousands of chunks, a fraction of a second per
// row, with the database mutex held. Existing files gain them at their next start.
constexpr std::string_view chunk_indexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_chunks_doc_id ON chunks(doc_id)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_kb_id ON chunks(kb_id)",
};

} // namespace

std::string initial_admin_password()
{
    const char* value = std::getenv("ADMIN_INITIAL_PASSWORD");
    if (value != nullptr && *value != '\0') return value;
    return "lorvex58";
}

Result<std::int32_t> count_admin_users(Connection& conn)
{
    return query_count32(conn, "SELECT COUNT(*) FROM users WHERE username = 'admin'");
}

Result<void> insert_default_admin(Connection& conn, std::string_view password_hash)
{
    return execute(conn, "INSERT INTO users (username, password_hash, role) VALUES ('admin', ?, 'admin')",
                   {text(password_hash)});
}

Result<void> create_tables(Connection& conn)
{
    if (auto r = create(conn, users_table); !r) return r;
    if (auto r = create(conn, knowledge_bases_table); !r) return r;

    // Files from before access levels existed lack the column; ADD COLUMN gives their rows
    // the default "private".
    auto has_access_level =
        query_count32(conn, "SELECT COUNT(*) FROM pragma_table_info('knowledge_bases') WHERE name='access_level'");
    if (!has_access_level) return has_access_level.error();
    if (*has_access_level <= 0) {
        if (auto r = execute(conn, "ALTER TABLE knowledge_bases ADD COLUMN access_level TEXT DEFAULT 'private'"); !r)
            return r;
    }

    for (const TableSchema* table : {&documents_table, &chunks_table, &conversations_table, &messages_table,
                                     &kb_permissions_table, &audit_logs_table}) {
        if (auto r = create(conn, *table); !r) return r;
    }
    for (std::string_view index : chunk_indexes) {
        if (auto r = execute(conn, index); !r) return r;
    }

    auto admins = count_admin_users(conn);
    if (!admins) return admins.error();
    if (*admins > 0) return {};

    auto hash = security::hash_password(initial_admin_password());
    if (!hash) return Error{ErrorKind::hashing, SQLITE_ERROR, "Failed to hash admin password: " + hash.error()};
    return insert_default_admin(conn, *hash);
}

} // namespace zelvo::db
