// retrieve_chunks: the retrieval step that search and chat share.
//
// It embeds the question with no lock held, asks the vector store for the nearest chunks of this
// knowledge base only (the store knows each vector's knowledge base, so nothing is read from the
// database for it), and loads just those chunks from the database, nearest first. When the question
// cannot be embedded it falls back to the keyword search of the database. Retrieval never fails a
// request: every failure gives fewer hits or none. A caller who has gone (http::client_left) gets
// none, and neither the service nor the keyword search is asked for them.
#pragma once

#include "db/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {
class AppState;
class VectorStore;
} // namespace zelvo

namespace zelvo::routes {

// How many hits to ask for on each road: the vector road takes an unsigned count (capped by the
// store's size), the keyword road a signed 32-bit SQL limit (negative: no bound).
struct HitLimit {
    std::uint64_t vector_k;
    std::int32_t like_limit;

    // The search route's limit: a negative one asks for every vector.
    static HitLimit from_limit(std::int32_t limit);
    // Chat's top_k: the keyword road takes its low 32 bits as a signed limit.
    static HitLimit from_top_k(std::uint64_t top_k);
};

boost::asio::awaitable<std::vector<db::ChunkHit>> retrieve_chunks(const AppState& state, std::string_view kb_id,
                                                                  std::string question, HitLimit limit);

// The steps of the vector road, which take no lock themselves: retrieve_chunks runs the first
// under a shared hold of the vector store, so searches run side by side, and reads the rows the
// second orders under the database mutex, for one statement.

// The ids of the `k` vectors of the knowledge base nearest to `query`, nearest first (none when
// the store fails the search).
std::vector<std::string> nearest_chunk_ids(const VectorStore& store, std::span<const float> query, std::uint64_t k,
                                           std::string_view kb_id);

// The hits in the order of `ranked_ids` (nearest first); hits whose id is not there are dropped.
std::vector<db::ChunkHit> order_hits(std::vector<db::ChunkHit> hits, const std::vector<std::string>& ranked_ids);

} // namespace zelvo::routes
