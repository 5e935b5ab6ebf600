// Statement groups on conversations and their messages.
#include "db/db.hpp"
#include "db/statement.hpp"

namespace zelvo::db {
namespace {

// Reads one row in SELECT column order. The braced list is evaluated left to right, so columns are
// read 0 to 4, and after a failing column the remaining reader calls return empty values without
// reading.
Result<Conversation> read_conversation(RowReader& r)
{
    return r.finish(Conversation{r.text(0), r.text(1), r.int64(2), r.text(3), r.text(4)});
}

Result<Message> read_message(RowReader& r)
{
    // sources is the only column read as optional: a NULL there gives an absent value, while a
    // NULL in any other column is a type error.
    return r.finish(Message{r.text(0), r.text(1), r.text(2), r.text(3), r.optional_text(4), r.text(5)});
}

} // namespace

Result<std::vector<Conversation>> list_conversations(Connection& conn, std::string_view kb_id, std::int64_t user_id)
{
    // decimal binds user_id as its digits in text (see Statement::bind); the INTEGER column's
    // affinity makes "7" compare equal to 7.
    return query_all<Conversation>(conn,
                                   "SELECT id, kb_id, user_id, title, created_at FROM conversations "
                                   "WHERE kb_id = ? AND user_id = ? ORDER BY created_at DESC",
                                   {text(kb_id), decimal(user_id)}, read_conversation);
}

Result<std::int64_t> count_conversations(Connection& conn, std::string_view kb_id)
{
    auto count = query_first<std::int64_t>(conn, "SELECT COUNT(*) FROM conversations WHERE kb_id = ?", {text(kb_id)},
                                           [](RowReader& r) { return r.finish(r.int64(0)); });
    if (!count) return count.error();
    // COUNT(*) yields one row even when nothing matches, so value_or(0) only guards an absent row.
    return count->value_or(0);
}

Result<void> insert_conversation(Connection& conn, std::string_view id, std::string_view kb_id, std::int64_t user_id,
                                 std::string_view title)
{
    return execute(conn, "INSERT INTO conversations (id, kb_id, user_id, title) VALUES (?, ?, ?, ?)",
                   {text(id), text(kb_id), decimal(user_id), text(title)});
}

Result<void> delete_conversation(Connection& conn, std::string_view conv_id)
{
    // messages.conv_id refers to the conversation, so its messages go first.
    if (auto r = execute(conn, "DELETE FROM messages WHERE conv_id = ?", {text(conv_id)}); !r) return r;
    // Runs only after the messages were deleted; a failure here leaves the conversation row
    // without its messages.
    return execute(conn, "DELETE FROM conversations WHERE id = ?", {text(conv_id)});
}

Result<std::vector<Message>> list_messages(Connection& conn, std::string_view conv_id)
{
    return query_all<Message>(conn,
                              "SELECT id, conv_id, role, content, sources, created_at FROM messages "
                              "WHERE conv_id = ? ORDER BY created_at ASC",
                              {text(conv_id)}, read_message);
}

Result<void> insert_message(Connection& conn, std::string_view id, std::string_view conv_id, std::string_view role,
                            std::string_view content, std::string_view sources)
{
    // sources is bound as text, so an empty view stores '' rather than NULL.
    return execute(conn, "INSERT INTO messages (id, conv_id, role, content, sources) VALUES (?, ?, ?, ?, ?)",
                   {text(id), text(conv_id), text(role), text(content), text(sources)});
}

} // namespace zelvo::db
