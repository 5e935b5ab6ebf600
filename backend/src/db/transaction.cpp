// Transactions over several data-layer calls, and the read of every chunk id (start-up's check of
// the vector store against the rows).
#include "db/db.hpp"
#include "db/statement.hpp"

#include <utility>

namespace zelvo::db {

Transaction::Transaction(Connection& conn) : conn_(&conn), open_(bool(execute(conn, "BEGIN"))) {}

Transaction::~Transaction() { (void)commit(); }

Result<void> Transaction::commit()
{
    if (!std::exchange(open_, false)) return {};
    auto committed = execute(*conn_, "COMMIT");
    if (committed) return {};
    // A failed COMMIT can leave the transaction open: end it, so later calls run on their own.
    (void)execute(*conn_, "ROLLBACK");
    return committed;
}

Result<std::vector<std::string>> list_chunk_ids(Connection& conn)
{
    return query_all<std::string>(conn, "SELECT id FROM chunks", {},
                                  [](RowReader& r) { return r.finish(r.text(0)); });
}

} // namespace zelvo::db
