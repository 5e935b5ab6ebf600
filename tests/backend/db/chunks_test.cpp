// The retrieval queries: the LIKE fallback's wildcards, case rules and limits, and the id lookup
// with empty, repeated, unknown and too many ids.
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>

namespace zelvo::db::test {
namespace {

using Ids = std::vector<std::string>;

// Collects the chunk ids of the hits in the order the query returned them, so the LIKE cases can
// compare ordered lists while the id lookups sort first.
Ids ids_of(const std::vector<ChunkHit>& hits)
{
    Ids ids;
    for (const ChunkHit& h : hits)
        ids.push_back(h.chunk_id);
    return ids;
}

// kb-1 holds two documents whose six chunks c0 to c5 carry chunk_index 0 to 5, so the index order
// interleaves d-1 and d-2; kb-2 holds x0, which also contains "hello" and must never appear in a
// search of kb-1.
class Chunks : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        add_kb("kb-1", 1);
        add_kb("kb-2", 1);
        add_doc("d-1", "kb-1", "first.txt");
        add_doc("d-2", "kb-1", "second.md");
        add_doc("d-3", "kb-2", "other.txt");
        // chunk_index order: c0 < c1 < ... across both documents of kb-1.
        add_chunk("c0", "d-1", "kb-1", 0, "Hello World");
        add_chunk("c1", "d-2", "kb-1", 1, "hello there");
        add_chunk("c2", "d-1", "kb-1", 2, "100% sure");
        // c3 and c4 hold the same non-ASCII letters in upper and lower case, so the cases below
        // can show that case folding reaches only ASCII letters.
        add_chunk("c3", "d-2", "kb-1", 3, "ÄÖ upper");
        add_chunk("c4", "d-1", "kb-1", 4, "äö lower");
        // Empty content: the empty keyword matches it, but "_" does not, because "_" needs at
        // least one character.
        add_chunk("c5", "d-1", "kb-1", 5, "");
        add_chunk("x0", "d-3", "kb-2", 0, "hello from elsewhere");
    }
};

// Each case gives a keyword, a limit and the ids expected in chunk_index order; a limit of -1 puts
// no bound on the hits and 0 gives none, while "hello" with limit 1 keeps only c0, the lower index
// of its two matches.
TEST_F(Chunks, SearchLikeCases)
{
    struct Case {
        std::string keyword;
        std::int32_t limit;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"hello", -1, {"c0", "c1"}},
        {"HELLO", -1, {"c0", "c1"}}, // ASCII letters match in either case
        {"hello", 1, {"c0"}},
        {"hello", 0, {}},
        {"", 2, {"c0", "c1"}},                          // first chunks by index
        {"", -1, {"c0", "c1", "c2", "c3", "c4", "c5"}}, // no bound
        {"_", -1, {"c0", "c1", "c2", "c3", "c4"}},      // any non-empty content
        {"0%s", -1, {"c2"}},                            // the keyword's own % is a wildcard
        {"ä", -1, {"c4"}},                              // other letters only in the same form
        {"Ä", -1, {"c3"}},
        {"elsewhere", -1, {}}, // never another knowledge base
        {"'; DROP TABLE chunks; --", -1, {}},
    };
    // "0%s" finds c2 because its % spans "% " between the last 0 of "100% sure" and the s of
    // "sure".
    for (const Case& c : cases) {
        auto hits = search_chunks_like(db(), "kb-1", c.keyword, c.limit);
        ASSERT_TRUE(hits) << c.keyword << ": " << hits.error().describe();
        EXPECT_EQ(ids_of(*hits), c.expected) << "keyword \"" << c.keyword << "\" limit " << c.limit;
    }
    // All seven rows are still there after the keyword that holds SQL text, so that keyword was
    // matched as a pattern and never run as a statement.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunks"), "7");
}

// The filename comes from the hit's document row (d-2), not from the chunk; the JSON line fixes
// the serialized field names and values.
TEST_F(Chunks, HitCarriesItsDocumentsFilename)
{
    auto hits = must(search_chunks_like(db(), "kb-1", "there", 10));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].chunk_id, "c1");
    EXPECT_EQ(hits[0].doc_id, "d-2");
    EXPECT_EQ(hits[0].chunk_index, 1);
    EXPECT_EQ(hits[0].content, "hello there");
    EXPECT_EQ(hits[0].filename, "second.md");
    EXPECT_EQ(nlohmann::json(hits[0]).dump(),
              R"({"chunk_id":"c1","chunk_index":1,"content":"hello there","doc_id":"d-2","filename":"second.md"})");
}

