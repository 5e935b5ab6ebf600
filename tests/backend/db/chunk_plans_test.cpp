// How the chunk statements find their rows in a large chunk table. Every statement that
// delete_document, delete_kb_chunks and delete_knowledge_base run finds its chunk rows through an
// index, and so does SQLite's foreign-key check of each documents row they delete: without the
// indexes on chunks(doc_id) and chunks(kb_id) each of these walks the whole table, with the
// database mutex held. The lookup of a search's hits goes by their ids, never through the
// knowledge base's index (which would read every chunk of the knowledge base). And a file made
// before the indexes existed gains them at its next start, with the tables' texts unchanged.
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

namespace zelvo::db::test {
namespace {

// One statement as the data layer ran it: its SQL text and how many rows of full-table scans it
// stepped through (foreign-key checks included, which EXPLAIN QUERY PLAN does not show).
struct RunStatement {
    std::string sql;
    int full_scan_steps = 0;
};

// The statements that `action` runs on the connection, each with its scan count.
std::vector<RunStatement> statements_run_by(Connection& conn, const std::function<void()>& action)
{
    std::vector<RunStatement> run;
    auto on_profile = [](unsigned, void* context, void* stmt, void*) -> int {
        auto* out = static_cast<std::vector<RunStatement>*>(context);
        auto* s = static_cast<sqlite3_stmt*>(stmt);
        out->push_back({sqlite3_sql(s), sqlite3_stmt_status(s, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1)});
        return 0;
    };
    // Counters left over from earlier runs of kept statements must not count here.
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.get(), nullptr); s != nullptr; s = sqlite3_next_stmt(conn.get(), s))
        sqlite3_stmt_status(s, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    sqlite3_trace_v2(conn.get(), SQLITE_TRACE_PROFILE, on_profile, &run);
    action();
    sqlite3_trace_v2(conn.get(), 0, nullptr, nullptr);
    return run;
}

// The details of the statement's query plan, one line per step ("SCAN chunks", "SEARCH chunks
// USING INDEX ...").
std::vector<std::string> query_plan(Connection& conn, const std::string& sql)
{
    std::vector<std::string> details;
    sqlite3_stmt* stmt = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(conn.get(), explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << explain << ": " << sqlite3_errmsg(conn.get());
        return details;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW)
        details.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    return details;
}

bool scans_chunks(const std::vector<std::string>& plan)
{
    for (const auto& step : plan)
        if (step.starts_with("SCAN chunks") || step.starts_with("SCAN c ") || step == "SCAN c") return true;
    return false;
}

class DeletionPlan : public DbTest {
protected:
    // A knowledge base of two documents of three chunks each, beside another whose one document
    // holds many chunks: what a deletion must not walk through.
    void SetUp() override
    {
        DbTest::SetUp();
        add_kb("kb-del", 1);
        add_kb("kb-big", 1);
        for (const char* doc : {"doc-a", "doc-b"}) {
            add_doc(doc, "kb-del");
            for (int i = 0; i < 3; ++i)
                add_chunk(std::string(doc) + "-" + std::to_string(i), doc, "kb-del", i, "text");
        }
        add_doc("doc-big", "kb-big");
        Transaction batch(db());
        for (int i = 0; i < other_chunks; ++i)
            add_chunk("big-" + std::to_string(i), "doc-big", "kb-big", i, "text");
        must(batch.commit());
    }

    // Every statement the deletion ran is planned without a scan of chunks, and none stepped
    // through anything near the size of the chunk table (the documents rows of one knowledge
    // base are a handful).
    void expect_indexed(const std::vector<RunStatement>& run)
    {
        ASSERT_FALSE(run.empty());
        for (const auto& statement : run) {
            auto plan = query_plan(db(), statement.sql);
            std::string shown;
            for (const auto& step : plan)
                shown += step + "; ";
            EXPECT_FALSE(scans_chunks(plan)) << statement.sql << " -> " << shown;
            EXPECT_LT(statement.full_scan_steps, 50) << statement.sql;
        }
    }

