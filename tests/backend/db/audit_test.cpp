// The audit log as other tools write it: newest-first listing with its limit, the counts of all
// and of today's entries, and the JSON shapes.
#include "db/db.hpp"
#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvo::db::test {
namespace {

class Audit : public DbTest {
protected:
    // `created_at_sql` goes into the statement unquoted as an SQL expression, so callers pass
    // either a quoted literal or an SQLite date expression.
    void add_entry(const std::string& action, const std::string& created_at_sql)
    {
        exec_raw(db(), "INSERT INTO audit_logs (user_id, action, resource_type, resource_id, details, created_at) "
                       "VALUES (1, '" +
                           action + "', 'kb', 'kb-1', 'details of " + action + "', " + created_at_sql + ")");
    }
};

TEST_F(Audit, EmptyTable)
{
    EXPECT_TRUE(must(list_audit_logs(db(), 50)).empty());
    auto stats = must(get_audit_stats(db()));
    EXPECT_EQ(stats.total_logs, 0);
    EXPECT_EQ(stats.today_logs, 0);
    // Keys are serialised in alphabetical order, so `today_logs` comes before `total_logs`.
    EXPECT_EQ(nlohmann::json(stats).dump(), R"({"today_logs":0,"total_logs":0})");
}

TEST_F(Audit, TodayCountsOnlyTheCurrentUtcDate)
{
    // SQLite's CURRENT_TIMESTAMP and date('now') are both in UTC, so "now" and "early-today" fall
    // on today's date while yesterday's 23:59:59 and the 2020 entry do not, giving 2 of 4.
    add_entry("now", "CURRENT_TIMESTAMP");
    add_entry("late-yesterday", "date('now', '-1 day') || ' 23:59:59'");
    add_entry("early-today", "date('now') || ' 00:00:00'");
    add_entry("last-year", "'2020-06-01 12:00:00'");
    auto stats = must(get_audit_stats(db()));
    EXPECT_EQ(stats.total_logs, 4);
    EXPECT_EQ(stats.today_logs, 2);
}

TEST_F(Audit, ListNewestFirstWithLimit)
{
    // Insertion order differs from time order, so the listing must sort by `created_at` and not by
    // id.
    add_entry("a", "'2024-01-01 00:00:01'");
    add_entry("c", "'2024-01-01 00:00:03'");
    add_entry("b", "'2024-01-01 00:00:02'");
    struct Case {
        std::int32_t limit;
        std::vector<std::string> actions;
    };
    // A limit of 0 returns nothing, while -1 returns every entry just as 50 does.
    for (const Case& c : {Case{50, {"c", "b", "a"}}, Case{2, {"c", "b"}}, Case{0, {}}, Case{-1, {"c", "b", "a"}}}) {
        std::vector<std::string> actions;
        for (const AuditEntry& e : must(list_audit_logs(db(), c.limit)))
            actions.push_back(e.action);
        EXPECT_EQ(actions, c.actions) << "limit " << c.limit;
    }
    auto top = must(list_audit_logs(db(), 1));
    ASSERT_EQ(top.size(), 1u);
    // "c" was inserted second, so the newest entry has id 2.
    EXPECT_EQ(top[0].id, 2);
    EXPECT_EQ(nlohmann::json(top[0]).dump(),
              R"({"action":"c","created_at":"2024-01-01 00:00:03","details":"details of c","id":2,)"
              R"("resource_id":"kb-1","resource_type":"kb","user_id":1})");
}

} // namespace
} // namespace zelvo::db::test