// A 50,000-character keyword is past SQLite's length limit for LIKE patterns; the search fails,
// and SQLite's message is passed through as the error's message.
TEST_F(Chunks, PatternTooLong)
{
    auto r = search_chunks_like(db(), "kb-1", std::string(50'000, 'a'), -1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "LIKE or GLOB pattern too complex");
}

// get_chunks_by_ids is not limited to one knowledge base: a repeated id yields one hit, and
// unknown or empty ids are silently left out.
TEST_F(Chunks, ByIdsCases)
{
    struct Case {
        const char* what;
        Ids ids;
        Ids expected; // sorted: the order of the result is SQLite's
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one", {"c3"}, {"c3"}},
        {"any knowledge base", {"c1", "x0"}, {"c1", "x0"}},
        {"repeated id once", {"c2", "c2", "c2"}, {"c2"}},
        {"unknown left out", {"nope", "c0", ""}, {"c0"}},
        {"only unknown", {"nope"}, {}},
    };
    for (const Case& c : cases) {
        auto hits = get_chunks_by_ids(db(), c.ids);
        ASSERT_TRUE(hits) << c.what << ": " << hits.error().describe();
        Ids got = ids_of(*hits);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // A hit from kb-2 carries its own document's filename and content.
    auto hit = must(get_chunks_by_ids(db(), {"x0"}));
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].filename, "other.txt");
    EXPECT_EQ(hit[0].content, "hello from elsewhere");
}

// The lookup of a knowledge base's hits keeps a chunk only when its row and its document are
// both in that knowledge base, whatever the vector store believed.
TEST_F(Chunks, ByIdsOfOneKnowledgeBase)
{
    add_doc("d-4", "kb-2", "moved.txt");
    // The row says kb-1 but its document d-4 is in kb-2; the next row is the reverse. Both must be
    // left out of either knowledge base's lookup.
    add_chunk("row-kb1-doc-kb2", "d-4", "kb-1", 0, "row says kb-1");
    add_chunk("row-kb2-doc-kb1", "d-1", "kb-2", 0, "row says kb-2");
    struct Case {
        const char* what;
        Ids ids;
        Ids expected; // sorted
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"own", {"c4", "c0"}, {"c0", "c4"}},
        {"other knowledge base left out", {"c1", "x0"}, {"c1"}},
        {"row and document disagree", {"row-kb1-doc-kb2", "row-kb2-doc-kb1", "c2"}, {"c2"}},
        {"repeated and unknown", {"c3", "c3", "nope"}, {"c3"}},
    };
    for (const Case& c : cases) {
        auto hits = get_kb_chunks_by_ids(db(), "kb-1", c.ids);
        ASSERT_TRUE(hits) << c.what << ": " << hits.error().describe();
        Ids got = ids_of(*hits);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // For kb-2 only x0 survives, because c0's row and document are both in kb-1.
    EXPECT_EQ(ids_of(must(get_kb_chunks_by_ids(db(), "kb-2", {"x0", "c0"}))), Ids{"x0"});
    // An unknown knowledge base yields an empty list, not an error.
    EXPECT_TRUE(must(get_kb_chunks_by_ids(db(), "kb-none", {"c0", "x0"})).empty());
}

// Every chunk of every knowledge base is listed with the kb_id from its own row; the sort makes
// the comparison independent of row order.
TEST_F(Chunks, EveryChunkWithItsKnowledgeBase)
{
    std::vector<std::pair<std::string, std::string>> got;
    for (const ChunkKb& row : must(list_chunk_kbs(db())))
        got.emplace_back(row.chunk_id, row.kb_id);
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"c0", "kb-1"}, {"c1", "kb-1"}, {"c2", "kb-1"}, {"c3", "kb-1"}, {"c4", "kb-1"}, {"c5", "kb-1"}, {"x0", "kb-2"}};
    EXPECT_EQ(got, expected);
}

// An empty list runs no statement: it succeeds even on a file without tables.
TEST(ChunksWithoutTables, EmptyIdListRunsNothing)
{
    TempDir dir;
    auto conn = Connection::open(dir.file("empty.db"));
    ASSERT_TRUE(conn);
    // The empty list succeeds without touching the file; a single id reaches SQLite, which then
    // reports the missing table.
    auto none = get_chunks_by_ids(*conn, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto some = get_chunks_by_ids(*conn, {"c0"});
    ASSERT_FALSE(some);
    EXPECT_EQ(some.error().message, "no such table: chunks");
}

TEST_F(Chunks, MoreIdsThanVariables)
{
    // Each id takes one bound variable, so one id past the connection's limit makes the statement
    // fail at prepare time.
    const int max_vars = sqlite3_limit(db().get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    Ids ids(static_cast<std::size_t>(max_vars) + 1, "c0");
    auto r = get_chunks_by_ids(db(), ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "too many SQL variables");
    // The failed call leaves no statement mid-run, so it holds no read of the database.
    EXPECT_EQ(running_statements(db()), 0);
    // Exactly at the limit the lookup succeeds, and the thousands of repeated "c0" ids collapse to
    // one hit.
    ids.pop_back();
    auto ok = get_chunks_by_ids(db(), ids);
    ASSERT_TRUE(ok) << ok.error().describe();
    EXPECT_EQ(ids_of(*ok), Ids{"c0"});
}

} // namespace
} // namespace zelvo::db::test
