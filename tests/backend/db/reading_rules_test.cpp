// Rows written by other tools that break the reading rules: NULL or wrongly typed columns,
// integers out of a 32-bit field's range and invalid UTF-8 each fail the whole call with an
// error naming the column, and no partial list comes back.
#include "db/db.hpp"
#include "db/statement.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

namespace zelvo::db::test {
namespace {

// Reduces a Result of any type to its error, so cases calling functions with different return
// types fit one std::function signature.
template <class T> std::optional<Error> error_of(Result<T> r)
{
    if (r) return std::nullopt;
    return r.error();
}

// One good row per table, so each case's failure can only come from its own bad row.
class ReadingRules : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        // owner_id and user_id 1 must already exist from the base fixture, since these inserts
        // reference them.
        exec_raw(db(), "INSERT INTO knowledge_bases (id, name, owner_id) VALUES ('kb-1', 'good', 1);"
                       "INSERT INTO documents (id, kb_id, filename, title) VALUES ('d-1', 'kb-1', 'f', 't');"
                       "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES "
                       "('c-1', 'd-1', 'kb-1', 0, 'good');"
                       "INSERT INTO conversations (id, kb_id, user_id) VALUES ('conv-1', 'kb-1', 1);"
                       "INSERT INTO audit_logs (user_id, action, resource_type, resource_id, details) VALUES "
                       "(1, 'good', 't', 'r', 'd')");
    }
};

TEST_F(ReadingRules, BadRowsFailTheWholeCall)
{
    struct Case {
        const char* what;
        std::string bad_row_sql;
        std::function<std::optional<Error>(Connection&)> call;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"NULL role", "INSERT INTO users (username, password_hash, role) VALUES ('nullrole', 'h', NULL)",
         [](Connection& c) { return error_of(get_all_users(c)); }, ErrorKind::column_type,
         "column 3 (role): expected TEXT, found NULL"},
        {"NULL created_at by name",
         "INSERT INTO users (username, password_hash, created_at) VALUES ('nodate', 'h', NULL)",
         [](Connection& c) { return error_of(get_user_by_username(c, "nodate")); }, ErrorKind::column_type,
         "column 4 (created_at): expected TEXT, found NULL"},
        {"BLOB username by id", "INSERT INTO users (id, username, password_hash) VALUES (50, X'00FF', 'h')",
         [](Connection& c) { return error_of(get_user_by_id(c, 50)); }, ErrorKind::column_type,
         "column 1 (username): expected TEXT, found BLOB"},
        {"TEXT owner_id",
         "PRAGMA defer_foreign_keys = ON;" // the row is rolled back before any commit checks it
         "INSERT INTO knowledge_bases (id, name, owner_id) VALUES ('kb-bad', 'n', 'abc')",
         [](Connection& c) { return error_of(list_knowledge_bases(c, 1, "admin")); }, ErrorKind::column_type,
         "column 3 (owner_id): expected INTEGER, found TEXT"},
        {"NULL description in the user form",
         "INSERT INTO knowledge_bases (id, name, description, owner_id, access_level) VALUES "
         "('kb-bad', 'n', NULL, 1, 'public')",
         [](Connection& c) { return error_of(list_knowledge_bases(c, 7, "user")); }, ErrorKind::column_type,
         "column 2 (description): expected TEXT, found NULL"},
        {"chunk_count past 32 bits",
         "INSERT INTO documents (id, kb_id, filename, title, chunk_count) VALUES ('d-bad', 'kb-1', 'f', 't', "
         "3000000000)",
         [](Connection& c) { return error_of(list_documents(c, "kb-1")); }, ErrorKind::out_of_range,
         "column 4 (chunk_count): value 3000000000 out of range for a 32-bit integer"},
        {"REAL file_size",
         "INSERT INTO documents (id, kb_id, filename, title, file_size) VALUES ('d-bad', 'kb-1', 'f', 't', 1.5)",
         [](Connection& c) { return error_of(list_documents(c, "kb-1")); }, ErrorKind::column_type,
         "column 5 (file_size): expected INTEGER, found REAL"},
        {"invalid UTF-8 content",
         "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES "
         "('c-bad', 'd-1', 'kb-1', 1, CAST(X'C328' AS TEXT))",
         [](Connection& c) { return error_of(search_chunks_like(c, "kb-1", "", -1)); }, ErrorKind::conversion,
         "column 3 (content): text is not valid UTF-8"},
        {"chunk_index below 32 bits",
         "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES "
         "('c-bad', 'd-1', 'kb-1', -2147483649, 'x')",
         [](Connection& c) {
             // The good row c-1 is requested with the bad one: the whole call fails rather than
             // returning c-1 alone.
             return error_of(get_chunks_by_ids(c, {"c-1", "c-bad"}));
         },
         ErrorKind::out_of_range, "column 2 (chunk_index): value -2147483649 out of range for a 32-bit integer"},
        {"BLOB filename of the document",
         "INSERT INTO documents (id, kb_id, filename, title) VALUES ('d-nf', 'kb-1', CAST(X'' AS BLOB), 't');"
         "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES ('c-nf', 'd-nf', 'kb-1', 1, 'x')",
         [](Connection& c) { return error_of(get_chunks_by_ids(c, {"c-nf"})); }, ErrorKind::column_type,
         "column 4 (filename): expected TEXT, found BLOB"},
        {"NULL conversation title",
         "INSERT INTO conversations (id, kb_id, user_id, title) VALUES ('conv-bad', 'kb-1', 1, NULL)",
         [](Connection& c) { return error_of(list_conversations(c, "kb-1", 1)); }, ErrorKind::column_type,
         "column 3 (title): expected TEXT, found NULL"},
        {"BLOB sources",
         "INSERT INTO messages (id, conv_id, role, content, sources) VALUES ('m-bad', 'conv-1', 'user', 'q', X'01')",
         [](Connection& c) { return error_of(list_messages(c, "conv-1")); }, ErrorKind::column_type,
         "column 4 (sources): expected TEXT, found BLOB"},
        {"NULL audit user_id", "INSERT INTO audit_logs (user_id, action) VALUES (NULL, 'system')",
         [](Connection& c) { return error_of(list_audit_logs(c, 10)); }, ErrorKind::column_type,
         "column 1 (user_id): expected INTEGER, found NULL"},
        {"NULL audit details",
         "INSERT INTO audit_logs (user_id, action, resource_type, resource_id) VALUES "
         "(1, 'x', 't', 'r')",
         [](Connection& c) { return error_of(list_audit_logs(c, 10)); }, ErrorKind::column_type,
         "column 5 (details): expected TEXT, found NULL"},
    };
    for (const Case& c : cases) {
        // Each bad row is inserted inside a savepoint. Rolling back to it removes the row before
        // the next case, so the ids kb-bad, d-bad and c-bad can repeat across cases.
        exec_raw(db(), "SAVEPOINT bad_row");
        exec_raw(db(), c.bad_row_sql);
        std::optional<Error> e = c.call(db());
        // Checked right after the call, while the bad row is still in place.
        EXPECT_EQ(running_statements(db()), 0) << c.what << ": a statement was left running";
        exec_raw(db(), "ROLLBACK TO bad_row; RELEASE bad_row");
        // The rollback has already run, so a failing ASSERT here leaves no bad row behind.
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->kind, c.kind) << c.what;
        EXPECT_EQ(e->message, c.message) << c.what;
        // out_of_range maps to SQLITE_RANGE; column_type and conversion both map to
        // SQLITE_MISMATCH.
        EXPECT_EQ(e->code, c.kind == ErrorKind::out_of_range ? SQLITE_RANGE : SQLITE_MISMATCH) << c.what;
        // describe() adds nothing to these messages.
        EXPECT_EQ(e->describe(), c.message) << c.what;
    }
    // The good rows still read once the bad ones are gone.
    EXPECT_EQ(must(get_all_users(db())).size(), 1u);
    EXPECT_EQ(must(list_audit_logs(db(), 10)).size(), 1u);
}

