// Vector removals after a deletion of chunk rows.
#include "routes/kb_vectors.hpp"

#include "main/app_state.hpp"
#include "vector_store/vector_store.hpp"

namespace zelvo::routes {

boost::asio::awaitable<void> remove_vectors(const AppState& state, const std::vector<std::string>& chunk_ids)
{
    if (chunk_ids.empty()) co_return;
    auto store = co_await state.vector_store->lock();
    for (const auto& id : chunk_ids) (void)store->remove(id);
    (void)store->save();
}

} // namespace zelvo::routes
