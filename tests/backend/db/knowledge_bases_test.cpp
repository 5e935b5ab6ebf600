// Knowledge bases and documents: the listing rule, inserts against the foreign keys, and the
// multi-statement deletions with the effects they keep when a later statement fails.
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace zelvo::db::test {
namespace {

class KnowledgeBases : public DbTest {
protected:
    // Inserts the permission row with raw SQL, so one user can hold several grants on the same
    // knowledge base (g2 and g3 below). set_permission would fold those into one row, as the
    // permissions tests show.
    void grant(const std::string& id, const std::string& kb, std::int64_t user)
    {
        exec_raw(db(), "INSERT INTO kb_permissions (id, kb_id, user_id) VALUES ('" + id + "', '" + kb + "', " +
                           std::to_string(user) + ")");
    }

    // Keeps only the ids, in the order list_knowledge_bases returns them, so a case can compare
    // order and duplicates at once.
    std::vector<std::string> listed(std::int64_t user, const std::string& role)
    {
        std::vector<std::string> ids;
        for (const KnowledgeBase& kb : must(list_knowledge_bases(db(), user, role)))
            ids.push_back(kb.id);
        return ids;
    }
};

using Ids = std::vector<std::string>;

TEST_F(KnowledgeBases, ListRule)
{
    const std::int64_t alice = add_user("alice");
    const std::int64_t bob = add_user("bob");
    const std::int64_t carol = add_user("carol");
    // Creation times fix the order: newest first.
    const std::vector<std::tuple<std::string, std::int64_t, std::string>> kbs = {
        {"a-private", alice, "private"},         {"a-public", alice, "public"}, {"a-shared", alice, "shared"},
        {"a-shared2", alice, "shared"},          {"a-other", alice, "Public"},  {"b-private", bob, "private"},
        {"a-granted-private", alice, "private"},
    };
    // The seconds start at 10 so every timestamp keeps two digits ("00:00:10" to "00:00:16" for
    // the seven rows). The text order then matches the insert order. A single digit would put
    // "00:00:9" after "00:00:10".
    int second = 10;
    for (const auto& [id, owner, access] : kbs) {
        add_kb(id, owner, access);
        // An explicit time for each row keeps the newest-first order from depending on inserts
        // that fall in the same second.
        set_created_at("knowledge_bases", "id = '" + id + "'", "2024-01-01 00:00:" + std::to_string(second++));
    }
    // Bob holds one grant on a-shared, two on a-shared2 and one on the private a-granted-private.
    // Carol holds one on a-shared.
    grant("g1", "a-shared", bob);
    grant("g2", "a-shared2", bob);
    grant("g3", "a-shared2", bob);
    grant("g4", "a-granted-private", bob);
    grant("g5", "a-shared", carol);

    struct Case {
        const char* who;
        std::int64_t user;
        std::string role;
        Ids expected;
    };
    // Only the owner and user 1 as "admin" see a-other, whose "Public" differs in case from
    // "public". Bob's grant on a-granted-private shows nothing, because that row is private. His
    // two grants on a-shared2 list it twice.
    const std::vector<Case> cases = {
        {"admin sees all",
         1,
         "admin",
         {"a-granted-private", "b-private", "a-other", "a-shared2", "a-shared", "a-public", "a-private"}},
        {"owner sees own and public",
         alice,
         "user",
         {"a-granted-private", "a-other", "a-shared2", "a-shared", "a-public", "a-private"}},
        {"grants show shared only, twice for two grants",
         bob,
         "user",
         {"b-private", "a-shared2", "a-shared2", "a-shared", "a-public"}},
        {"one grant", carol, "user", {"a-shared", "a-public"}},
        {"role differing in case is not admin", carol, "Admin", {"a-shared", "a-public"}},
        {"role with a blank is not admin", carol, "admin ", {"a-shared", "a-public"}},
        {"unknown user sees public", 999, "user", {"a-public"}},
    };
    // EXPECT rather than ASSERT, so every case reports even after one fails.
    for (const Case& c : cases)
        EXPECT_EQ(listed(c.user, c.role), c.expected) << c.who;

    // The lookup of one knowledge base follows the same rule: found exactly when listed, whole.
    std::map<std::string, std::pair<std::int64_t, std::string>> rows;
    // Keeps each row's owner and access level, so a found row can be checked field by field.
    for (const auto& [id, owner, access] : kbs)
        rows[id] = {owner, access};
    // "A-PRIVATE" and "" exist in no row, so every case must report them absent; this checks that
    // the id match is exact and case-sensitive.
    const Ids probes = {"unknown",  "A-PRIVATE", "",        "a-private", "a-public",
                        "a-shared", "a-shared2", "a-other", "b-private", "a-granted-private"};
    for (const Case& c : cases) {
        for (const std::string& id : probes) {
            // The outer result fails only on a database error. The inner optional is empty when
            // the row is missing or not visible to this user and role.
            auto row = get_visible_knowledge_base(db(), id, c.user, c.role);
            ASSERT_TRUE(row) << row.error().describe();
            // Membership, not count, is tested, so a knowledge base listed twice for bob is still
            // expected exactly once here.
            const bool listed_here = std::find(c.expected.begin(), c.expected.end(), id) != c.expected.end();
            ASSERT_EQ(row->has_value(), listed_here) << c.who << ": " << id;
            if (!*row) continue;
            EXPECT_EQ((*row)->id, id);
            EXPECT_EQ((*row)->owner_id, rows[id].first);
            EXPECT_EQ((*row)->access_level, rows[id].second);
        }
    }
}

TEST_F(KnowledgeBases, RowsReadBackWhole)
{
    // A non-ASCII name checks that UTF-8 text comes back byte for byte.
    must(insert_knowledge_base(db(), "kb-1", "名字", "about things", 1, "public"));
    auto kbs = must(list_knowledge_bases(db(), 1, "admin"));
    ASSERT_EQ(kbs.size(), 1u);
    EXPECT_EQ(kbs[0].id, "kb-1");
    EXPECT_EQ(kbs[0].name, "名字");
    EXPECT_EQ(kbs[0].description, "about things");
    EXPECT_EQ(kbs[0].owner_id, 1);
    EXPECT_EQ(kbs[0].access_level, "public");
    // Nineteen characters is the length of SQLite's CURRENT_TIMESTAMP text, "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(kbs[0].created_at.size(), 19u);
    // owner_id went in as decimal text and is stored as an integer.
    EXPECT_EQ(scalar(db(), "SELECT typeof(owner_id) FROM knowledge_bases"), "integer");
    // User 2 does not exist, yet with role "user" it still sees the one public row.
    EXPECT_TRUE(must(list_knowledge_bases(db(), 2, "user")).size() == 1);
}

TEST_F(KnowledgeBases, InsertFailures)
{
    add_kb("kb-1", 1);
    add_doc("doc-1", "kb-1");
    struct Case {
        const char* what;
        Result<void> result;
        int code;
        std::string message;
    };
    // Every insert runs while the vector is built, before any check, so the row counts at the end
    // reflect all six failures.
    const std::vector<Case> cases = {
        {"kb owner missing", insert_knowledge_base(db(), "kb-2", "n", "", 42, "private"), SQLITE_CONSTRAINT_FOREIGNKEY,
         "FOREIGN KEY constraint failed"},
        {"kb id taken", insert_knowledge_base(db(), "kb-1", "n", "", 1, "private"), SQLITE_CONSTRAINT_PRIMARYKEY,
         "UNIQUE constraint failed: knowledge_bases.id"},
        {"document kb missing", insert_document(db(), "doc-2", "kb-none", "f", "f", 0, 0), SQLITE_CONSTRAINT_FOREIGNKEY,
         "FOREIGN KEY constraint failed"},
        {"document id taken", insert_document(db(), "doc-1", "kb-1", "f", "f", 0, 0), SQLITE_CONSTRAINT_PRIMARYKEY,
         "UNIQUE constraint failed: documents.id"},
        {"chunk document missing", insert_chunk(db(), "c-1", "doc-none", "kb-1", 0, "x"), SQLITE_CONSTRAINT_FOREIGNKEY,
         "FOREIGN KEY constraint failed"},
        {"chunk kb missing", insert_chunk(db(), "c-2", "doc-1", "kb-none", 0, "x"), SQLITE_CONSTRAINT_FOREIGNKEY,
         "FOREIGN KEY constraint failed"},
    };
    // Checked once, after all six failing calls.
    EXPECT_EQ(running_statements(db()), 0) << "a statement was left running";
    for (const Case& c : cases) {
        // A duplicate id gives the extended code SQLITE_CONSTRAINT_PRIMARYKEY, though SQLite's
        // message says UNIQUE.
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().code, c.code) << c.what;
        EXPECT_EQ(c.result.error().message, c.message) << c.what;
    }
    add_chunk("c-3", "doc-1", "kb-1", 0, "x");
    auto dup = insert_chunk(db(), "c-3", "doc-1", "kb-1", 1, "y");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: chunks.id");
    // One row per table remains (kb-1, doc-1, c-3), so no failed insert left anything behind.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM knowledge_bases"), "1");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM documents"), "1");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunks"), "1");
}

TEST_F(KnowledgeBases, DocumentsListNewestFirstWithWideSizes)
{
    add_kb("kb-1", 1);
    add_kb("kb-2", 1);
    // 5'000'000'000 exceeds 32 bits, so file_size must go through a 64-bit field unchanged.
    must(insert_document(db(), "d-old", "kb-1", "a.pdf", "A", 3, 5'000'000'000));
    // 2147483647 is the largest value a 32-bit signed field holds; the reading rules reject
    // anything above it.
    must(insert_document(db(), "d-new", "kb-1", "b.txt", "B", 2147483647, 0));
    must(insert_document(db(), "d-elsewhere", "kb-2", "c.txt", "C", 1, 1));
    // d-new gets the later time and so comes first. d-elsewhere belongs to kb-2 and is not listed.
    set_created_at("documents", "id = 'd-old'", "2024-01-01 00:00:00");
    set_created_at("documents", "id = 'd-new'", "2024-02-01 00:00:00");
    auto docs = must(list_documents(db(), "kb-1"));
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].id, "d-new");
    EXPECT_EQ(docs[0].chunk_count, 2147483647);
    EXPECT_EQ(docs[1].id, "d-old");
    EXPECT_EQ(docs[1].kb_id, "kb-1");
    EXPECT_EQ(docs[1].filename, "a.pdf");
    EXPECT_EQ(docs[1].title, "A");
    EXPECT_EQ(docs[1].chunk_count, 3);
    EXPECT_EQ(docs[1].file_size, 5'000'000'000);
    EXPECT_EQ(docs[1].created_at, "2024-01-01 00:00:00");
    // An unknown knowledge base gives an empty list, not an error.
    EXPECT_TRUE(must(list_documents(db(), "kb-none")).empty());
}

TEST_F(KnowledgeBases, DeleteDocumentReturnsItsChunkIds)
{
    add_kb("kb-1", 1);
    add_doc("d-1", "kb-1");
    add_doc("d-2", "kb-1");
    add_chunk("c-1", "d-1", "kb-1", 0, "one");
    add_chunk("c-2", "d-1", "kb-1", 1, "two");
    add_chunk("c-3", "d-2", "kb-1", 0, "three");
    auto ids = must(delete_document(db(), "d-1"));
    // Sorted because the test does not fix the order of the returned ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Ids{"c-1", "c-2"}));
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM chunks"), "c-3");
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM documents"), "d-2");
    // An unknown id deletes nothing, returns no ids and succeeds; d-2 is left as it was.
    EXPECT_TRUE(must(delete_document(db(), "d-none")).empty());
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM documents"), "1");
}

TEST_F(KnowledgeBases, DeleteKnowledgeBaseAfterItsChunks)
{
    const std::int64_t bob = add_user("bob");
    add_kb("kb-1", 1, "shared");
    add_kb("kb-2", 1);
    add_doc("d-1", "kb-1");
    add_doc("d-2", "kb-2");
    add_chunk("c-1", "d-1", "kb-1", 0, "x");
    add_chunk("c-2", "d-1", "kb-1", 1, "y");
    add_chunk("c-3", "d-2", "kb-2", 0, "z");
    grant("g-1", "kb-1", bob);

    // The chunks go first. With chunks still present, delete_knowledge_base fails on the foreign
    // key before deleting anything (see the partial-effects test).
    auto ids = must(delete_kb_chunks(db(), "kb-1"));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Ids{"c-1", "c-2"}));
    // Also removes the knowledge base's documents and permission rows, as the counts below show.
    must(delete_knowledge_base(db(), "kb-1"));
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM knowledge_bases"), "kb-2");
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM documents"), "d-2");
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM chunks"), "c-3");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM kb_permissions"), "0");
    EXPECT_TRUE(must(delete_kb_chunks(db(), "kb-none")).empty());
    // Deleting a knowledge base that does not exist succeeds.
    EXPECT_TRUE(delete_knowledge_base(db(), "kb-none"));
}

