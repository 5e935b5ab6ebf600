// The data layer: one function per statement group over the backend's SQLite file.
//
// Every function takes the open connection first (the caller holds AppState's database mutex),
// takes its statements from the connection's cache of prepared statements (prepared at first
// use, reset and cleared of their bindings before they go back), binds by position and reads
// columns strictly. No function opens a transaction of its own: one of several
// statements that fails halfway keeps what its earlier statements did. A caller that writes many
// rows at once groups its calls in a Transaction (one synced write instead of one per row). Errors
// come back unchanged as values: SQLite's extended code and message, or a reading error that
// names the column.
#pragma once

#include "db/connection.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::db {

// Groups the calls made while it lives into one transaction. Whatever those calls did is
// committed, also after one of them failed: the rows that remain are the same as without the
// transaction. When BEGIN fails the calls run on their own and commit() has nothing to do. One
// that goes away uncommitted commits then, its outcome unread.
class Transaction {
public:
    explicit Transaction(Connection& conn);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // A failed COMMIT rolls back: the rows are then gone.
    Result<void> commit();

private:
    Connection* conn_;
    bool open_;
};

// Row records: fields are the table's columns, in column order.

struct User {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    std::string role;
    std::string created_at;
};

struct KnowledgeBase {
    std::string id;
    std::string name;
    std::string description;
    std::int64_t owner_id = 0;
    std::string access_level;
    std::string created_at;
};

struct Document {
    std::string id;
    std::string kb_id;
    std::string filename;
    std::string title;
    std::int32_t chunk_count = 0;
    std::int64_t file_size = 0;
    std::string created_at;
};

struct Conversation {
    std::string id;
    std::string kb_id;
    std::int64_t user_id = 0;
    std::string title;
    std::string created_at;
};

struct Message {
    std::string id;
    std::string conv_id;
    std::string role;
    std::string content;
    std::optional<std::string> sources; // absent for NULL
    std::string created_at;
};

// JSON shapes built by the layer; to_json writes the keys in ascending byte order.

struct ChunkHit {
    std::string chunk_id;
    std::string doc_id;
    std::int32_t chunk_index = 0;
    std::string content;
    std::string filename;
};
void to_json(nlohmann::json& j, const ChunkHit& hit);

struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string action;
    std::string resource_type;
    std::string resource_id;
    std::string details;
    std::string created_at;
};
void to_json(nlohmann::json& j, const AuditEntry& entry);

// {"today_logs": N, "total_logs": N}
struct AuditStats {
    std::int64_t total_logs = 0;
    std::int64_t today_logs = 0;
};
void to_json(nlohmann::json& j, const AuditStats& stats);

// Schema and default administrator.

// The initial password of the default administrator: ADMIN_INITIAL_PASSWORD when set and not
// empty, else the built-in "lorvex58". Read only when the account is created.
std::string initial_admin_password();

// Creates the eight tables when missing, adds knowledge_bases.access_level to older files, creates
// the indexes on chunks(doc_id) and chunks(kb_id) when missing and creates the account "admin"
// when no user of that name exists. Stops at the first failure.
Result<void> create_tables(Connection& conn);
Result<std::int32_t> count_admin_users(Connection& conn);
Result<void> insert_default_admin(Connection& conn, std::string_view password_hash);

// Users.

Result<std::vector<User>> get_all_users(Connection& conn); // newest first
Result<std::optional<User>> get_user_by_id(Connection& conn, std::int64_t id);
Result<std::optional<User>> get_user_by_username(Connection& conn, std::string_view username); // exact, case-sensitive
// The new row's id.
Result<std::int64_t> insert_user(Connection& conn, std::string_view username, std::string_view password_hash,
                                 std::string_view role);
Result<void> update_user_role(Connection& conn, std::int64_t id, std::string_view role);
Result<void> update_user_password(Connection& conn, std::int64_t id, std::string_view password_hash);
Result<void> delete_user(Connection& conn, std::int64_t id);

// Knowledge bases.

// Role exactly "admin": every knowledge base. Otherwise those the user owns, the public ones and
// the shared ones with a kb_permissions row for the user (once per such row). Newest first.
Result<std::vector<KnowledgeBase>> list_knowledge_bases(Connection& conn, std::int64_t user_id, std::string_view role);
// The one knowledge base kb_id when list_knowledge_bases would show it to this user, else none.
Result<std::optional<KnowledgeBase>> get_visible_knowledge_base(Connection& conn, std::string_view kb_id,
                                                                std::int64_t user_id, std::string_view role);
