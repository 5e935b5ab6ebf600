// The retrieval step of search and chat; see retrieval.hpp.
#include "routes/retrieval.hpp"

#include "http/message.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "vector_store/vector_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace zelvo::routes {
namespace {

constexpr std::string_view kb_target = "zelvo_backend::routes::kb";

// The keyword search reads the content of every chunk of the knowledge base (hundreds of
// megabytes in a large one), so it runs on the pool of blocking work, not on the I/O thread.
boost::asio::awaitable<std::vector<db::ChunkHit>> keyword_search(const AppState& state, std::string kb_id,
                                                                 std::string question, std::int32_t limit)
{
    auto search = [&state, kb_id = std::move(kb_id), question = std::move(question),
                   limit]() -> boost::asio::awaitable<std::vector<db::ChunkHit>> {
        auto conn = co_await state.db->lock();
        auto rows = db::search_chunks_like(*conn, kb_id, question, limit);
        if (!rows) co_return std::vector<db::ChunkHit>{};
        co_return std::move(*rows);
    };
    co_return co_await boost::asio::co_spawn(state.jobs(), std::move(search), boost::asio::use_awaitable);
}

} // namespace

HitLimit HitLimit::from_limit(std::int32_t limit)
{
    const std::uint64_t k = limit < 0 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(limit);
    return {k, limit};
}

HitLimit HitLimit::from_top_k(std::uint64_t top_k)
{
    return {top_k, static_cast<std::int32_t>(static_cast<std::uint32_t>(top_k))};
}

std::vector<std::string> nearest_chunk_ids(const VectorStore& store, std::span<const float> query, std::uint64_t k,
                                           std::string_view kb_id)
{
    std::vector<std::string> ranked;
    if (k == 0) return ranked;
    auto matches = store.search_kb(query, k, kb_id);
    if (!matches) return ranked;
    ranked.reserve(matches->size());
    for (auto& m : *matches)
        ranked.push_back(std::move(m.chunk_id));
    return ranked;
}

std::vector<db::ChunkHit> order_hits(std::vector<db::ChunkHit> hits, const std::vector<std::string>& ranked_ids)
{
    std::unordered_map<std::string_view, std::size_t> rank;
    rank.reserve(ranked_ids.size());
    for (std::size_t i = 0; i < ranked_ids.size(); ++i)
        rank.emplace(ranked_ids[i], i);
    std::erase_if(hits, [&](const db::ChunkHit& h) { return !rank.contains(h.chunk_id); });
    std::sort(hits.begin(), hits.end(),
              [&](const db::ChunkHit& a, const db::ChunkHit& b) { return rank[a.chunk_id] < rank[b.chunk_id]; });
    return hits;
}

boost::asio::awaitable<std::vector<db::ChunkHit>> retrieve_chunks(const AppState& state, std::string_view kb_id,
                                                                  std::string question, HitLimit limit)
{
    // A caller who has gone waits for no hits: neither the embeddings service nor the keyword
    // search (a scan under the database mutex) is asked for them.
    if (co_await http::client_left()) co_return std::vector<db::ChunkHit>{};
    // No lock may be held while the embeddings service answers.
    auto embedder = state.embedder();
    auto vector = co_await embedder->embed(question);
    if (!vector) {
        if (co_await http::client_left()) co_return std::vector<db::ChunkHit>{};
        log::warn(kb_target, "Embedding failed, falling back to LIKE search: " + vector.error());
        co_return co_await keyword_search(state, std::string(kb_id), std::move(question), limit.like_limit);
    }

    if (limit.vector_k == 0) co_return std::vector<db::ChunkHit>{};
    std::vector<std::string> ranked;
    {
        auto store = co_await state.vector_store->lock_shared();
        ranked = nearest_chunk_ids(*store, *vector, limit.vector_k, kb_id);
    }
    if (ranked.empty()) co_return std::vector<db::ChunkHit>{};

    // Only the statement runs under the mutex; the hits are put in order after it.
    auto conn = co_await state.db->lock();
    auto rows = db::get_kb_chunks_by_ids(*conn, kb_id, ranked);
    conn.unlock();
    if (!rows) co_return std::vector<db::ChunkHit>{};
    co_return order_hits(std::move(*rows), ranked);
}

} // namespace zelvo::routes