// Without a transaction, statements that ran before a failure keep their effect.
TEST_F(KnowledgeBases, DeleteKnowledgeBasePartialEffects)
{
    const std::int64_t bob = add_user("bob");
    add_kb("kb-1", 1, "shared");
    add_doc("d-1", "kb-1");
    grant("g-1", "kb-1", bob);
    // The conversation still names kb-1, so the final delete of the knowledge_bases row fails on
    // the foreign key.
    exec_raw(db(), "INSERT INTO conversations (id, kb_id, user_id) VALUES ('conv-1', 'kb-1', 1)");

    auto r = delete_knowledge_base(db(), "kb-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
    // The documents and the permissions were deleted by the statements that ran before the failing
    // one, and they stay deleted; only the knowledge base row remains.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM documents"), "0");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM kb_permissions"), "0");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM knowledge_bases"), "1");

    // Chunks still in place stop the first statement: nothing is deleted.
    add_kb("kb-2", 1);
    add_doc("d-2", "kb-2");
    add_chunk("c-1", "d-2", "kb-2", 0, "x");
    auto early = delete_knowledge_base(db(), "kb-2");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
    // The chunk still references d-2, so the document delete fails first and d-2 stays.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM documents WHERE kb_id = 'kb-2'"), "1");
}

TEST_F(KnowledgeBases, DeleteDocumentKeepsChunkDeletionWhenTheRowStays)
{
    // A trigger stands in for any failure of the last statement.
    add_kb("kb-1", 1);
    add_doc("d-1", "kb-1");
    add_chunk("c-1", "d-1", "kb-1", 0, "x");
    // RAISE(ABORT) fails every delete on documents with the message "kept".
    exec_raw(db(), "CREATE TRIGGER keep_docs BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto r = delete_document(db(), "d-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kept");
    // The chunk delete ran before the failing document delete and is kept, so the document is left
    // without its chunks.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunks"), "0");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM documents"), "1");
}

} // namespace
} // namespace zelvo::db::test
