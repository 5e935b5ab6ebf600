// The grant statements of the knowledge-base routes and the conversation test of the
// all-or-nothing deletion, on a real database file.
#include "routes/kb_db.hpp"

#include "backend/db/db_fixture.hpp"

#include <gtest/gtest.h>

namespace zelvo::routes {
namespace {

using db::test::must;

class KbDbTest : public db::test::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        owner = add_user("owner");
        reader = add_user("reader");
        add_kb("kb-shared", owner, "shared");
        add_kb("kb-other", owner, "shared");
    }
    std::int64_t owner = 0;
    std::int64_t reader = 0;
};

TEST_F(KbDbTest, ASecondGrantUpdatesTheRowSoTheListNeverRepeats)
{
    must(kb_db::set_permission(db(), "kb-shared", reader, "read", "perm-1"));
    must(kb_db::set_permission(db(), "kb-shared", reader, "write", "perm-2"));

    auto rows = must(kb_db::list_permissions(db(), "kb-shared"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "perm-1");
    EXPECT_EQ(rows[0].permission, "write");
    EXPECT_EQ(rows[0].user_id, reader);
    EXPECT_EQ(rows[0].username, "reader");
    EXPECT_EQ(rows[0].kb_id, "kb-shared");
    EXPECT_EQ(rows[0].created_at.size(), 19u);

    auto visible = must(db::list_knowledge_bases(db(), reader, "user"));
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].id, "kb-shared");
}

TEST_F(KbDbTest, ListsOneKnowledgeBaseNewestFirst)
{
    std::int64_t third = add_user("third");
    must(kb_db::set_permission(db(), "kb-shared", reader, "read", "perm-old"));
    must(kb_db::set_permission(db(), "kb-shared", third, "read", "perm-new"));
    must(kb_db::set_permission(db(), "kb-other", reader, "read", "perm-elsewhere"));

    // Same second: the later insert comes first.
    auto rows = must(kb_db::list_permissions(db(), "kb-shared"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "perm-new");
    EXPECT_EQ(rows[1].id, "perm-old");

    // Distinct times: the newest first, whatever the insert order.
    set_created_at("kb_permissions", "id = 'perm-old'", "2030-01-01 00:00:00");
    rows = must(kb_db::list_permissions(db(), "kb-shared"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "perm-old");
}

TEST_F(KbDbTest, ARevocationOnlyRemovesARowOfTheNamedKnowledgeBase)
{
    must(kb_db::set_permission(db(), "kb-other", reader, "read", "perm-other"));
    must(kb_db::delete_permission(db(), "kb-shared", "perm-other"));
    EXPECT_EQ(must(kb_db::list_permissions(db(), "kb-other")).size(), 1u);

    must(kb_db::delete_permission(db(), "kb-other", "perm-other"));
    EXPECT_TRUE(must(kb_db::list_permissions(db(), "kb-other")).empty());
    must(kb_db::delete_permission(db(), "kb-other", "no-such-row"));
}

TEST_F(KbDbTest, AGrantToAMissingUserOrKnowledgeBaseFailsOnTheForeignKey)
{
    auto no_user = kb_db::set_permission(db(), "kb-shared", 9999, "read", "perm-x");
    ASSERT_FALSE(no_user);
    EXPECT_EQ(no_user.error().message, "FOREIGN KEY constraint failed");
    EXPECT_FALSE(kb_db::set_permission(db(), "no-such-kb", reader, "read", "perm-y"));
}

TEST_F(KbDbTest, CountsTheConversationsThatNameAKnowledgeBase)
{
    EXPECT_EQ(must(kb_db::count_conversations(db(), "kb-shared")), 0);
    must(db::insert_conversation(db(), "conv-1", "kb-shared", reader, "t"));
    must(db::insert_conversation(db(), "conv-2", "kb-shared", owner, "t"));
    must(db::insert_conversation(db(), "conv-3", "kb-other", owner, "t"));
    EXPECT_EQ(must(kb_db::count_conversations(db(), "kb-shared")), 2);
}

} // namespace
} // namespace zelvo::routes
