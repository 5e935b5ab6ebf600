// Vector removals after a deletion of chunk rows, and the start-up table of the vectors'
// knowledge bases.
#include "routes/kb_vectors.hpp"

#include "state/app_state.hpp"
#include "vector_store/vector_store.hpp"

#include <optional>

namespace zelvo::routes {

namespace {

// The store held exclusively for the removes only, then shared for the save, so that searches
// run while the files are written and no other writer comes between the removes and their save.
// The caller runs it on the pool of blocking work, out of reach of its client's cancellation.
boost::asio::awaitable<void> remove_and_save(const AppState& state, std::optional<std::string_view> forget_kb,
                                             const std::vector<std::string>& chunk_ids)
{
    auto store = co_await state.vector_store->lock();
    if (forget_kb) store->forget_kb(*forget_kb);
    if (chunk_ids.empty()) co_return;
    for (const auto& id : chunk_ids)
        (void)store->remove(id);
    auto reading = store.downgrade();
    (void)reading->save();
}

} // namespace

boost::asio::awaitable<void> remove_vectors(const AppState& state, const std::vector<std::string>& chunk_ids)
{
    if (chunk_ids.empty()) co_return;
    co_await remove_and_save(state, std::nullopt, chunk_ids);
}

boost::asio::awaitable<void> remove_kb_vectors(const AppState& state, std::string_view kb_id,
                                               const std::vector<std::string>& chunk_ids)
{
    co_await remove_and_save(state, kb_id, chunk_ids);
}

std::size_t assign_vectors_to_kbs(const std::vector<db::ChunkKb>& rows, VectorStore& store)
{
    std::size_t assigned = 0;
    for (const auto& row : rows)
        if (store.assign(row.chunk_id, row.kb_id)) ++assigned;
    return assigned;
}

} // namespace zelvo::routes
