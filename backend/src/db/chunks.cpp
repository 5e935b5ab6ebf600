// The chunk queries of retrieval: the keyword fallback, the lookup of vector-search hits, and the
// id and knowledge base of every chunk row that the vector store starts from.
#include "db/db.hpp"
#include "db/statement.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zelvo::db {
namespace {

constexpr std::string_view chunk_hit_select = "SELECT c.id, c.doc_id, c.chunk_index, c.content, d.filename\n"
                                              "FROM chunks c\n"
                                              "JOIN documents d ON c.doc_id = d.id\n";

Result<ChunkHit> read_chunk_hit(RowReader& r)
{
    return r.finish(ChunkHit{r.text(0), r.text(1), r.int32(2), r.text(3), r.text(4)});
}

// The chunks with these ids (one lookup each through the primary keys), of kb_id only when given.
Result<std::vector<ChunkHit>> chunks_by_ids(Connection& conn, std::optional<std::string_view> kb_id,
                                            const std::vector<std::string>& ids)
{
    if (ids.empty()) return std::vector<ChunkHit>{};
    std::string sql(chunk_hit_select);
    sql += "WHERE c.id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) sql += ',';
        sql += '?';
    }
    sql += ')';
    std::vector<Param> params;
    params.reserve(ids.size() + 1);
    for (const std::string& id : ids)
        params.push_back(text(id));
    if (kb_id) {
        // The unary plus keeps SQLite from taking the index on chunks(kb_id) for this term: the
        // rows are found by their ids, a handful of lookups, and the knowledge base only checked
        // on them; walking the knowledge base's entries instead reads all of its chunks.
        sql += " AND +c.kb_id = ?" + std::to_string(params.size() + 1) + " AND d.kb_id = ?" +
               std::to_string(params.size() + 1);
        params.push_back(text(*kb_id));
    }
    return query_all<ChunkHit>(conn, sql, params.data(), params.size(), read_chunk_hit);
}

} // namespace

void to_json(nlohmann::json& j, const ChunkHit& hit)
{
    j = nlohmann::json{{"chunk_id", hit.chunk_id},
                       {"chunk_index", hit.chunk_index},
                       {"content", hit.content},
                       {"doc_id", hit.doc_id},
                       {"filename", hit.filename}};
}

Result<std::vector<ChunkHit>> search_chunks_like(Connection& conn, std::string_view kb_id, std::string_view keyword,
                                                 std::int32_t limit)
{
    // Deliberately unescaped: the keyword's own % and _ act as wildcards. It is bound, never
    // spliced into the SQL.
    std::string pattern = "%";
    pattern += keyword;
    pattern += '%';
    std::string sql(chunk_hit_select);
    sql += "WHERE c.kb_id = ? AND c.content LIKE ?\n"
           "ORDER BY c.chunk_index ASC\n"
           "LIMIT ?";
    return query_all<ChunkHit>(conn, sql, {text(kb_id), text(pattern), decimal(limit)}, read_chunk_hit);
}

Result<std::vector<ChunkHit>> get_chunks_by_ids(Connection& conn, const std::vector<std::string>& ids)
{
    return chunks_by_ids(conn, std::nullopt, ids);
}

Result<std::vector<ChunkHit>> get_kb_chunks_by_ids(Connection& conn, std::string_view kb_id,
                                                   const std::vector<std::string>& ids)
{
    return chunks_by_ids(conn, kb_id, ids);
}

Result<std::vector<ChunkKb>> list_chunk_kbs(Connection& conn)
{
    return query_all<ChunkKb>(conn, "SELECT id, kb_id FROM chunks", {}, [](RowReader& r) {
        return r.finish(ChunkKb{r.text(0), r.text(1)});
    });
}

} // namespace zelvo::db
