// The grants of kb_permissions and the count of a knowledge base's conversations (the test of
// the all-or-nothing deletion), on a real database file.
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>

namespace zelvo::db::test {
namespace {

// Each test starts with two users and two shared knowledge bases, neither with a grant.
class Permissions : public DbTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, because the added rows need its database.
        DbTest::SetUp();
        owner = add_user("owner");
        reader = add_user("reader");
        add_kb("kb-shared", owner, "shared");
        add_kb("kb-other", owner, "shared");
    }
    // Ids filled in by SetUp; zero only before it runs.
    std::int64_t owner = 0;
    std::int64_t reader = 0;
};

TEST_F(Permissions, ASecondGrantUpdatesTheRowSoTheListNeverRepeats)
{
    // The second call for the same knowledge base and user keeps the first row's id, perm-1, and
    // replaces only the permission. The id perm-2 is never stored.
    must(set_permission(db(), "kb-shared", reader, "read", "perm-1"));
    must(set_permission(db(), "kb-shared", reader, "write", "perm-2"));

    auto rows = must(list_permissions(db(), "kb-shared"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "perm-1");
    EXPECT_EQ(rows[0].permission, "write");
    EXPECT_EQ(rows[0].user_id, reader);
    EXPECT_EQ(rows[0].username, "reader");
    EXPECT_EQ(rows[0].kb_id, "kb-shared");
    // Nineteen characters, the length of the "YYYY-MM-DD HH:MM:SS" timestamp text.
    EXPECT_EQ(rows[0].created_at.size(), 19u);

    // kb-other is shared too, but reader has no grant on it, so only kb-shared is listed.
    auto visible = must(list_knowledge_bases(db(), reader, "user"));
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].id, "kb-shared");
}

TEST_F(Permissions, ListsOneKnowledgeBaseNewestFirst)
{
    std::int64_t third = add_user("third");
    must(set_permission(db(), "kb-shared", reader, "read", "perm-old"));
    must(set_permission(db(), "kb-shared", third, "read", "perm-new"));
    // The grant on kb-other must not appear in kb-shared's list.
    must(set_permission(db(), "kb-other", reader, "read", "perm-elsewhere"));

    // Same second: the later insert comes first.
    auto rows = must(list_permissions(db(), "kb-shared"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "perm-new");
    EXPECT_EQ(rows[1].id, "perm-old");

    // Distinct times: the newest first, whatever the insert order.
    set_created_at("kb_permissions", "id = 'perm-old'", "2030-01-01 00:00:00");
    rows = must(list_permissions(db(), "kb-shared"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "perm-old");
}

TEST_F(Permissions, ARevocationOnlyRemovesARowOfTheNamedKnowledgeBase)
{
    must(set_permission(db(), "kb-other", reader, "read", "perm-other"));
    // The row belongs to kb-other, so a revocation naming kb-shared removes nothing and still
    // succeeds.
    must(delete_permission(db(), "kb-shared", "perm-other"));
    EXPECT_EQ(must(list_permissions(db(), "kb-other")).size(), 1u);

    must(delete_permission(db(), "kb-other", "perm-other"));
    EXPECT_TRUE(must(list_permissions(db(), "kb-other")).empty());
    // Revoking an id that does not exist succeeds.
    must(delete_permission(db(), "kb-other", "no-such-row"));
}

TEST_F(Permissions, AGrantToAMissingUserOrKnowledgeBaseFailsOnTheForeignKey)
{
    // No user 9999 exists.
    auto no_user = set_permission(db(), "kb-shared", 9999, "read", "perm-x");
    ASSERT_FALSE(no_user);
    EXPECT_EQ(no_user.error().message, "FOREIGN KEY constraint failed");
    // Only the failure is checked here, not its message.
    EXPECT_FALSE(set_permission(db(), "no-such-kb", reader, "read", "perm-y"));
}

TEST_F(Permissions, CountsTheConversationsThatNameAKnowledgeBase)
{
    // Zero before any conversation exists.
    EXPECT_EQ(must(count_conversations(db(), "kb-shared")), 0);
    must(insert_conversation(db(), "conv-1", "kb-shared", reader, "t"));
    must(insert_conversation(db(), "conv-2", "kb-shared", owner, "t"));
    must(insert_conversation(db(), "conv-3", "kb-other", owner, "t"));
    // Conversations from both users count; conv-3 in kb-other does not, giving 2.
    EXPECT_EQ(must(count_conversations(db(), "kb-shared")), 2);
}

} // namespace
} // namespace zelvo::db::test