    static constexpr int other_chunks = 2000;
};

TEST_F(DeletionPlan, DeleteDocumentFindsItsChunksAndChecksItsRowThroughTheIndex)
{
    std::vector<std::string> ids;
    auto run = statements_run_by(db(), [&] { ids = must(delete_document(db(), "doc-a")); });
    EXPECT_EQ(ids.size(), 3u);
    expect_indexed(run);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunks"), std::to_string(3 + other_chunks));
}

TEST_F(DeletionPlan, DeleteKnowledgeBaseFindsItsChunksAndChecksItsRowsThroughTheIndex)
{
    std::vector<std::string> ids;
    auto run = statements_run_by(db(), [&] {
        ids = must(delete_kb_chunks(db(), "kb-del"));
        must(delete_knowledge_base(db(), "kb-del"));
    });
    EXPECT_EQ(ids.size(), 6u);
    expect_indexed(run);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunks"), std::to_string(other_chunks));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM knowledge_bases WHERE id = 'kb-del'"), "0");
}

TEST_F(DeletionPlan, HitsOfAKnowledgeBaseAreLookedUpByTheirIds)
{
    std::vector<ChunkHit> hits;
    auto run = statements_run_by(db(), [&] {
        hits = must(get_kb_chunks_by_ids(db(), "kb-big", {"big-7", "big-1500", "doc-a-0", "no-such-chunk"}));
    });
    EXPECT_EQ(hits.size(), 2u);
    ASSERT_EQ(run.size(), 1u);
    const auto plan = query_plan(db(), run[0].sql);
    ASSERT_FALSE(plan.empty());
    EXPECT_TRUE(plan[0].starts_with("SEARCH c USING INDEX sqlite_autoindex_chunks_1 (id=?)")) << plan[0];
    EXPECT_EQ(run[0].full_scan_steps, 0);
}

TEST(ChunkIndexes, AFileWithoutThemGainsThemAndKeepsItsTables)
{
    TempDir dir;
    const std::string path = dir.file("zelvo.db");
    {
        // The file as an earlier version left it: the eight tables, an administrator, no index.
        auto conn = Connection::open(path);
        ASSERT_TRUE(conn);
        for (const auto& [table, sql] : expected_schema())
            exec_raw(*conn, "CREATE TABLE IF NOT EXISTS " + sql.substr(std::string("CREATE TABLE ").size()));
        exec_raw(*conn, std::string("INSERT INTO users (username, password_hash, role) VALUES ('admin', '") +
                            seeded_admin_hash + "', 'admin')");
        exec_raw(*conn, "INSERT INTO knowledge_bases (id, name, owner_id) VALUES ('kb', 'kb', 1)");
        exec_raw(*conn, "INSERT INTO documents (id, kb_id, filename, title) VALUES ('doc', 'kb', 'f', 'f')");
        exec_raw(*conn,
                 "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES ('c', 'doc', 'kb', 0, 't')");
        ASSERT_TRUE(scans_chunks(query_plan(*conn, "SELECT id FROM chunks WHERE doc_id = ?")));
    }
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    auto created = create_tables(*conn);
    ASSERT_TRUE(created) << created.error().describe();

    EXPECT_EQ(scalar(*conn, "SELECT group_concat(name || ': ' || sql, '; ') FROM (SELECT name, sql FROM sqlite_master "
                            "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name)"),
              "idx_chunks_doc_id: CREATE INDEX idx_chunks_doc_id ON chunks(doc_id); "
              "idx_chunks_kb_id: CREATE INDEX idx_chunks_kb_id ON chunks(kb_id)");
    for (const auto& [table, sql] : expected_schema())
        EXPECT_EQ(scalar(*conn, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'"), sql)
            << table;
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM chunks WHERE doc_id = 'doc'"), "1");
    EXPECT_FALSE(scans_chunks(query_plan(*conn, "SELECT id FROM chunks WHERE doc_id = ?")));
    EXPECT_FALSE(scans_chunks(query_plan(*conn, "SELECT id FROM chunks WHERE kb_id = ?")));
}

} // namespace
} // namespace zelvo::db::test