// Collecting chunk ids is a read too: a bad id stops the deletion before anything goes.
TEST_F(ReadingRules, BadChunkIdStopsDeletion)
{
    // A BLOB id in kb-1 and d-1, beside the good c-1.
    exec_raw(db(),
             "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES (X'01', 'd-1', 'kb-1', 1, 'x')");
    auto r = delete_kb_chunks(db(), "kb-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "column 0 (id): expected TEXT, found BLOB");
    // Both chunks remain, so the failed read came before any delete.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunks"), "2");
    // delete_document also collects its chunk ids first and stops on the same row.
    auto d = delete_document(db(), "d-1");
    ASSERT_FALSE(d);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM documents"), "1");
}

// The 32-bit bounds themselves are in range; NULL is absent only where the field is optional.
TEST_F(ReadingRules, BoundaryValuesRead)
{
    // chunk_count and chunk_index sit exactly on the 32-bit bounds, and file_size on the largest
    // 64-bit value.
    exec_raw(db(), "INSERT INTO documents (id, kb_id, filename, title, chunk_count, file_size) VALUES "
                   "('d-max', 'kb-1', 'f', 't', 2147483647, 9223372036854775807);"
                   "INSERT INTO chunks (id, doc_id, kb_id, chunk_index, content) VALUES "
                   "('c-min', 'd-1', 'kb-1', -2147483648, 'ok')");
    auto docs = must(list_documents(db(), "kb-1"));
    // The flag proves d-max was read, since the list also holds d-1 and the loop skips it.
    bool seen = false;
    for (const Document& d : docs) {
        if (d.id != "d-max") continue;
        seen = true;
        EXPECT_EQ(d.chunk_count, 2147483647);
        EXPECT_EQ(d.file_size, 9223372036854775807);
    }
    EXPECT_TRUE(seen);
    auto hits = must(get_chunks_by_ids(db(), {"c-min"}));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].chunk_index, -2147483648);
}

} // namespace
} // namespace zelvo::db::test