Result<void> insert_knowledge_base(Connection& conn, std::string_view id, std::string_view name,
                                   std::string_view description, std::int64_t owner_id, std::string_view access_level);
// Deletes the knowledge base's chunk rows; returns their ids so the caller can drop the vectors.
Result<std::vector<std::string>> delete_kb_chunks(Connection& conn, std::string_view kb_id);
// Documents, then permission rows, then the row itself; run delete_kb_chunks first.
Result<void> delete_knowledge_base(Connection& conn, std::string_view kb_id);

// Grants of shared knowledge bases (kb_permissions).

// One grant with the name of the user it gives access to.
struct Permission {
    std::string id;
    std::string kb_id;
    std::int64_t user_id = 0;
    std::string username;
    std::string permission;
    std::string created_at;
};
// Gives the user access to the knowledge base. The table keeps at most one row per knowledge
// base and user (the knowledge-base list would otherwise show the knowledge base once per row):
// an existing row gets the new permission text, else a row with new_id is inserted.
Result<void> set_permission(Connection& conn, std::string_view kb_id, std::int64_t user_id, std::string_view permission,
                            std::string_view new_id);
// The grants of one knowledge base, newest first (the later insert first within one second).
Result<std::vector<Permission>> list_permissions(Connection& conn, std::string_view kb_id);
// Removes the grant perm_id only when it belongs to kb_id; no matching row is no error.
Result<void> delete_permission(Connection& conn, std::string_view kb_id, std::string_view perm_id);

// Documents and their chunk rows.

Result<std::vector<Document>> list_documents(Connection& conn, std::string_view kb_id); // newest first
Result<void> insert_document(Connection& conn, std::string_view id, std::string_view kb_id, std::string_view filename,
                             std::string_view title, std::int32_t chunk_count, std::int64_t file_size);
Result<void> insert_chunk(Connection& conn, std::string_view id, std::string_view doc_id, std::string_view kb_id,
                          std::int32_t chunk_index, std::string_view content);
// Deletes the document's chunks, then the document; returns the deleted chunk ids.
Result<std::vector<std::string>> delete_document(Connection& conn, std::string_view doc_id);

// Chunk retrieval.

// Chunks of kb_id whose content is LIKE "%keyword%" (the keyword's own % and _ stay wildcards),
// lowest chunk_index first; a negative limit sets no bound.
Result<std::vector<ChunkHit>> search_chunks_like(Connection& conn, std::string_view kb_id, std::string_view keyword,
                                                 std::int32_t limit);
// The chunks with these ids, in SQLite's order (not the order given), each at most once; unknown
// ids are left out. No knowledge-base filter: the caller keeps to its own.
Result<std::vector<ChunkHit>> get_chunks_by_ids(Connection& conn, const std::vector<std::string>& ids);
// The same for the chunks of kb_id only: the chunk row and its document both in kb_id.
Result<std::vector<ChunkHit>> get_kb_chunks_by_ids(Connection& conn, std::string_view kb_id,
                                                   const std::vector<std::string>& ids);

// Which knowledge base each chunk row belongs to (the vector store's table at start-up).
struct ChunkKb {
    std::string chunk_id;
    std::string kb_id;
};
Result<std::vector<ChunkKb>> list_chunk_kbs(Connection& conn);

// Conversations and messages.

Result<std::vector<Conversation>> list_conversations(Connection& conn, std::string_view kb_id,
                                                     std::int64_t user_id); // newest first
// How many conversations name the knowledge base (of any user).
Result<std::int64_t> count_conversations(Connection& conn, std::string_view kb_id);
Result<void> insert_conversation(Connection& conn, std::string_view id, std::string_view kb_id, std::int64_t user_id,
                                 std::string_view title);
// Messages first, then the conversation row.
Result<void> delete_conversation(Connection& conn, std::string_view conv_id);
Result<std::vector<Message>> list_messages(Connection& conn, std::string_view conv_id); // oldest first
Result<void> insert_message(Connection& conn, std::string_view id, std::string_view conv_id, std::string_view role,
                            std::string_view content, std::string_view sources);

// Audit log (read only).

Result<std::vector<AuditEntry>> list_audit_logs(Connection& conn, std::int32_t limit); // newest first
Result<AuditStats> get_audit_stats(Connection& conn);

} // namespace zelvo::db
