// The vector-store steps around the database work of the knowledge-base routes: the removals
// after a deletion, and at start-up the store's table of which knowledge base each vector
// belongs to. The removals are one writer's sequence of the vector-store mutex, which the caller
// must await while holding no other lock, on the pool of blocking work and out of reach of its
// client's cancellation (the deletion routes run them so): the removes under the exclusive hold,
// then one save of the store's files under a shared hold, beside the searches.
#pragma once

#include "db/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {
class AppState;
class VectorStore;
} // namespace zelvo

namespace zelvo::routes {

// Removes the vectors of deleted chunks and saves once; both results are ignored, since the rows
// are already gone and a left-over vector leads to no row. With no ids the store is not touched.
boost::asio::awaitable<void> remove_vectors(const AppState& state, const std::vector<std::string>& chunk_ids);

// The same after a knowledge base's deletion; the store also forgets the knowledge base, so a
// vector of it that could not be removed is never found in it again.
boost::asio::awaitable<void> remove_kb_vectors(const AppState& state, std::string_view kb_id,
                                               const std::vector<std::string>& chunk_ids);

// Tells the store the knowledge base of every chunk row that has a vector (start-up, before the
// connection and the store are shared). The number of vectors assigned.
std::size_t assign_vectors_to_kbs(const std::vector<db::ChunkKb>& rows, VectorStore& store);

} // namespace zelvo::routes
