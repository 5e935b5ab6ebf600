// Transactions over several data-layer calls.
#include "db/db.hpp"
#include "db/statement.hpp"

#include <utility>

namespace zelvo::db {

Transaction::Transaction(Connection& conn) : conn_(&conn), open_(bool(execute(conn, "BEGIN"))) {}

Transaction::~Transaction()
{
    (void)commit();
}

Result<void> Transaction::commit()
{
    if (!std::exchange(open_, false)) return {};
    auto committed = execute(*conn_, "COMMIT");
    if (committed) return {};
    // A failed COMMIT can leave the transaction open: end it, so later calls run on their own.
    (void)execute(*conn_, "ROLLBACK");
    return committed;
}

} // namespace zelvo::db
