// Vector removals after a deletion of chunk rows, and the start-up table of the vectors'
// knowledge bases.
#include "routes/kb_vectors.hpp"

#include "state/app_state.hpp"
#include "vector_store/vector_store.hpp"

namespace zelvo::routes {

boost::asio::awaitable<void> remove_vectors(const AppState& state, const std::vector<std::string>& chunk_ids)
{
    if (chunk_ids.empty()) co_return;
    auto store = co_await state.vector_store->lock();
    for (const auto& id : chunk_ids)
        (void)store->remove(id);
    (void)store->save();
}

boost::asio::awaitable<void> remove_kb_vectors(const AppState& state, std::string_view kb_id,
                                               const std::vector<std::string>& chunk_ids)
{
    auto store = co_await state.vector_store->lock();
    store->forget_kb(kb_id);
    if (chunk_ids.empty()) co_return;
    for (const auto& id : chunk_ids)
        (void)store->remove(id);
    (void)store->save();
}

std::size_t assign_vectors_to_kbs(const std::vector<db::ChunkKb>& rows, VectorStore& store)
{
    std::size_t assigned = 0;
    for (const auto& row : rows)
        if (store.assign(row.chunk_id, row.kb_id)) ++assigned;
    return assigned;
}

} // namespace zelvo::routes
