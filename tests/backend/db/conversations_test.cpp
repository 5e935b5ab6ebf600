// Conversations and messages: whose conversations are listed, in which order, the foreign keys
// of the inserts and the two-step deletion.
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zelvo::db::test {
namespace {

// bob is a second account; the seeded administrator, id 1, owns both public knowledge bases.
class Conversations : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        bob = add_user("bob");
        add_kb("kb-1", 1, "public");
        add_kb("kb-2", 1, "public");
    }
    std::int64_t bob = 0;
};

TEST_F(Conversations, ListedForThisUserAndKnowledgeBaseNewestFirst)
{
    must(insert_conversation(db(), "c-old", "kb-1", bob, "first"));
    must(insert_conversation(db(), "c-new", "kb-1", bob, "second"));
    // Only bob's rows in kb-1 may be listed: the administrator's conversation and bob's
    // conversation in kb-2 must both be left out.
    must(insert_conversation(db(), "c-admin", "kb-1", 1, "admin's"));
    must(insert_conversation(db(), "c-other-kb", "kb-2", bob, "elsewhere"));
    // CURRENT_TIMESTAMP would give the inserts the same second, so explicit times decide the
    // order: c-new comes first despite its later insert.
    set_created_at("conversations", "id = 'c-old'", "2024-01-01 10:00:00");
    set_created_at("conversations", "id = 'c-new'", "2024-01-02 10:00:00");

    auto list = must(list_conversations(db(), "kb-1", bob));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "c-new");
    EXPECT_EQ(list[0].kb_id, "kb-1");
    EXPECT_EQ(list[0].user_id, bob);
    EXPECT_EQ(list[0].title, "second");
    EXPECT_EQ(list[0].created_at, "2024-01-02 10:00:00");
    EXPECT_EQ(list[1].id, "c-old");
    // user_id is stored as an integer, not as text.
    EXPECT_EQ(scalar(db(), "SELECT typeof(user_id) FROM conversations WHERE id = 'c-old'"), "integer");

    // Another user and an unknown knowledge base both get an empty list, not an error.
    const std::int64_t carol = add_user("carol");
    EXPECT_TRUE(must(list_conversations(db(), "kb-1", carol)).empty());
    EXPECT_TRUE(must(list_conversations(db(), "kb-none", bob)).empty());
}

TEST_F(Conversations, InsertFailures)
{
    must(insert_conversation(db(), "c-1", "kb-1", bob, "t"));
    struct Case {
        const char* what;
        Result<void> result;
        int code;
    };
    // Every call runs while the vector is built, in order; the codes are SQLite's extended
    // constraint codes, which tell a foreign-key failure from a taken primary key.
    const std::vector<Case> cases = {
        {"kb missing", insert_conversation(db(), "c-2", "kb-none", bob, "t"), SQLITE_CONSTRAINT_FOREIGNKEY},
        {"user missing", insert_conversation(db(), "c-3", "kb-1", 999, "t"), SQLITE_CONSTRAINT_FOREIGNKEY},
        {"id taken", insert_conversation(db(), "c-1", "kb-1", bob, "t"), SQLITE_CONSTRAINT_PRIMARYKEY},
        {"message without conversation", insert_message(db(), "m-1", "c-none", "user", "q", "[]"),
         SQLITE_CONSTRAINT_FOREIGNKEY},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().code, c.code) << c.what;
    }
    must(insert_message(db(), "m-2", "c-1", "user", "q", "[]"));
    auto dup = insert_message(db(), "m-2", "c-1", "assistant", "a", "[]");
    ASSERT_FALSE(dup);
    // For a text primary key SQLite's message names a UNIQUE constraint, while the code (checked
    // for conversations above) is the primary-key one.
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: messages.id");
    // The failed inserts added nothing: one conversation and one message remain.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversations"), "1");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), "1");
}

TEST_F(Conversations, MessagesOldestFirstWithOptionalSources)
{
    must(insert_conversation(db(), "c-1", "kb-1", bob, "t"));
    must(insert_conversation(db(), "c-2", "kb-1", bob, "t"));
    EXPECT_TRUE(must(list_messages(db(), "c-1")).empty());

    must(insert_message(db(), "m-a", "c-1", "assistant", "answer", R"([{"chunk_index":0}])"));
    must(insert_message(db(), "m-q", "c-1", "user", "question", ""));
    // Raw SQL stores a NULL sources value, which insert_message does not write, so the read path's
    // handling of NULL can be seen.
    exec_raw(db(), "INSERT INTO messages (id, conv_id, role, content, sources) VALUES ('m-null', 'c-1', 'assistant', "
                   "'by hand', NULL)");
    must(insert_message(db(), "m-elsewhere", "c-2", "user", "x", "[]"));
    // The times are set so that m-q, inserted after m-a, still comes first in oldest-first order.
    set_created_at("messages", "id = 'm-q'", "2024-01-01 00:00:01");
    set_created_at("messages", "id = 'm-a'", "2024-01-01 00:00:02");
    set_created_at("messages", "id = 'm-null'", "2024-01-01 00:00:03");

    auto msgs = must(list_messages(db(), "c-1"));
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].id, "m-q");
    EXPECT_EQ(msgs[0].role, "user");
    EXPECT_EQ(msgs[0].content, "question");
    EXPECT_EQ(msgs[0].sources, std::optional<std::string>("")); // text, even when empty
    EXPECT_EQ(msgs[1].id, "m-a");
    EXPECT_EQ(msgs[1].conv_id, "c-1");
    EXPECT_EQ(msgs[1].sources, std::optional<std::string>(R"([{"chunk_index":0}])"));
    EXPECT_EQ(msgs[2].id, "m-null");
    EXPECT_FALSE(msgs[2].sources.has_value());
    EXPECT_EQ(msgs[2].created_at, "2024-01-01 00:00:03");
}

TEST_F(Conversations, DeleteRemovesMessagesThenTheConversation)
{
    must(insert_conversation(db(), "c-1", "kb-1", bob, "t"));
    must(insert_conversation(db(), "c-2", "kb-1", bob, "t"));
    must(insert_message(db(), "m-1", "c-1", "user", "q", "[]"));
    must(insert_message(db(), "m-2", "c-1", "assistant", "a", "[]"));
    must(insert_message(db(), "m-3", "c-2", "user", "q", "[]"));
    must(delete_conversation(db(), "c-1"));
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM conversations"), "c-2");
    EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM messages"), "m-3");
    // Deleting an unknown id succeeds and removes nothing.
    EXPECT_TRUE(delete_conversation(db(), "c-none"));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversations"), "1");
}

TEST_F(Conversations, DeleteKeepsRemovedMessagesWhenTheRowStays)
{
    must(insert_conversation(db(), "c-1", "kb-1", bob, "t"));
    must(insert_message(db(), "m-1", "c-1", "user", "q", "[]"));
    // The trigger aborts the delete of the conversation row itself.
    exec_raw(db(), "CREATE TRIGGER keep_conv BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto r = delete_conversation(db(), "c-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kept");
    // The messages stay deleted while the conversation stays, so the two steps are not undone
    // together when the second step fails.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversations"), "1");
}

} // namespace
} // namespace zelvo::db::test
