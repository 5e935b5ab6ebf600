// Statement groups on knowledge bases, their documents and the chunk rows that go with them.
//
// Deletions run child tables before parents (foreign keys are enforced) and each statement
// commits on its own: a failure part-way keeps what the earlier statements removed.
#include "db/db.hpp"
#include "db/statement.hpp"

namespace zelvo::db {
namespace {

// Columns in the order of the SELECTs of list_knowledge_bases and get_visible_knowledge_base.
Result<KnowledgeBase> read_knowledge_base(RowReader& r)
{
    return r.finish(KnowledgeBase{r.text(0), r.text(1), r.text(2), r.int64(3), r.text(4), r.text(5)});
}

Result<Document> read_document(RowReader& r)
{
    // chunk_count goes through int32, so a stored value outside 32 bits fails as out_of_range
    // instead of wrapping.
    return r.finish(Document{r.text(0), r.text(1), r.text(2), r.text(3), r.int32(4), r.int64(5), r.text(6)});
}

// Reads the single id column of the SELECT in delete_chunks.
Result<std::string> read_id(RowReader& r)
{
    return r.finish(r.text(0));
}

// The ids of the chunks matching the SELECT, then the DELETE of the same rows.
Result<std::vector<std::string>> delete_chunks(Connection& conn, std::string_view select_sql,
                                               std::string_view delete_sql, std::string_view key)
{
    // The array form of query_all takes the parameters as pointer and count; both statements bind
    // the same key at position 1.
    const Param params[] = {text(key)};
    auto ids = query_all<std::string>(conn, select_sql, params, 1, read_id);
    if (!ids) return ids.error();
    // Runs only after the SELECT returned. The ids match the deleted rows as long as nothing
    // writes between the two statements, which the caller's database mutex rules out. A failure
    // here discards the ids.
    if (auto r = execute(conn, delete_sql, {text(key)}); !r) return r.error();
    return ids;
}

} // namespace

// The non-admin query binds user_id twice, at the join and at the owner test. Example: user 5 owns
// A, B is public, C is shared with a grant for 5, and D is shared without one: A, B and C come
// back, D does not.
Result<std::vector<KnowledgeBase>> list_knowledge_bases(Connection& conn, std::int64_t user_id, std::string_view role)
{
    // Exact, case-sensitive match: "Admin" takes the filtered branch.
    if (role == "admin") {
        return query_all<KnowledgeBase>(
            conn,
            "SELECT id, name, description, owner_id, access_level, created_at FROM knowledge_bases "
            "ORDER BY created_at DESC",
            {}, read_knowledge_base);
    }
    // The outer join lists a shared knowledge base once per grant the user holds on it.
    return query_all<KnowledgeBase>(
        conn,
        "SELECT kb.id, kb.name, kb.description, kb.owner_id, kb.access_level, kb.created_at\n"
        "FROM knowledge_bases kb\n"
        "LEFT JOIN kb_permissions kp ON kb.id = kp.kb_id AND kp.user_id = ?\n"
        "WHERE kb.owner_id = ?\n"
        "OR kb.access_level = 'public'\n"
        "OR (kb.access_level = 'shared' AND kp.user_id IS NOT NULL)\n"
        "ORDER BY kb.created_at DESC",
        {integer(user_id), integer(user_id)}, read_knowledge_base);
}

// EXISTS tests the grants without joining them, so at most one row matches even when several
// grants exist.
Result<std::optional<KnowledgeBase>> get_visible_knowledge_base(Connection& conn, std::string_view kb_id,
                                                                std::int64_t user_id, std::string_view role)
{
    // Admins get any knowledge base by id, whatever its access_level.
    if (role == "admin") {
        return query_first<KnowledgeBase>(
            conn, "SELECT id, name, description, owner_id, access_level, created_at FROM knowledge_bases WHERE id = ?",
            {text(kb_id)}, read_knowledge_base);
    }
    // The conditions of list_knowledge_bases, asked of the one row.
    return query_first<KnowledgeBase>(
        conn,
        "SELECT kb.id, kb.name, kb.description, kb.owner_id, kb.access_level, kb.created_at\n"
        "FROM knowledge_bases kb\n"
        "WHERE kb.id = ?\n"
        "AND (kb.owner_id = ?\n"
        "OR kb.access_level = 'public'\n"
        "OR (kb.access_level = 'shared' AND EXISTS (\n"
        "SELECT 1 FROM kb_permissions kp WHERE kp.kb_id = kb.id AND kp.user_id = ?)))",
        {text(kb_id), integer(user_id), integer(user_id)}, read_knowledge_base);
}

Result<void> insert_knowledge_base(Connection& conn, std::string_view id, std::string_view name,
                                   std::string_view description, std::int64_t owner_id, std::string_view access_level)
{
    // owner_id goes in as decimal text; the INTEGER column stores it as an integer.
    return execute(conn,
                   "INSERT INTO knowledge_bases (id, name, description, owner_id, access_level) VALUES (?, ?, ?, ?, ?)",
                   {text(id), text(name), text(description), decimal(owner_id), text(access_level)});
}

// No document row is touched; the returned ids let the caller drop the vectors.
Result<std::vector<std::string>> delete_kb_chunks(Connection& conn, std::string_view kb_id)
{
    return delete_chunks(conn, "SELECT id FROM chunks WHERE kb_id = ?", "DELETE FROM chunks WHERE kb_id = ?", kb_id);
}

Result<void> delete_knowledge_base(Connection& conn, std::string_view kb_id)
{
    // Documents go before the knowledge-base row because documents.kb_id refers to it. The chunks
    // naming these documents must already be gone, or the enforced foreign key fails this DELETE.
    if (auto r = execute(conn, "DELETE FROM documents WHERE kb_id = ?", {text(kb_id)}); !r) return r;
    // Grants also refer to kb_id; a failure here keeps the documents deleted above.
    if (auto r = execute(conn, "DELETE FROM kb_permissions WHERE kb_id = ?", {text(kb_id)}); !r) return r;
    return execute(conn, "DELETE FROM knowledge_bases WHERE id = ?", {text(kb_id)});
}

Result<std::vector<Document>> list_documents(Connection& conn, std::string_view kb_id)
{
    return query_all<Document>(conn,
                               "SELECT id, kb_id, filename, title, chunk_count, file_size, created_at FROM documents "
                               "WHERE kb_id = ? ORDER BY created_at DESC",
                               {text(kb_id)}, read_document);
}

Result<void> insert_document(Connection& conn, std::string_view id, std::string_view kb_id, std::string_view filename,
                             std::string_view title, std::int32_t chunk_count, std::int64_t file_size)
{
    // chunk_count and file_size are bound as decimal text and turned back into integers by the
    // columns' INTEGER affinity.
    return execute(conn,
                   "INSERT INTO documents (id, kb_id, filename, title, chunk_count, file_size) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {text(id), text(kb_id), text(filename), text(title), decimal(chunk_count), decimal(file_size)});
}

Result<void> insert_chunk(Connection& conn, std::string_view id, std::string_view doc_id, std::string_view kb_id,
                          std::int32_t chunk_index, std::string_view content)
{
    // embedding is not set and stays NULL; created_at takes its default.
    return execute(conn, "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES (?, ?, ?, ?, ?)",
                   {text(id), text(doc_id), text(kb_id), decimal(chunk_index), text(content)});
}

Result<std::vector<std::string>> delete_document(Connection& conn, std::string_view doc_id)
{
    // Chunks go first, since chunks.doc_id refers to the document.
    auto ids =
        delete_chunks(conn, "SELECT id FROM chunks WHERE doc_id = ?", "DELETE FROM chunks WHERE doc_id = ?", doc_id);
    if (!ids) return ids;
    // A failure here returns the error and drops the ids, although the chunk rows are already
    // gone.
    if (auto r = execute(conn, "DELETE FROM documents WHERE id = ?", {text(doc_id)}); !r) return r.error();
    return ids;
}

} // namespace zelvo::db
